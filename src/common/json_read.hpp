#pragma once
// The checked member reads of every decoder of outside input (messages, settings, history): the
// value of a member, or an error naming what was being read when the member has another type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace quornale {

// Typed member reads with the decoding rules of everything the project reads: a missing or null
// member leaves out unchanged; a member of another type (or a number that is not a signed 64-bit
// integer) is an error naming what was being read.
Status ReadJsonString(const Json& obj, const char* key, std::string& out, std::string_view what);
Status ReadJsonInt(const Json& obj, const char* key, int64_t& out, std::string_view what);
Status ReadJsonBool(const Json& obj, const char* key, bool& out, std::string_view what);
// Same, into an optional that stays empty when the member is missing or null.
Status ReadJsonString(const Json& obj, const char* key, std::optional<std::string>& out,
                      std::string_view what);
Status ReadJsonBool(const Json& obj, const char* key, std::optional<bool>& out, std::string_view what);
// "string", "non-integer number", ...: the kind of a value, for error texts.
const char* JsonTypeName(const Json& value);

}  // namespace quornale
