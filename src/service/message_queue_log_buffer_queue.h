// TMessageQueueLogBufferQueue: ILogBufferQueue on a worker thread's TMessageQueue.
//
// Header-only; users link the host library that implements TMessageQueue. The message queue
// must outlive the adapter. Thread-safety is the message queue's.
#pragma once

#include "db/log_buffer.h"
#include "host/message_queue.h"

namespace nuvsec {

class TMessageQueueLogBufferQueue : public ILogBufferQueue {
 public:
  explicit TMessageQueueLogBufferQueue(TMessageQueue& queue) : queue_(queue) {}

  void Post(std::uint32_t message_id, std::uint64_t wparam, std::int64_t lparam) override {
    queue_.Post(TMessage{message_id, wparam, lparam});
  }
  void RegisterHandler(std::uint32_t message_id, Handler handler) override {
    queue_.RegisterHandler(message_id, [handler = std::move(handler)](const TMessage& message) {
      handler(message.wparam, message.lparam);
    });
  }
  void UnregisterHandler(std::uint32_t message_id) override { queue_.UnregisterHandler(message_id); }
  void SetTimer(int timer_id, std::chrono::milliseconds timeout,
                std::function<void()> handler) override {
    queue_.SetTimer(timer_id, timeout, [handler = std::move(handler)](int) { handler(); });
  }
  void KillTimer(int timer_id) override { queue_.KillTimer(timer_id); }
  void ProcessPending() override { queue_.ProcessHandled(); }

 private:
  TMessageQueue& queue_;
};

}  // namespace nuvsec
