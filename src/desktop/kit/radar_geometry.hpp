#pragma once
// Numbers of the radar: peer angles, chip placement and the pulse rings.
#include <cstdint>
#include <vector>

namespace quornale::desktop {

inline constexpr int kRadarMaxPeers = 6;
inline constexpr double kRadarWidth = 430, kRadarHeight = 284;
inline constexpr double kRadarOrbit = 106, kRadarInner = 68;
inline constexpr double kChipWidth = 116, kChipHeight = 72;
inline constexpr double kEmblemSide = 156;

// Angles in degrees (0 right, positive turning downwards) of the first min(n, 6) peers.
std::vector<double> RadarAngles(int n);

struct ChipPlace {
  double left;
  double top;
};
// Top-left corner of a 116 x 72 chip centred on the orbit at `angleDeg`.
ChipPlace RadarChipPlace(double angleDeg);

struct PulseRing {
  double radius;
  double fillOpacity;
  double strokeOpacity;
};
// Ring i (0..2) at `nowMs`: the emblem's rings grow by 41 from 34, the stage's by 90.
PulseRing PulseRingAt(int64_t nowMs, int i, bool stage);

}  // namespace quornale::desktop
