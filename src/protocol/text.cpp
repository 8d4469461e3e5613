/*
 * Provides Unicode folding and guarded JSON reading and writing. ParseObject builds on
 * ParseBounded, which scans the nesting depth before the real parser runs; failures, including
 * exceptions from the JSON library, come back as a failed Result.
 */
#include "protocol/text.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "common/text.hpp"

namespace quornale::protocol::detail {

std::string NfcLower(std::string_view s) {
  utf8proc_uint8_t* nfc = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &nfc,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // On failure the input is returned as it came, neither composed nor lower-cased.
  if (n < 0) return std::string(s);
  // utf8proc allocates the buffer with malloc, so free must release it, even if building the
  // string below throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(nfc, &std::free);
  std::string_view composed(reinterpret_cast<const char*>(nfc), static_cast<size_t>(n));
  std::string out;
  out.reserve(composed.size());
  size_t i = 0;
  while (i < composed.size()) {
    // NextCodePoint advances i itself, which is why the loop has no increment.
    int32_t cp = NextCodePoint(composed, i);
    if (cp < 0) continue;  // cannot happen: utf8proc produced this text
    utf8proc_uint8_t buf[4];
    // Lower-casing can change the byte length: U+0130 takes two bytes and becomes the one-byte
    // "i". The reserve above is therefore only an estimate.
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

bool NestsDeeperThan(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not end the string and brackets after it are still
        // treated as text.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With maxDepth 2, [[1],[2]] peaks at 2 and passes, while [[[ is refused at its third
      // bracket.
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter;
      // malformed text is left for the parser to reject.
      --depth;
    }
  }
  return false;
}

Result<Json> ParseBounded(std::string_view text) {
  if (NestsDeeperThan(text, kMaxJsonDepth)) return Fail("json nesting too deep");
  // The depth is known to be bounded, so the plain parser (without a per-event callback, which
  // costs a third of the time on member-heavy input) is enough.
  try {
    Json j =
        Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    // With exceptions turned off, a syntax error shows up as a discarded value; the catch covers
    // what can still be thrown, such as a failed allocation.
    if (j.is_discarded()) return Fail("invalid json");
    return j;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid json: ") + e.what());
  }
}

Result<Json> ParseObject(std::string_view text, std::string_view what) {
  auto j = ParseBounded(text);
  if (!j) return Fail(j.error().Wrap(what));
  if (!j->is_object()) return Fail(std::string(what) + ": expected a JSON object, got " + JsonTypeName(*j));
  return j;
}

Result<std::string> DumpStrict(const OrderedJson& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Fail(std::string("json encoding failed: ") + e.what());
  }
}

}  // namespace quornale::protocol::detail
