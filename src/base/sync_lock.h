// The sync lock: one process-wide re-entrant lock that keeps the control channel's connection
// thread and the service's worker thread out of each other's database work.
//
// TDebugCriticalSection is a recursive mutex with an optional diagnostics observer. The thread
// that holds it may acquire it again; each acquisition needs its own release, on the same
// thread. The waiters count is the only state changed with atomics; the observer is called
// outside the lock before waiting and inside it after acquiring and before releasing.
// The sync lock is always the outermost lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace nuvsec {

class TDebugCriticalSection {
 public:
  // State 0 about to wait, 1 acquired (Tick = when waiting began), 2 releasing
  // (Tick = when it was acquired).
  using Observer =
      std::function<void(int state, std::string_view label, std::int32_t waiters, std::uint32_t tick)>;

  TDebugCriticalSection() = default;
  TDebugCriticalSection(const TDebugCriticalSection&) = delete;
  TDebugCriticalSection& operator=(const TDebugCriticalSection&) = delete;

  void Acquire(std::string_view label = {});
  void Release(std::string_view label = {});

  // Install before the lock is shared between threads; not synchronised.
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  // BasicLockable, so std::lock_guard and std::unique_lock work.
  void lock() { Acquire(); }
  void unlock() { Release(); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<std::int32_t> waiters_{0};
  std::uint32_t acquired_at_ = 0;  // guarded by mutex_
  Observer observer_;              // const once the lock is shared
};

// The process-wide sync lock.
TDebugCriticalSection& SyncLock();

// Holds a labelled acquisition of a TDebugCriticalSection for a scope.
class TSyncLockGuard {
 public:
  explicit TSyncLockGuard(TDebugCriticalSection& lock, std::string_view label = {})
      : lock_(lock), label_(label) {
    lock_.Acquire(label_);
  }
  ~TSyncLockGuard() { lock_.Release(label_); }
  TSyncLockGuard(const TSyncLockGuard&) = delete;
  TSyncLockGuard& operator=(const TSyncLockGuard&) = delete;

 private:
  TDebugCriticalSection& lock_;
  std::string_view label_;
};

}  // namespace nuvsec
