#pragma once
// Waiting for a condition in tests: the condition is checked again and again until it holds or a
// generous bound passes. The bound only turns a hang into a failure; a passing run never waits
// longer than the condition needs, so it can be generous enough for a heavily loaded machine.
#include <chrono>
#include <functional>
#include <thread>

namespace quornale::testing {

// The bound for waits that a healthy run satisfies in milliseconds.
inline constexpr std::chrono::seconds kWaitBound{30};

// True once pred holds; false when it still does not after `bound`.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kWaitBound,
                      std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace quornale::testing
