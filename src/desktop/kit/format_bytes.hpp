#pragma once
// Byte counts as people read them: "1023 B", "1.5 KiB", ..., at most PiB.
#include <cstdint>
#include <string>

namespace quornale::desktop {

// Below 1024 (negative values included) the integer and " B"; otherwise the value in the largest
// binary unit up to P whose quotient is at least 1, with one decimal ("1024.0 KiB" for 1048575,
// "2048.0 PiB" beyond the largest unit).
std::string FormatBytes(int64_t n);

}  // namespace quornale::desktop
