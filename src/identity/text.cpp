/*
 * Trims white space from both ends of UTF-8 text by matching the encoded bytes of each white-space
 * character. The front is measured forwards; the back by trying lengths of one to three bytes
 * before the end, so that a multi-byte character goes whole or stays whole. The result is a view
 * into the caller's buffer, which must outlive it.
 */
#include "identity/text.hpp"

#include <cstdint>

namespace quornale::identity {
namespace {

// Length of the white-space character starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = u(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  uint8_t b = u(i + 1), d = u(i + 2);
  if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF))
    return 3;                                         // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    // The length must match exactly: for text ending in C2 A0, length 1 sees a lone A0 and gets 0,
    // then length 2 gets 2.
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s.substr(0, end), end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace quornale::identity
