#pragma once
// Process resource limits.
#include <cstdint>

#include "common/error.hpp"

namespace quornale {

// Raises the soft limit on open files to the hard limit (bounded by what the kernel accepts)
// and returns the new soft limit. Both programs call it at start: a receiver holds two sockets per
// transfer plus the file being written, and the soft limit of some systems (256) is meant for
// programs that never serve more than a handful of files.
Result<uint64_t> RaiseFileLimit();

}  // namespace quornale
