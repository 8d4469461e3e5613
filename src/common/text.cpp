/*
 * Decodes UTF-8 one code point at a time and builds cutting, trimming and quoting on that decoder.
 * NextCodePoint moves its index forward by at least one byte even on invalid input, which is what
 * makes the loops here end. CutUtf8 and TrimUnicodeSpace return views into the caller's text, so
 * that text must outlive them.
 */
#include "common/text.hpp"

#include <utf8proc.h>

namespace quornale {

// The caller must ensure i < s.size(), since the lead byte is read unchecked. That byte gives the
// length, its payload bits and the least value allowed for the length; each continuation byte then
// adds six bits. For e2 82 ac, cp goes 0x2, 0x82, 0x20ac.
int32_t NextCodePoint(std::string_view s, size_t& i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = at(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t n = 0;
  int32_t cp = 0, min = 0;
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return -1;
  }
  // Written as a subtraction because i is below s.size(), so it cannot wrap.
  if (s.size() - i < n) {
    ++i;
    return -1;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xc0) != 0x80) {
      // Only the lead byte is skipped, so text after a broken sequence survives: e2 41 42 yields
      // -1, then 'A', then 'B'.
      ++i;
      return -1;
    }
    cp = (cp << 6) | (at(i + k) & 0x3f);
  }
  // The minimum catches overlong forms: c0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += n;
  return cp;
}

std::string_view CutUtf8(std::string_view text, int64_t maxBytes) {
  if (maxBytes <= 0) return {};
  if (text.size() <= static_cast<uint64_t>(maxBytes)) return text;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    NextCodePoint(text, i);
    // end stays at the last boundary that fits: for "aé" (3 bytes) and a limit of 2, i goes 1, 3
    // and the result is "a".
    if (i > static_cast<uint64_t>(maxBytes)) break;
    end = i;
  }
  return text.substr(0, end);
}

// The branch limits match the minimums in NextCodePoint, so a valid code point written here
// decodes back to itself.
void AppendUtf8(std::string& out, int32_t cp) {
  const auto u = static_cast<uint32_t>(cp);
  if (u < 0x80) {
    out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (u >> 6)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
  } else if (u < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (u >> 12)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (u >> 18)));
    out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (u & 0x3f)));
  }
}

bool IsUnicodeSpace(int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The decoder's -1 also ends up here and gives false, which is why trimming stops at invalid
      // bytes.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsUnicodeSpace(NextCodePoint(s, next))) break;
    begin = next;
  }
  // The end of the last character that is not white space.
  size_t end = begin;
  // Scans forward because the decoder only runs that way. White space moves end only once text
  // follows it: for " a b " end goes 2, then 4, leaving "a b".
  for (size_t i = begin; i < s.size();) {
    if (!IsUnicodeSpace(NextCodePoint(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

bool IsBlank(std::string_view s) {
  return TrimUnicodeSpace(s).empty();
}

namespace {

bool IsPrintable(int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Highest digit first, padded with zeros: 0xa with 4 digits gives 000a.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t cp = NextCodePoint(s, i);
    if (cp < 0) {
      out += "\\x";
      // i has already moved on, so the raw byte is taken from start.
      AppendHex(out, static_cast<uint8_t>(s[start]), 2);
      continue;
    }
    // Must come before the printable test, which both characters would pass unescaped.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (IsPrintable(cp)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (cp < 0x80) {
      out += "\\x";
      AppendHex(out, static_cast<uint32_t>(cp), 2);
    } else if (cp < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(cp), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<uint32_t>(cp), 8);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quornale
