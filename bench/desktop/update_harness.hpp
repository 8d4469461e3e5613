#pragma once
// Measures window updates of the running shell: each sample applies a change to the app's state
// (or none), then times one update (the state read, the widget update) and a synchronous paint
// of the whole window. The tab views add their own scenarios with Measure.
#include <functional>
#include <string>
#include <vector>

#include "desktop/desktop_fixture.hpp"

namespace quornale::desktop::bench {

struct Figures {
  std::string name;
  int samples = 0;
  double p50Ms = 0, p95Ms = 0, maxMs = 0;
};

// p50, p95 and the maximum of samples in milliseconds.
Figures FiguresOf(const std::string& name, std::vector<double> ms);

class UpdateHarness {
 public:
  explicit UpdateHarness(desktop::testing::DesktopFixture& fx) : fx_(fx) {}
  // `change(i)` runs before sample i and is not timed.
  Figures Measure(const std::string& name, int samples, const std::function<void(int)>& change = {});
  void Print(const Figures& f) const;

 private:
  desktop::testing::DesktopFixture& fx_;
};

}  // namespace quornale::desktop::bench
