/*
 * Supplies the system and hand-driven time sources behind Clock; the manual one guards both its
 * readings with one mutex, and its Clock reads them through the locking getters.
 */
#include "common/clock.hpp"

namespace quornale {

MonoTime Clock::Mono() const {
  if (mono_) return mono_();
  // Reached when no monotonic source was given; a default-constructed Clock throws
  // std::bad_function_call here.
  return MonoTime(std::chrono::duration_cast<MonoTime::duration>(wall_().time_since_epoch()));
}

Clock SystemClock() {
  return Clock([] { return std::chrono::system_clock::now(); },
               [] { return std::chrono::steady_clock::now(); });
}

int64_t ToMillis(TimePoint t) {
  // The cast truncates toward zero, so 1.9 ms gives 1 and -1.9 ms gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

TimePoint FromMillis(int64_t ms) {
  return TimePoint(std::chrono::milliseconds(ms));
}

// The monotonic reading starts at the same count as the wall reading, which keeps test figures
// easy to read; only differences between monotonic readings mean anything.
ManualClock::ManualClock(TimePoint start)
    : now_(start), mono_(std::chrono::duration_cast<MonoTime::duration>(start.time_since_epoch())) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

MonoTime ManualClock::MonoNow() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void ManualClock::Advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  // A negative d moves only the wall reading back.
  if (d.count() > 0) mono_ += d;
}

void ManualClock::Set(TimePoint t) {
  std::lock_guard lock(mu_);
  // Must run before now_ is overwritten: going from 1000 ms to 4000 adds 3000, to 400 adds
  // nothing.
  if (t > now_) mono_ += std::chrono::duration_cast<MonoTime::duration>(t - now_);
  now_ = t;
}

void ManualClock::StepWall(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

Clock ManualClock::AsClock() {
  return Clock([this] { return Now(); }, [this] { return MonoNow(); });
}

}  // namespace quornale
