#pragma once
// Waiting for observable state in tests: look at the state until it holds or a time limit
// passes. For state that offers no notification to wait on (queue sizes, reference counts); where
// a latch, future or condition exists, wait on that instead.

#include <chrono>
#include <thread>

namespace tw::testing {

// True as soon as `holds()` is; false when `timeout` passes first. Looks every millisecond.
template <typename Pred>
bool WaitUntil(Pred holds, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tw::testing
