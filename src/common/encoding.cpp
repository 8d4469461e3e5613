/*
 * Converts bytes to and from hexadecimal and Base64 text and holds a few small ASCII and UTF-8
 * helpers. The public Base64 functions only choose an alphabet and a padding rule; Encode64 and
 * Decode64 do the work for both variants. Decoding reports bad input as nullopt and hands back no
 * partial output.
 */
#include "common/encoding.hpp"

#include <array>

#include "common/text.hpp"

namespace quornale {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives -1 for a non-digit, which HexDecode tests by sign; 'c' gives 99 - 97 + 10 = 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode64(std::span<const uint8_t> data, const char* alphabet, bool padding) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap round for inputs under three bytes.
  for (; i + 3 <= data.size(); i += 3) {
    // Bytes 4d 61 6e make 0x4d616e, which splits into 19, 22, 5, 46 and gives TWFu.
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    // A lone byte 4d fills two characters, 19 and 16, the last four bits being zero: TQ, then ==
    // if padded.
    uint32_t v = uint32_t(data[i]) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (padding) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (padding) out.push_back('=');
  }
  return out;
}

std::optional<Bytes> Decode64(std::string_view text, const char* alphabet, bool padding) {
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = i;

  size_t pad = 0;
  if (padding) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    // One character over a multiple of four carries 6 bits, too few for a byte.
    return std::nullopt;
  }
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  // Old bits may shift off the top of acc, since fewer than 8 pending bits matter between
  // characters. For TWE, bits goes 6, 12 to 4, 10 to 2, giving 4d and 61; TWF leaves a 1 bit and
  // is refused.
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero so that every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padding && ((text.size() + pad) % 4 != 0)) return std::nullopt;
  if (padding && pad > 0 && (text.size() % 4) != 4 - pad) return std::nullopt;
  return out;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(text[2 * i]);
    int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Base64Encode(std::span<const uint8_t> data) {
  return Encode64(data, kStd, true);
}
std::string Base64UrlEncode(std::span<const uint8_t> data, bool padding) {
  return Encode64(data, kUrl, padding);
}
std::optional<Bytes> Base64Decode(std::string_view text) {
  return Decode64(text, kStd, true);
}
std::optional<Bytes> Base64UrlDecode(std::string_view text, bool padding) {
  return Decode64(text, kUrl, padding);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, so bytes of multi-byte UTF-8 characters pass through and the locale has
    // no say.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  // The result points into the caller's buffer, so it must not outlive it.
  return s;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // The loop has no step of its own: it relies on NextCodePoint to advance i.
    if (NextCodePoint(s, i) < 0) return false;
  }
  return true;
}

}  // namespace quornale
