/*
 * Implements the observable recursive lock and the process-wide instance, created on first use.
 */
#include "base/sync_lock.h"

#include "base/helpers.h"

namespace nuvsec {

void TDebugCriticalSection::Acquire(std::string_view label) {
  if (!observer_) {
    mutex_.lock();
    return;
  }
  // The waiters count rises before blocking and falls once the lock is acquired, so the observer
  // sees how many threads queue at each step.
  const std::int32_t waiting = ++waiters_;
  observer_(0, label, waiting, 0);
  const std::uint32_t t0 = GetTickCount();
  mutex_.lock();
  acquired_at_ = GetTickCount();
  const std::int32_t left = --waiters_;
  observer_(1, label, left, t0);
}

void TDebugCriticalSection::Release(std::string_view label) {
  if (observer_) observer_(2, label, waiters_.load(), acquired_at_);
  mutex_.unlock();
}

TDebugCriticalSection& SyncLock() {
  static TDebugCriticalSection lock;
  return lock;
}

}  // namespace nuvsec
