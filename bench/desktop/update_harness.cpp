/*
 * Times window updates one by one and boils the timings down to a median, a 95th percentile and a
 * maximum. Measure gathers the samples on the calling thread and hands them to FiguresOf; Print
 * then writes the result as one line.
 */
#include "update_harness.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace quornale::desktop::bench {

Figures FiguresOf(const std::string& name, std::vector<double> ms) {
  Figures f;
  f.name = name;
  f.samples = static_cast<int>(ms.size());
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    // Rounds to the nearest index: for 300 samples p95 is 0.95 * 299 + 0.5 = 284.55, so index 284.
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * (ms.size() - 1) + 0.5))];
  };
  f.p50Ms = at(0.5);
  f.p95Ms = at(0.95);
  f.maxMs = ms.back();
  return f;
}

Figures UpdateHarness::Measure(const std::string& name, int samples, const std::function<void(int)>& change) {
  std::vector<double> ms;
  ms.reserve(static_cast<size_t>(samples));
  MainWindow* w = fx_.Window();
  // Without a window nothing is sampled and the figures stay zero.
  for (int i = 0; i < samples && w; ++i) {
    if (change) change(i);
    QCoreApplication::processEvents();  // let posted work settle outside the timing
    QElapsedTimer t;
    t.start();
    w->Update();
    w->repaint();
    ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
  }
  return FiguresOf(name, std::move(ms));
}

void UpdateHarness::Print(const Figures& f) const {
  std::printf("%-28s n=%-4d p50 %7.3f ms   p95 %7.3f ms   max %7.3f ms   (goal <= 16 ms)\n", f.name.c_str(),
              f.samples, f.p50Ms, f.p95Ms, f.maxMs);
  std::fflush(stdout);
}

}  // namespace quornale::desktop::bench
