#pragma once
// JSON helpers shared by every decoder and writer. Decoders never throw: outside input that is not
// JSON, too deeply nested, or of the wrong type becomes an Error value.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quornale {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Nesting deeper than this is refused: nothing the project reads needs more than a few levels.
inline constexpr size_t kMaxJsonDepth = 64;

// Parses text strictly (no comments, no trailing bytes, valid UTF-8 only).
Result<Json> ParseJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);
Result<OrderedJson> ParseOrderedJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// Serialises without throwing; invalid UTF-8 in strings is replaced by U+FFFD.
std::string DumpJson(const Json& j, int indent = -1);
std::string DumpJson(const OrderedJson& j, int indent = -1);

// Typed member reads: nullopt when the member is missing or of another type.
std::optional<std::string> JsonString(const Json& obj, std::string_view key);
std::optional<int64_t> JsonInt(const Json& obj, std::string_view key);
std::optional<bool> JsonBool(const Json& obj, std::string_view key);
// Same, but a missing or unreadable member reads as the empty value.
std::string JsonStringOr(const Json& obj, std::string_view key, std::string fallback = {});
int64_t JsonIntOr(const Json& obj, std::string_view key, int64_t fallback = 0);
bool JsonBoolOr(const Json& obj, std::string_view key, bool fallback = false);

// Writers that leave optional members out when they are empty.
inline void PutIfNotEmpty(OrderedJson& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}
inline void PutIfNonZero(OrderedJson& obj, const char* key, int64_t value) {
  if (value != 0) obj[key] = value;
}
inline void PutIfTrue(OrderedJson& obj, const char* key, bool value) {
  if (value) obj[key] = true;
}

}  // namespace quornale
