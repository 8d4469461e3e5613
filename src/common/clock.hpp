#pragma once
// Injectable wall clock. Every time limit in the core reads time through a Clock so that tests can
// move time forward instead of sleeping.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quornale {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

Clock SystemClock();

// Signed milliseconds since the Unix epoch.
int64_t ToMillis(TimePoint t);
TimePoint FromMillis(int64_t ms);
inline int64_t NowMillis(const Clock& clock) { return ToMillis(clock()); }

// A clock for tests: starts at a fixed instant and moves only when told. Thread-safe.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start = FromMillis(1'700'000'000'000));
  TimePoint Now() const;
  void Advance(std::chrono::milliseconds d);
  void Set(TimePoint t);
  // A Clock reading this object; the ManualClock must outlive it.
  Clock AsClock();

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

}  // namespace quornale
