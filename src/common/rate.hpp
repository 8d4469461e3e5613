#pragma once
// The transfer speed every view shows, smoothed so that it does not jump with each sample.

namespace quornale {

// Exponential smoothing of a bytes-per-second estimate: the first sample (no estimate yet) is taken
// as it is; after that a new sample counts `weight` and the estimate the rest.
inline double SmoothRate(double estimate, double sample, double weight) {
  return estimate <= 0 ? sample : weight * sample + (1 - weight) * estimate;
}

}  // namespace quornale
