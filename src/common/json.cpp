/*
 * Parses JSON text into Result values, serialises it back and reads single members by type. One
 * template serves both Json and OrderedJson for parsing, and another for writing. The fallback
 * readers build on the optional ones, so a missing member, a wrong type and an out-of-range
 * integer all end in the fallback.
 */
#include "common/json.hpp"

namespace quornale {
namespace {

template <class J>
Result<J> ParseLimited(std::string_view text, size_t maxDepth) {
  bool tooDeep = false;
  typename J::parser_callback_t cb = [&](int depth, typename J::parse_event_t, J&) {
    // Depth counts the containers open around an event. With maxDepth 1, [1] passes and [[1]]
    // fails, because its 1 sits at depth 2.
    if (static_cast<size_t>(depth) > maxDepth) {
      tooDeep = true;
      return false;  // discard: nothing past the limit is built
    }
    return true;
  };
  // The callback sees every event, so a value past the depth limit is discarded instead of built;
  // the parser itself is iterative and cannot overflow the stack.
  J j = J::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  // Tested first, on the flag: dropping a nested value can leave j looking like a valid document
  // with that part gone.
  if (tooDeep) return Fail("json nesting too deep");
  if (j.is_discarded()) return Fail("invalid json");
  return j;
}

template <class J>
std::string Dump(const J& j, int indent) {
  try {
    return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    // Still a valid JSON text, though the content is lost.
    return "null";
  }
}

}  // namespace

Result<Json> ParseJson(std::string_view text, size_t maxDepth) {
  return ParseLimited<Json>(text, maxDepth);
}
Result<OrderedJson> ParseOrderedJson(std::string_view text, size_t maxDepth) {
  return ParseLimited<OrderedJson>(text, maxDepth);
}

std::string DumpJson(const Json& j, int indent) {
  return Dump(j, indent);
}
std::string DumpJson(const OrderedJson& j, int indent) {
  return Dump(j, indent);
}

std::optional<std::string> JsonString(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> JsonInt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // This is true for unsigned integers too, hence the range test: 9223372036854775808 is one past
  // INT64_MAX and gives nullopt, as does 3.0, which is a float.
  if (it->is_number_integer()) {
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::nullopt;
    return it->get<int64_t>();
  }
  return std::nullopt;
}

std::optional<bool> JsonBool(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string JsonStringOr(const Json& obj, std::string_view key, std::string fallback) {
  auto v = JsonString(obj, key);
  return v ? *v : std::move(fallback);
}

int64_t JsonIntOr(const Json& obj, std::string_view key, int64_t fallback) {
  auto v = JsonInt(obj, key);
  return v ? *v : fallback;
}

bool JsonBoolOr(const Json& obj, std::string_view key, bool fallback) {
  auto v = JsonBool(obj, key);
  return v ? *v : fallback;
}

}  // namespace quornale
