/*
 * The predicate is checked before the deadline, so it runs at least once even with a zero
 * time-out.
 */
#pragma once

#include <thread>

namespace nuvsec::test {

template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nuvsec::test
