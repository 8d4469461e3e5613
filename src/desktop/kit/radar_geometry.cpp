/*
 * Computes where the radar's chips sit and how its pulse rings look, from the arguments alone.
 */
#include "desktop/kit/radar_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quornale::desktop {

std::vector<double> RadarAngles(int n) {
  n = std::clamp(n, 0, kRadarMaxPeers);
  switch (n) {
    case 0:
      return {};
    case 1:
      return {-38};
    case 2:
      return {-142, -38};
    case 3:
      return {-90, 148, 32};
    case 4:
      return {-138, -42, 142, 38};
    default:
      break;
  }
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(i * 360.0 / n - 90.0);
  return out;
}

ChipPlace RadarChipPlace(double angleDeg) {
  const double a = angleDeg * std::numbers::pi / 180.0;
  // (215, 142) is the middle of the stage; 58 and 36 are half a chip.
  return {215.0 + kRadarOrbit * std::cos(a) - 58.0, 142.0 + kRadarOrbit * std::sin(a) - 36.0};
}

PulseRing PulseRingAt(int64_t nowMs, int i, bool stage) {
  const int64_t t = nowMs + 1066LL * i;
  // The second modulo keeps the phase from going negative: t = -200 gives 3000 / 3200 = 0.9375.
  const double p = static_cast<double>(((t % 3200) + 3200) % 3200) / 3200.0;
  // Fades a ring in over the first 12% of its cycle, so its restart is not abrupt.
  const double f = std::min(1.0, p / 0.12);
  if (stage) return {34 + 90 * p, 0.08 * (1 - p) * f, 0.42 * (1 - p) * f};
  return {34 + 41 * p, 0.09 * (1 - p) * f, 0.44 * (1 - p) * f};
}

}  // namespace quornale::desktop
