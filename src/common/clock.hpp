#pragma once
// Injectable time. A Clock gives two readings:
//  - wall time (operator(), Wall()): the calendar time, for what is recorded or compared with a
//    peer's clock (history stamps, envelope stamps, sender proofs, invitation expiry);
//  - monotonic time (Mono()): for every duration and deadline (session lifetimes, token and
//    invitation lifetimes, rate windows, caches, speed samples), so that setting the machine's
//    clock neither keeps a limit alive nor ends it early.
// Tests inject a ManualClock and move time forward instead of sleeping.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>

namespace quornale {

using TimePoint = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  Clock() = default;
  // One time source standing for both readings: the monotonic reading is the wall reading taken
  // as a duration. Used by tests that drive a single instant.
  // clang-format off
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, Clock> && std::is_invocable_r_v<TimePoint, F&>)
  Clock(F wall) : wall_(std::move(wall)) {}  // implicit on purpose
  // clang-format on
  Clock(std::function<TimePoint()> wall, std::function<MonoTime()> mono)
      : wall_(std::move(wall)), mono_(std::move(mono)) {}

  TimePoint operator()() const { return wall_(); }
  TimePoint Wall() const { return wall_(); }
  MonoTime Mono() const;

  explicit operator bool() const { return static_cast<bool>(wall_); }

 private:
  std::function<TimePoint()> wall_;
  std::function<MonoTime()> mono_;
};

// The system's calendar clock and its monotonic clock.
Clock SystemClock();

// Signed milliseconds since the Unix epoch.
int64_t ToMillis(TimePoint t);
TimePoint FromMillis(int64_t ms);
inline int64_t NowMillis(const Clock& clock) {
  return ToMillis(clock());
}

// A clock for tests: starts at a fixed instant and moves only when told. Thread-safe.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start = FromMillis(1'700'000'000'000));
  TimePoint Now() const;
  MonoTime MonoNow() const;
  // Time passes: both readings move forward by d.
  void Advance(std::chrono::milliseconds d);
  // Time passes until the wall reading shows t; the monotonic reading moves forward by the same
  // amount (never backwards).
  void Set(TimePoint t);
  // Someone sets the machine's clock: only the wall reading moves (by d, either way).
  void StepWall(std::chrono::milliseconds d);
  // A Clock reading this object; the ManualClock must outlive it.
  Clock AsClock();

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  MonoTime mono_;
};

}  // namespace quornale
