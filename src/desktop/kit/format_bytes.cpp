#include "desktop/kit/format_bytes.hpp"

#include <charconv>

namespace quornale::desktop {

// std::to_chars ignores the process locale (QApplication sets LC_ALL from the environment, which
// would turn "1.5" into "1,5" under printf).
std::string FormatBytes(int64_t n) {
  char buf[64];
  if (n < 1024) {
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, r.ptr) + " B";
  }
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P'};
  // Integer division finds the unit, so 1048575 stays in KiB (and prints as 1024.0 KiB).
  int64_t div = 1024;
  int exp = 0;
  for (int64_t q = n / 1024; q >= 1024 && exp < 4; q /= 1024) {
    div *= 1024;
    ++exp;
  }
  const double v = static_cast<double>(n) / static_cast<double>(div);
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  std::string out(buf, r.ptr);
  out += ' ';
  out += kUnits[exp];
  out += "iB";
  return out;
}

}  // namespace quornale::desktop
