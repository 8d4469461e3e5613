#pragma once
// Lowercase hexadecimal and Base64 (standard with padding; URL-safe with or without padding).
// Decoders are strict: any character outside the alphabet, bad padding or bad length fails.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quornale {

using Bytes = std::vector<uint8_t>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string HexEncode(std::span<const uint8_t> data);
// Accepts upper- and lower-case digits; fails on odd length or any other character.
std::optional<Bytes> HexDecode(std::string_view text);
// True for exactly n lowercase hexadecimal digits.
bool IsLowerHex(std::string_view text, size_t n);

std::string Base64Encode(std::span<const uint8_t> data);                    // standard, padded
std::string Base64UrlEncode(std::span<const uint8_t> data, bool padding);   // URL-safe
std::optional<Bytes> Base64Decode(std::string_view text);                   // standard, padded
std::optional<Bytes> Base64UrlDecode(std::string_view text, bool padding);  // URL-safe

// Lower-cases ASCII letters only.
std::string AsciiLower(std::string_view s);
// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// Strict UTF-8 check (no overlongs, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(std::string_view s);

}  // namespace quornale
