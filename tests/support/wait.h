// Waiting on a condition with a deadline, for tests of asynchronous code.
#pragma once

#include <chrono>
#include <thread>

namespace vantle::testsupport {

// Polls `cond` every 2 ms; false when `timeout` passes first.
template <typename F>
bool waitFor(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vantle::testsupport
