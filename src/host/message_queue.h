// TMessageQueue: the message queue of one worker thread, with one-shot timers.
//
// Any thread may Post; only the owner thread takes messages (Get/ProcessMessages), so handlers
// and timer handlers always run on the owner thread. Objects created on the owner thread reach
// its queue through Current() and register handlers for their own message ids; a message with a
// registered id is dispatched to that handler, others are returned to the caller of Get.
//
// Thread-safe for Post, SetTimer, KillTimer, RegisterHandler and UnregisterHandler; Get and
// ProcessMessages belong to the owner thread. Handlers run without the queue's lock held, so
// they may post, set timers and register handlers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace nuvsec {

struct TMessage {
  std::uint32_t id = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;
};

// Message ids below this value are reserved for the service framework.
inline constexpr std::uint32_t kWmUser = 0x400;

class TMessageQueue {
 public:
  using Handler = std::function<void(const TMessage&)>;
  using TimerHandler = std::function<void(int timer_id)>;

  TMessageQueue() = default;
  TMessageQueue(const TMessageQueue&) = delete;
  TMessageQueue& operator=(const TMessageQueue&) = delete;

  void Post(const TMessage& message);

  // One-shot timer: after `ms` milliseconds the handler runs once on the owner thread, the next
  // time it takes messages. Setting an id again restarts that timer.
  void SetTimer(int timer_id, std::chrono::milliseconds ms, TimerHandler handler);
  void KillTimer(int timer_id);

  // Messages with this id go to `handler`; an id has at most one handler.
  void RegisterHandler(std::uint32_t message_id, Handler handler);
  void UnregisterHandler(std::uint32_t message_id);

  // Takes the next message that has no registered handler. Due timers and messages with a
  // registered handler are served on the way. With wait false returns nullopt once nothing is
  // left; with wait true blocks until such a message arrives or Wake is called.
  std::optional<TMessage> Get(bool wait);

  // Makes a blocking Get return nullopt once (used to end a blocking wait).
  void Wake();

  // Waits until a message is posted, a timer is due, Wake is called, or the time passes.
  // Takes nothing from the queue.
  void WaitFor(std::chrono::milliseconds timeout);

  // Serves every pending message and due timer; messages without a handler are dropped. With
  // wait true first waits for something to arrive (or Wake).
  void ProcessMessages(bool wait);

  // Serves the due timers and the queued messages that have a registered handler, in order,
  // without waiting. Every other message (a control request, for instance) stays queued, in its
  // order, for the owner's next Get. For a component that must finish its own queued work in
  // place without taking its owner's requests away.
  void ProcessHandled();

  std::size_t PendingCount() const;

  // The queue of the calling thread, or nullptr.
  static TMessageQueue* Current();
  // Makes `queue` the calling thread's queue for the lifetime of the binding.
  class ThreadBinding {
   public:
    explicit ThreadBinding(TMessageQueue* queue);
    ~ThreadBinding();
    ThreadBinding(const ThreadBinding&) = delete;
    ThreadBinding& operator=(const ThreadBinding&) = delete;

   private:
    TMessageQueue* previous_;
  };

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    TimerHandler handler;
  };

  // Runs one due timer or one handled message; returns an unhandled message through `out`.
  // Returns false when there was nothing to do.
  bool ServeOne(std::optional<TMessage>& out);
  // Runs one due timer or the first queued message with a handler; false when there is none.
  bool ServeOneHandled();
  // Runs one due timer; false when none is due. Unlocks `lock` when it runs one.
  bool RunDueTimer(std::unique_lock<std::mutex>& lock);
  bool ReadyLocked() const;
  // Waits until something is ready or `limit` passes; false when woken by Wake (consumed).
  bool WaitReady(std::optional<Clock::time_point> limit);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_.
  std::deque<TMessage> messages_;
  std::map<int, Timer> timers_;
  std::map<std::uint32_t, Handler> handlers_;
  bool wake_ = false;
};

}  // namespace nuvsec
