#pragma once
// Polls a condition that another process or thread brings about, with a deadline.
#include <chrono>
#include <functional>
#include <thread>

namespace vader::test {

// True once `pred` holds; false when `timeout` passes first.
inline bool WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vader::test
