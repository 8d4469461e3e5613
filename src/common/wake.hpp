#pragma once
// The eventfd that wakes a thread waiting in poll(): a write adds to its counter and makes it
// readable, a read takes the counter back to zero. A write fails only when the counter is already
// at its maximum, and then the descriptor is readable anyway; a read fails only when the counter is
// zero (nothing to take). Neither failure loses a wake-up, so both are ignored here, once.
#include <unistd.h>

#include <cstdint>

namespace quornale {

inline void WakeEventFd(int fd) {
  const uint64_t one = 1;
  if (::write(fd, &one, sizeof one) < 0) return;  // saturated: already readable
}

inline void ClearEventFd(int fd) {
  uint64_t n = 0;
  if (::read(fd, &n, sizeof n) < 0) return;  // nothing pending
}

}  // namespace quornale
