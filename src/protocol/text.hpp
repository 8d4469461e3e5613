#pragma once
// Text helpers private to the protocol library.
#include <cstdint>
#include <string>
#include <string_view>

namespace quornale::protocol::detail {

// NFC, then simple lower-case mapping of every code point. s must be valid UTF-8.
std::string NfcLower(std::string_view s);

}  // namespace quornale::protocol::detail

#include "common/error.hpp"
#include "common/json.hpp"

namespace quornale::protocol::detail {

// Typed member reads with the peers' decoding rules: a missing or null member leaves out unchanged;
// a member of another type (or a number that is not a signed 64-bit integer) is an error naming
// what was being read.
Status ReadString(const Json& obj, const char* key, std::string& out, std::string_view what);
Status ReadInt(const Json& obj, const char* key, int64_t& out, std::string_view what);
Status ReadBool(const Json& obj, const char* key, bool& out, std::string_view what);
// True when the JSON text nests arrays and objects deeper than maxDepth. A single pass over the
// bytes, so that a hostile message is refused before a parser builds its deep structure.
bool NestsDeeperThan(std::string_view text, size_t maxDepth);
// ParseJson with the nesting pre-check.
Result<Json> ParseBounded(std::string_view text);
// Parses text that must hold a JSON object.
Result<Json> ParseObject(std::string_view text, std::string_view what);
// Serialises, failing (instead of replacing) on invalid UTF-8.
Result<std::string> DumpStrict(const OrderedJson& j);

}  // namespace quornale::protocol::detail
