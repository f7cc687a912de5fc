/*
 * Slows repeated wrong passwords by keeping a failure count and a last-failure time for each
 * address in a map under one mutex. Failed adds or updates an entry, Succeeded removes it, and
 * DelayFor turns the count into an exponential wait. Entries that have been quiet for
 * forget_after_ are dropped lazily, on lookup or when the map is full.
 */
#include "protocol/auth_throttle.h"

#include <algorithm>

namespace nuvsec {

TAuthThrottle::TAuthThrottle(Milliseconds first, Milliseconds cap, Milliseconds forget_after,
                             std::size_t max_entries)
    : first_(first),
      cap_(std::max(cap, first)),
      forget_after_(forget_after),
      max_entries_(max_entries) {}

TAuthThrottle::Milliseconds TAuthThrottle::DelayFor(const std::string& address,
                                                    Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return Milliseconds(0);
  if (now - it->second.last_failure >= forget_after_) {
    entries_.erase(it);
    return Milliseconds(0);
  }
  // first, 2 first, 4 first, ... never above cap (and no overflow on the way).
  Milliseconds delay = first_;
  // With first 500 ms, cap 8 s and 3 failures, the delay doubles twice, 500 to 1000 to 2000 ms.
  // Stopping at cap keeps the doubling bounded.
  for (std::uint32_t i = 1; i < it->second.failures && delay < cap_; ++i) delay *= 2;
  return std::min(delay, cap_);
}

void TAuthThrottle::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // The eviction runs only when a new address would exceed the limit.
    if (entries_.size() >= max_entries_) ForgetQuietLocked(now);
    it = entries_.emplace(address, TEntry{}).first;
  }
  // Limiting the count at 64 stops it from growing without end.
  if (it->second.failures < 64) ++it->second.failures;
  it->second.last_failure = now;
}

void TAuthThrottle::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

void TAuthThrottle::ForgetQuietLocked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Quiet entries are swept first.
    it = now - it->second.last_failure >= forget_after_ ? entries_.erase(it) : std::next(it);
  }
  if (entries_.size() < max_entries_) return;
  // Still full: the address quiet for longest goes.
  auto oldest = std::min_element(
      entries_.begin(), entries_.end(),
      [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
  entries_.erase(oldest);
}

}  // namespace nuvsec
