/*
 * Buffers log records in memory and writes them through caller-set callbacks on the thread that
 * handles the message queue. Add and SetOnline post a pending message; its handler writes at once
 * or, with a batch timeout, starts one timer so that records arriving meanwhile go out in one
 * pass. Flush posts a flush message and waits for its handler to set flush_done_, and Clear drops
 * waiting records on the queue's thread. Records are kept under a recursive mutex, so callbacks on
 * the writing thread may call back into the buffer.
 */
#include "db/log_buffer.h"

#include <iterator>
#include <stdexcept>

#include "base/errors.h"
#include "base/exception_class_name.h"
#include "base/service_log.h"

namespace nuvsec {

TLogBuffer::TLogBuffer(ILogBufferQueue& queue)
    : queue_(queue), owner_thread_(std::this_thread::get_id()) {
  queue_.RegisterHandler(kLogBufferPendingMessage,
                         [this](std::uint64_t, std::int64_t) { OnPending(); });
  queue_.RegisterHandler(kLogBufferClearMessage, [this](std::uint64_t, std::int64_t) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    records_.clear();
  });
  queue_.RegisterHandler(kLogBufferFlushMessage, [this](std::uint64_t wparam, std::int64_t) {
    DoWrite();
    flush_done_.store(true);
    // wparam 1 comes from Flush(true): the buffer goes offline only after this last write.
    if (wparam == 1) SetOnline(false);
  });
}

TLogBuffer::~TLogBuffer() {
  // The timer is stopped and the handlers are unregistered before the leftover records go to the
  // service log.
  batch_timeout_.store(0);
  queue_.KillTimer(kLogBufferTimerId);
  queue_.UnregisterHandler(kLogBufferPendingMessage);
  queue_.UnregisterHandler(kLogBufferClearMessage);
  queue_.UnregisterHandler(kLogBufferFlushMessage);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const TLogBufferRecord& record : records_) {
    LogError("Log buffer discarded a record that could not be written:\r\n" +
             RecordDataText(record));
  }
  records_.clear();
}

void TLogBuffer::SetOnline(bool online) {
  // Only a change acts: exchange returns the old state, and going online posts a pending message
  // so that records queued while offline get written.
  if (online_.exchange(online) == online) return;
  if (online) queue_.Post(kLogBufferPendingMessage, 1, 0);
}

void TLogBuffer::Add(std::int32_t record_type, std::vector<TVariant> values) {
  TLogBufferRecord record{record_type, std::move(values)};
  bool queued = false;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // With max_records_ at 1000 and 1000 records waiting, the next record is refused and logged
    // instead.
    if (records_.size() < max_records_.load()) {
      records_.push_back(std::move(record));
      queued = true;
    }
  }
  if (!queued) {
    // The queue is full (the database has been out of reach for long): the service log keeps
    // the record instead of memory.
    LogError("Log buffer is full (" + std::to_string(max_records_.load()) +
             " records wait): a record is not written to the database:\r\n" +
             RecordDataText(record));
    return;
  }
  // Posted outside the lock; the write itself runs in the pending handler.
  queue_.Post(kLogBufferPendingMessage, 0, 0);
}

void TLogBuffer::Flush(bool go_offline) {
  // Reset before posting so that a previous flush's completion is not taken for this one.
  flush_done_.store(false);
  queue_.Post(kLogBufferFlushMessage, go_offline ? 1 : 0, 0);
  // On the owner thread the posted message is handled here; the loop then polls every 10 ms until
  // the flush handler has run.
  if (std::this_thread::get_id() == owner_thread_) queue_.ProcessPending();
  while (!flush_done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TLogBuffer::Clear() { queue_.Post(kLogBufferClearMessage, 0, 0); }

std::size_t TLogBuffer::Count() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return records_.size();
}

void TLogBuffer::OnPending() {
  if (!Online()) return;
  if (BatchTimeout() == 0) {
    DoWrite();
  } else if (!timer_running_) {
    timer_running_ = true;
    queue_.SetTimer(kLogBufferTimerId, std::chrono::milliseconds(BatchTimeout()),
                    [this] { OnTimer(); });
  }
}

void TLogBuffer::OnTimer() {
  timer_running_ = false;
  if (Online()) DoWrite();
}

void TLogBuffer::DoWrite() {
  if (!OnWrite) throw EBugCheckError(std::string("TLogBuffer.DoWrite: OnWrite not assigned"));
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (records_.empty()) return;
  }
  if (OnStartWrite) {
    try {
      OnStartWrite();
    } catch (...) {
      return;  // the records stay queued for the next trigger
    }
  }
  // This pass's records so far; a lost connection takes their uncommitted transaction along.
  std::vector<TLogBufferRecord> written;
  const auto requeue_written = [this, &written] {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    records_.insert(records_.begin(), std::make_move_iterator(written.begin()),
                    std::make_move_iterator(written.end()));
    written.clear();
  };
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    while (!records_.empty()) {
      // A copy, so the failure report still has the record after it is popped.
      TLogBufferRecord record = records_.front();
      try {
        OnWrite(record);
        written.push_back(std::move(records_.front()));
        records_.pop_front();
      } catch (const ELogBufferRetry&) {
        // A retry puts this pass's written records back in front, in their order; the failing
        // record is still at the head, so the next pass starts over from the first of them.
        requeue_written();
        break;
      } catch (const std::exception& e) {
        // Any other failure drops the record, reports it and ends the pass; the records written
        // before it stay out of the queue for OnFinishWrite.
        records_.pop_front();
        if (OnWriteError) {
          try {
            OnWriteError(FailureReport(e, record));
          } catch (...) {
            // Reporting must not stop the pass.
          }
        }
        break;
      } catch (...) {
        records_.pop_front();
        if (OnWriteError) {
          try {
            OnWriteError(FailureReport(std::runtime_error("unknown exception"), record));
          } catch (...) {
          }
        }
        break;
      }
    }
  }
  if (OnFinishWrite) {
    try {
      OnFinishWrite();
    } catch (const ELogBufferRetry&) {
      // A retried commit returns the whole pass to the front of the queue.
      requeue_written();
    } catch (...) {
      // Any other failed commit has nothing left to retry: the records are out of the queue.
    }
  }
}

std::string TLogBuffer::RecordDataText(const TLogBufferRecord& record) {
  std::string text = "Log record data:\r\n";
  for (const TVariant& value : record.Values) text += "  " + value.AsString() + "\r\n";
  return text;
}

std::string TLogBuffer::FailureReport(const std::exception& e, const TLogBufferRecord& record) {
  return "Log buffer failed to write a record: \r\n  Exception class: " + ExceptionClassName(e) +
         "\r\n" + "  Exception message: " + e.what() + "\r\n" + "\r\n" + RecordDataText(record);
}

}  // namespace nuvsec
