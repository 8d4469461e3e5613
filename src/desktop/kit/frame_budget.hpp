#pragma once
// Work that would hold the window for longer than a frame (a thousand rows made or changed at
// once) is cut into slices: an update does what fits in its share of the frame, then asks for
// another update for the rest. Lists that do this: the Send tab's queue and the transfer stage.
#include <chrono>

namespace quornale::desktop {

// Time one update may spend making or changing rows. A frame at 60 Hz is 16 ms; laying out and
// painting what was made needs the rest.
inline constexpr std::chrono::nanoseconds kRowBuildBudget = std::chrono::milliseconds(6);

class FrameBudget {
 public:
  // `atLeast` steps are always allowed, however long they take: a short list is then done in one
  // update even on a machine that is busy elsewhere, and a long one always moves on.
  explicit FrameBudget(std::chrono::nanoseconds budget = kRowBuildBudget, int atLeast = 0)
      : budget_(budget), atLeast_(atLeast), started_(std::chrono::steady_clock::now()) {}

  // Asked before each step: true once the allowed steps are taken and the time is used up.
  bool spent() {
    if (steps_ < atLeast_) {
      ++steps_;
      return false;
    }
    if (std::chrono::steady_clock::now() - started_ > budget_) return true;
    ++steps_;
    return false;
  }

 private:
  std::chrono::nanoseconds budget_;
  int atLeast_;
  int steps_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace quornale::desktop
