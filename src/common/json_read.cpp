/*
 * Reads typed members for decoders and turns a wrong type into an error that names the place, the
 * member and the type found. The plain readers write to out only on success and leave it alone for
 * a missing or null member, so a caller's preset value acts as the default. The optional overloads
 * go through readOptional, which calls the plain readers.
 */
#include "common/json_read.hpp"

namespace quornale {
namespace {

Error typeError(std::string_view what, const char* key, const char* want, const Json& got) {
  // With what "login", key "port" and a string value this gives: login: member "port" must be an
  // integer, got string.
  return Error::Plain(std::string(what) + ": member \"" + key + "\" must be " + want + ", got " +
                      JsonTypeName(got));
}

template <class T, class Read>
Status readOptional(const Json& obj, const char* key, std::optional<T>& out, std::string_view what,
                    Read read) {
  auto it = obj.find(key);
  // Tested here as well as in read, which returns Ok for a missing or null member and would leave
  // an empty value to be stored as present.
  if (it == obj.end() || it->is_null()) return Ok();
  T value{};
  if (auto st = read(obj, key, value, what); !st) return st;
  out = std::move(value);
  return Ok();
}

}  // namespace

const char* JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // Told apart from integers so that 1.5 does not read as "must be an integer, got number".
    case Json::value_t::number_float:
      return "non-integer number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

Status ReadJsonString(const Json& obj, const char* key, std::string& out, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(typeError(what, key, "a string", *it));
  out = it->get_ref<const std::string&>();
  return Ok();
}

Status ReadJsonInt(const Json& obj, const char* key, int64_t& out, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // The parser keeps every non-negative integer unsigned (and calls it an integer too), so the
  // range is checked before the value is read as signed.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(std::string(what) + ": member \"" + key + "\" overflows a 64-bit integer");
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return Ok();
  }
  // What gets here as an integer is stored as signed, such as a negative value, so it needs no
  // range test.
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return Ok();
  }
  return Fail(typeError(what, key, "an integer", *it));
}

Status ReadJsonBool(const Json& obj, const char* key, bool& out, std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_boolean()) return Fail(typeError(what, key, "a boolean", *it));
  out = it->get<bool>();
  return Ok();
}

Status ReadJsonString(const Json& obj, const char* key, std::optional<std::string>& out,
                      std::string_view what) {
  // The lambda picks the plain overload by its std::string parameter; the overloaded name alone
  // could not be passed as Read.
  return readOptional(obj, key, out, what,
                      [](const Json& o, const char* k, std::string& v, std::string_view w) {
                        return ReadJsonString(o, k, v, w);
                      });
}

Status ReadJsonBool(const Json& obj, const char* key, std::optional<bool>& out, std::string_view what) {
  return readOptional(obj, key, out, what, [](const Json& o, const char* k, bool& v, std::string_view w) {
    return ReadJsonBool(o, k, v, w);
  });
}

}  // namespace quornale
