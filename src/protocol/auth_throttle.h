// TAuthThrottle: makes password guessing on the control channel slow. After a wrong password
// from an address, every further attempt from it is answered only after a delay that starts at
// `first` and doubles with each wrong password up to `cap`; a correct password forgets the
// address, and so does a quiet spell of `forget_after` without a wrong one. At most `max_entries`
// addresses are remembered (the longest quiet ones make room).
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nuvsec {

class TAuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  using Milliseconds = std::chrono::milliseconds;

  TAuthThrottle(Milliseconds first, Milliseconds cap,
                Milliseconds forget_after = std::chrono::minutes(15),
                std::size_t max_entries = 4096);

  // How long the answer to an attempt from `address` waits.
  Milliseconds DelayFor(const std::string& address, Clock::time_point now);
  void Failed(const std::string& address, Clock::time_point now);
  void Succeeded(const std::string& address);

 private:
  struct TEntry {
    std::uint32_t failures = 0;
    Clock::time_point last_failure;
  };
  void ForgetQuietLocked(Clock::time_point now);

  // Const after construction.
  const Milliseconds first_;
  const Milliseconds cap_;
  const Milliseconds forget_after_;
  const std::size_t max_entries_;

  std::mutex mutex_;
  std::unordered_map<std::string, TEntry> entries_;  // guarded by mutex_
};

}  // namespace nuvsec
