/*
 * Turns connection details into a pasteable invitation text and back. FormatInvitation checks its
 * arguments, fills a JSON object and encodes it behind the fixed prefix. ParseInvitation undoes
 * this from the outside in: prefix, Base64, JSON, version, endpoint, port and credentials,
 * stopping at the first failure so that each stage has its own message. The address goes through
 * two steps: parseEndpoint judges its shape, then ParseInvitation splits host from port and checks
 * the range. The functions share no state.
 */
#include "identity/invitation.hpp"

#include <optional>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace quornale::identity {
namespace {

// Empty text is not digits, so a caller that tolerates an empty port has to test for it first, as
// parseEndpoint does.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Decimal port 1..65535 (leading zeros allowed, as any decimal integer reader does).
std::optional<int> parsePort(std::string_view s) {
  if (!isDigits(s)) return std::nullopt;
  long v = 0;
  for (char c : s) {
    v = v * 10 + (c - '0');
    // Testing after each digit keeps v at 655359 or less, so a very long digit string cannot
    // overflow it. "00080" still gives 80.
    if (v > 65535) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return static_cast<int>(v);
}

// The URL-safe Base64 alphabet without "=", so padded text is refused.
bool isEncodingChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Host characters a URL may carry literally; controls, space and the delimiters "/?#@%\"
// among others are not. Bytes from 0x80 up (UTF-8 names) pass.
bool isHostChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= 0x80) return true;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

struct Endpoint {
  std::string hostPort;  // authority without user information
};

// The "url" member: scheme wss (any case), an authority without user information, path exactly
// "/ws", no query text and no fragment.
std::optional<Endpoint> parseEndpoint(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  }
  if (AsciiLower(url.substr(0, colon)) != "wss") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  // A bare "#" at the end is cut off and tolerated. The fragment goes before the query text
  // because a "?" after "#" belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != rest.size()) return std::nullopt;  // a fragment
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    if (q + 1 != rest.size()) return std::nullopt;  // query text
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // Without a slash, substr takes the whole rest as authority and the path stays empty, which the
  // comparison below refuses.
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path != "/ws") return std::nullopt;
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  for (char c : authority) {
    if (!isHostChar(c)) return std::nullopt;
  }
  // Shape of host[:port]: a bracketed literal may only be followed by ":digits"; otherwise whatever
  // follows the last colon must be digits (possibly none).
  if (authority.starts_with("[")) {
    // For "[::1]:4000" close is 4 and after is ":4000". A lone ":" after the bracket passes here
    // and fails later as a missing port.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || (after.size() > 1 && !isDigits(after.substr(1))))) {
      return std::nullopt;
    }
    if (authority.substr(1, close - 1).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    // Only the last colon is looked at, so an unbracketed "fe80::1:4000" passes and is later split
    // into host "fe80::1" and port 4000.
    size_t last = authority.rfind(':');
    if (last != std::string_view::npos) {
      std::string_view port = authority.substr(last + 1);
      if (!port.empty() && !isDigits(port)) return std::nullopt;
    }
  }
  return Endpoint{std::string(authority)};
}

}  // namespace

// A colon in the host marks an IPv6 literal. The host must come without brackets, since "[::1]"
// would turn into "[[::1]]:4000".
std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

Result<std::string> FormatInvitation(std::string_view host, int port, std::string_view certSHA256,
                                     std::string_view token, const Clock& clock) {
  if (TrimUnicodeSpace(host).empty() || port < 1 || port > 65535)
    return Fail("invalid host or port for invitation");
  if (!IsLowerHex(certSHA256, 64) || !IsLowerHex(token, 64)) return Fail("invalid certificate pin or token");
  OrderedJson wire;
  // An exception raised while the object is being filled is returned as a failed Result.
  try {
    wire["v"] = 1;
    wire["url"] = "wss://" + JoinHostPort(host, port) + "/ws";
    wire["certificateSHA256"] = std::string(certSHA256);
    wire["invitation"] = std::string(token);
    PutIfNonZero(wire, "expiresAtMillis", NowMillis(clock) + kInvitationLifetimeMillis);
  } catch (const std::exception& e) {
    return Fail(std::string("encode invitation: ") + e.what());
  }
  std::string json = DumpJson(wire);
  return std::string(kInvitationPrefix) + Base64UrlEncode(AsBytes(json), false);
}

Result<ParsedInvitation> ParseInvitation(std::string_view text) {
  // Surrounding space from pasting is dropped first, so the size limit counts the prefix and body
  // only.
  std::string_view t = TrimUnicodeSpace(text);
  if (t.size() > kMaxInvitationBytes || !t.starts_with(kInvitationPrefix))
    return Fail("invalid connection code");
  std::string_view body = t.substr(kInvitationPrefix.size());
  if (body.empty()) return Fail("invalid connection code encoding");
  // Checking characters before decoding separates a stray character ("encoding") from permitted
  // characters that still do not decode ("base64").
  for (char c : body) {
    if (!isEncodingChar(c)) return Fail("invalid connection code encoding");
  }
  auto raw = Base64UrlDecode(body, false);
  if (!raw) return Fail("invalid connection code base64");

  std::string_view jsonText(reinterpret_cast<const char*>(raw->data()), raw->size());
  auto parsed = ParseJson(jsonText);
  // A JSON null passes as an object without members. The version then stays 0 and is refused
  // below.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return Fail("invalid connection code payload");
  const Json& obj = *parsed;
  // Members take their zero value when absent or null; a present member of the wrong type makes
  // the payload unreadable.
  int64_t version = 0;
  std::string url, cert, token;
  if (obj.is_object()) {
    auto member = [&](const char* key) -> const Json* {
      auto it = obj.find(key);
      return (it == obj.end() || it->is_null()) ? nullptr : &*it;
    };
    if (const Json* v = member("v")) {
      // A number written as 1.0 is a floating-point value to the JSON library and is refused here.
      if (!v->is_number_integer()) return Fail("invalid connection code payload");
      // Larger unsigned values would wrap in the signed conversion below, so they are stopped
      // before it.
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail("invalid connection code payload");  // does not fit the integer member
      }
      version = v->get<int64_t>();
    }
    for (auto [key, out] :
         {std::pair{"url", &url}, std::pair{"certificateSHA256", &cert}, std::pair{"invitation", &token}}) {
      if (const Json* v = member(key)) {
        if (!v->is_string()) return Fail("invalid connection code payload");
        *out = v->get<std::string>();
      }
    }
    // A wrong type or an oversized number makes the payload unreadable, but the value itself is
    // not kept in the result.
    if (const Json* v = member("expiresAtMillis");
        v && (!v->is_number_integer() ||
              (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))) {
      return Fail("invalid connection code payload");
    }
  }
  // Member types are judged first, so a payload with a mistyped member reports "payload" even when
  // its version is unsupported too.
  if (version != 1) return Fail("unsupported connection code version");

  auto endpoint = parseEndpoint(url);
  if (!endpoint) return Fail("invalid connection code endpoint");

  // These views point into the endpoint's own copy of the authority, so moving url into the result
  // below leaves them valid.
  std::string_view hostPort = endpoint->hostPort;
  std::string_view host = hostPort;
  std::string_view portText;
  size_t last = hostPort.rfind(':');
  if (last != std::string_view::npos && isDigits(hostPort.substr(last + 1)) &&
      (hostPort.find(']') == std::string_view::npos || last > hostPort.rfind(']'))) {
    host = hostPort.substr(0, last);
    portText = hostPort.substr(last + 1);
  }
  // Host is stored bare, the form JoinHostPort expects when an address is built from it again.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parsePort(portText);
  if (!port || host.empty()) return Fail("invalid connection code port");

  if (!IsLowerHex(cert, 64) || !IsLowerHex(token, 64)) return Fail("invalid connection code credentials");

  ParsedInvitation out;
  out.Host = std::string(host);
  out.Port = *port;
  out.URL = std::move(url);
  out.CertificateSHA256 = std::move(cert);
  out.Invitation = std::move(token);
  return out;
}

}  // namespace quornale::identity
