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
#include "common/json_read.hpp"

namespace quornale::protocol::detail {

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
