/*
 * Keeps posted messages, one-shot timers and per-id handlers under one mutex, and serves them one
 * at a time on the thread that calls Get, ProcessMessages or ProcessHandled. Each serving step
 * runs a due timer first and only then takes a message; the lock is released before any handler
 * runs, so handlers may post, set timers or register without deadlock. Post, SetTimer and Wake
 * notify the condition variable that WaitReady sleeps on. KillTimer and handler changes don't
 * notify, since they cannot make anything ready. The current queue is a thread-local pointer set
 * by ThreadBinding.
 */
#include "host/message_queue.h"

namespace nuvsec {
namespace {
thread_local TMessageQueue* t_current_queue = nullptr;
}  // namespace

void TMessageQueue::Post(const TMessage& message) {
  {
    std::lock_guard lock(mutex_);
    messages_.push_back(message);
  }
  cv_.notify_all();
}

void TMessageQueue::SetTimer(int timer_id, std::chrono::milliseconds ms, TimerHandler handler) {
  {
    std::lock_guard lock(mutex_);
    // Assigning to an existing id replaces that timer's due time and handler, which restarts it.
    timers_[timer_id] = Timer{Clock::now() + ms, std::move(handler)};
  }
  cv_.notify_all();
}

void TMessageQueue::KillTimer(int timer_id) {
  std::lock_guard lock(mutex_);
  timers_.erase(timer_id);
}

void TMessageQueue::RegisterHandler(std::uint32_t message_id, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[message_id] = std::move(handler);
}

void TMessageQueue::UnregisterHandler(std::uint32_t message_id) {
  std::lock_guard lock(mutex_);
  handlers_.erase(message_id);
}

bool TMessageQueue::RunDueTimer(std::unique_lock<std::mutex>& lock) {
  const auto now = Clock::now();
  // The map is ordered by id, so of several due timers the lowest id runs first; the entry is
  // erased before its handler runs, so the handler may set the same id again.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.due <= now) {
      const int id = it->first;
      TimerHandler handler = std::move(it->second.handler);
      timers_.erase(it);
      lock.unlock();
      if (handler) handler(id);
      return true;
    }
  }
  return false;
}

bool TMessageQueue::ServeOne(std::optional<TMessage>& out) {
  std::unique_lock lock(mutex_);
  // Due timers are served before any message.
  if (RunDueTimer(lock)) return true;
  if (messages_.empty()) return false;
  TMessage message = messages_.front();
  messages_.pop_front();
  auto handler_it = handlers_.find(message.id);
  if (handler_it == handlers_.end()) {
    out = message;
    return true;
  }
  // The handler is copied before unlocking, so an UnregisterHandler during the call does not
  // destroy the function being run.
  Handler handler = handler_it->second;
  lock.unlock();
  handler(message);
  return true;
}

bool TMessageQueue::ServeOneHandled() {
  std::unique_lock lock(mutex_);
  if (RunDueTimer(lock)) return true;
  // Messages without a handler are skipped and keep their order; erasing during the loop is fine
  // because the loop returns right after.
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    auto handler_it = handlers_.find(it->id);
    if (handler_it == handlers_.end()) continue;
    const TMessage message = *it;
    messages_.erase(it);
    Handler handler = handler_it->second;
    lock.unlock();
    handler(message);
    return true;
  }
  return false;
}

bool TMessageQueue::ReadyLocked() const {
  if (wake_ || !messages_.empty()) return true;
  const auto now = Clock::now();
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now) return true;
  }
  return false;
}

// Sleeps until the earlier of `limit` and the next timer's due time: with a limit 500 ms away and
// a timer due in 200 ms it wakes at 200 ms, finds the timer due and returns true.
bool TMessageQueue::WaitReady(std::optional<Clock::time_point> limit) {
  std::unique_lock lock(mutex_);
  while (!ReadyLocked()) {
    std::optional<Clock::time_point> until = limit;
    for (const auto& [id, timer] : timers_) {
      if (!until || timer.due < *until) until = timer.due;
    }
    if (!until) {
      cv_.wait(lock);
    } else if (cv_.wait_until(lock, *until) == std::cv_status::timeout && limit &&
               Clock::now() >= *limit) {
      // When the limit passes, the result is whether anything is ready then; wake_ is not cleared
      // on this path.
      return ReadyLocked();
    }
  }
  if (wake_) {
    wake_ = false;
    return false;
  }
  return true;
}

std::optional<TMessage> TMessageQueue::Get(bool wait) {
  while (true) {
    std::optional<TMessage> out;
    // ServeOne returns true with `out` empty after a timer or a handled message, so the loop keeps
    // serving until an unhandled message appears or nothing is left.
    while (ServeOne(out)) {
      if (out) return out;
    }
    // A Wake consumed by WaitReady ends the wait with nullopt.
    if (!wait || !WaitReady(std::nullopt)) return std::nullopt;
  }
}

void TMessageQueue::Wake() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  cv_.notify_all();
}

void TMessageQueue::WaitFor(std::chrono::milliseconds timeout) {
  WaitReady(Clock::now() + timeout);
}

void TMessageQueue::ProcessMessages(bool wait) {
  // When the wait is ended by Wake, nothing is processed.
  if (wait && !WaitReady(std::nullopt)) return;
  // Messages nobody registered for are dropped.
  while (Get(false)) {
  }
}

void TMessageQueue::ProcessHandled() {
  while (ServeOneHandled()) {
  }
}

std::size_t TMessageQueue::PendingCount() const {
  std::lock_guard lock(mutex_);
  return messages_.size();
}

TMessageQueue* TMessageQueue::Current() { return t_current_queue; }

// The previous pointer is saved so that a nested binding restores the outer queue when it ends.
TMessageQueue::ThreadBinding::ThreadBinding(TMessageQueue* queue) : previous_(t_current_queue) {
  t_current_queue = queue;
}

TMessageQueue::ThreadBinding::~ThreadBinding() { t_current_queue = previous_; }

}  // namespace nuvsec
