// A bounded wait for what other threads bring about.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Whether `done()` became true before `timeout`, asking every millisecond; for work that tasks
// on other threads finish.
template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support
