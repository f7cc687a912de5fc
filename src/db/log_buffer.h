// TLogBuffer: a queue of event-log records written in batches on the owner thread.
//
// Records are added from any thread and wait in the queue (owned here) until a write pass
// runs on the owner thread: at once when the batch time-out is 0, else once the batch timer
// fires (a batch collects every record added within BatchTimeout of the first one), when the
// buffer goes online, and on Flush. The pass calls OnStartWrite, OnWrite for each record and
// OnFinishWrite; a record whose OnWrite fails is reported through OnWriteError and dropped,
// and the rest wait for the next pass. While offline, records only accumulate.
//
// The buffer runs on its owner thread's message queue through ILogBufferQueue; it must be
// created on that thread and the queue must outlive it. Add and SetOnline are thread-safe;
// the queue of records has its own lock, held by a write pass from start to end. Records
// still queued when the buffer is destroyed are reported with LogError, never dropped
// silently. The queue holds at most MaxRecords (100,000 unless set): a record added to a full
// queue goes to the service log as an error entry with its data instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/variant.h"

namespace nuvsec {

// The owner thread's message queue, as the buffer uses it.
class ILogBufferQueue {
 public:
  using Handler = std::function<void(std::uint64_t wparam, std::int64_t lparam)>;
  virtual ~ILogBufferQueue() = default;
  // Any thread.
  virtual void Post(std::uint32_t message_id, std::uint64_t wparam, std::int64_t lparam) = 0;
  virtual void RegisterHandler(std::uint32_t message_id, Handler handler) = 0;
  virtual void UnregisterHandler(std::uint32_t message_id) = 0;
  // One-shot: the handler runs once on the owner thread after `timeout`.
  virtual void SetTimer(int timer_id, std::chrono::milliseconds timeout,
                        std::function<void()> handler) = 0;
  virtual void KillTimer(int timer_id) = 0;
  // Owner thread: serves, without waiting, the due timers and pending messages that have a
  // registered handler (the buffer's own); every other message stays queued in its order for
  // the owner thread's own processing.
  virtual void ProcessPending() = 0;
};

// The buffer's messages and timer on the shared thread queue (ids of their own, apart from
// the service framework's messages).
inline constexpr std::uint32_t kLogBufferPendingMessage = 0x400 + 0x100 + 1;
inline constexpr std::uint32_t kLogBufferClearMessage = 0x400 + 0x100 + 2;
inline constexpr std::uint32_t kLogBufferFlushMessage = 0x400 + 0x100 + 3;
inline constexpr int kLogBufferTimerId = 0x4C42;

// Raised by OnWrite when a record cannot be written now but may be later (the connection was
// lost): the record stays first in the queue, unreported, and the pass ends. The records this
// pass wrote before it are queued again in front of it, since their transaction is gone too.
// Raised by OnFinishWrite when the commit found the connection lost, it queues again every
// record of the pass.
class ELogBufferRetry : public std::runtime_error {
 public:
  explicit ELogBufferRetry(const std::string& message) : std::runtime_error(message) {}
};

// How many records wait at most while the database cannot be written.
inline constexpr std::size_t kLogBufferMaxRecords = 100000;

struct TLogBufferRecord {
  std::int32_t RecordType = 0;
  std::vector<TVariant> Values;
};

class TLogBuffer {
 public:
  explicit TLogBuffer(ILogBufferQueue& queue);
  ~TLogBuffer();
  TLogBuffer(const TLogBuffer&) = delete;
  TLogBuffer& operator=(const TLogBuffer&) = delete;

  // Handlers; set them before records are written. OnStartWrite may throw to skip a pass
  // (records stay queued); OnWrite throws to report a record as failed.
  std::function<void()> OnStartWrite;
  std::function<void(const TLogBufferRecord&)> OnWrite;
  std::function<void()> OnFinishWrite;
  std::function<void(const std::string&)> OnWriteError;

  bool Online() const { return online_.load(); }
  void SetOnline(bool online);
  std::int32_t BatchTimeout() const { return batch_timeout_.load(); }
  void SetBatchTimeout(std::int32_t ms) { batch_timeout_.store(ms); }

  std::size_t MaxRecords() const { return max_records_.load(); }
  void SetMaxRecords(std::size_t max_records) { max_records_.store(max_records); }

  void Add(std::int32_t record_type, std::vector<TVariant> values);
  // Writes the queue now (online or not) and waits until done; `go_offline` then sets
  // Online false. On the owner thread it serves the queue's pending messages in place.
  void Flush(bool go_offline);
  // Drops every queued record (on the owner thread, in message order).
  void Clear();

  std::size_t Count() const;

  // The failure report for a record whose write raised `e`.
  static std::string FailureReport(const std::exception& e, const TLogBufferRecord& record);
  // "Log record data:\r\n" and one "  <value>\r\n" line per value.
  static std::string RecordDataText(const TLogBufferRecord& record);

 private:
  void OnPending();
  void OnTimer();
  void DoWrite();

  // Const after construction.
  ILogBufferQueue& queue_;
  const std::thread::id owner_thread_;

  std::atomic<bool> online_{false};
  std::atomic<std::int32_t> batch_timeout_{1000};
  std::atomic<std::size_t> max_records_{kLogBufferMaxRecords};
  std::atomic<bool> flush_done_{false};
  bool timer_running_ = false;  // owner thread only

  mutable std::recursive_mutex mutex_;
  std::deque<TLogBufferRecord> records_;  // guarded by mutex_
};

}  // namespace nuvsec
