/*
 * Builds, serialises and parses the message envelope, and turns errors into their wire form and
 * back. The constructors stamp version and time and store the payload as JSON text; Encode splices
 * that text into the output, and Decode rebuilds an envelope from a received object. CheckResponse
 * sits on top of Decode and reduces a reply to either its payload or one error. Payload and error
 * data stay raw JSON strings throughout, with an empty string meaning that the member is absent.
 */
#include "protocol/envelope.hpp"

#include "protocol/text.hpp"

namespace quornale::protocol {
namespace {

constexpr char kWhat[] = "envelope";

Result<std::string> EncodePayload(const std::optional<OrderedJson>& payload) {
  if (!payload) return std::string();
  return detail::DumpStrict(*payload);
}

Result<RPCError> DecodeRPCError(const Json& obj) {
  RPCError e;
  if (!obj.is_object()) return Fail("envelope: member \"error\" must be an object");
  if (auto s = ReadJsonString(obj, "code", e.code, "envelope error"); !s) return Fail(s.error());
  if (auto s = ReadJsonString(obj, "message", e.message, "envelope error"); !s) return Fail(s.error());
  if (auto it = obj.find("data"); it != obj.end()) e.data = DumpJson(*it);
  return e;
}

}  // namespace

std::optional<RPCError> RPCError::From(const Error& err) {
  const Error* rpc = err.FindRpc();
  if (rpc == nullptr) return std::nullopt;
  return RPCError{rpc->code(), rpc->message(), {}};
}

RPCError ToResponseError(const Error& err) {
  if (auto rpc = RPCError::From(err)) return *rpc;
  return RPCError{kCodeInternalError, err.Text(), {}};
}

// Differs from ToResponseError only in the fallback: an error that carries no RPC error is
// reported as permission denied instead of internal.
RPCError ToHelloResponseError(const Error& err) {
  if (auto rpc = RPCError::From(err)) return *rpc;
  return RPCError{kCodePermissionDenied, err.Text(), {}};
}

Result<Envelope> NewRequest(std::string id, std::string type, std::optional<OrderedJson> payload,
                            const Clock& clock) {
  auto raw = EncodePayload(payload);
  if (!raw) return Fail(raw.error());
  Envelope env;
  env.v = kProtocolVersion;
  env.id = std::move(id);
  env.type = std::move(type);
  env.ts = NowMillis(clock);
  env.payload = std::move(*raw);
  return env;
}

Result<Envelope> NewOKResponse(std::string id, std::optional<OrderedJson> payload, const Clock& clock) {
  auto raw = EncodePayload(payload);
  if (!raw) return Fail(raw.error());
  Envelope env;
  env.v = kProtocolVersion;
  env.id = std::move(id);
  env.type = kTypeResponse;
  env.ts = NowMillis(clock);
  env.payload = std::move(*raw);
  env.ok = true;
  return env;
}

// Returns a plain Envelope because there is no payload to serialise; the strings are first checked
// when Encode writes them.
Envelope NewErrorResponse(std::string id, std::string code, std::string message, const Clock& clock) {
  Envelope env;
  env.v = kProtocolVersion;
  env.id = std::move(id);
  env.type = kTypeResponse;
  env.ts = NowMillis(clock);
  env.ok = false;
  env.error = RPCError{std::move(code), std::move(message), {}};
  return env;
}

Result<std::string> Encode(const Envelope& env) {
  // Written by hand so that raw members go out as they are (member order included) after a check
  // that they hold exactly one JSON value.
  std::string out = "{\"v\":" + std::to_string(env.v);
  // The member argument brings its own leading comma, which works because "v" is already written.
  // With v 1, id "a", type "t" and ts 5 the result is {"v":1,"id":"a","type":"t","ts":5}.
  auto str = [&out](const char* member, const std::string& value) -> Status {
    auto q = detail::DumpStrict(OrderedJson(value));
    if (!q) return Fail(q.error());
    out += member;
    out += *q;
    return Ok();
  };
  auto raw = [&out](const char* member, const std::string& value) -> Status {
    // The text is pasted in unchanged, so without this check a payload of 1,"ok":true would add a
    // second member to the envelope.
    if (auto j = detail::ParseBounded(value); !j)
      return Fail(j.error().Wrap("envelope: raw member is not valid JSON"));
    out += member;
    out += value;
    return Ok();
  };
  if (auto s = str(",\"id\":", env.id); !s) return Fail(s.error());
  if (auto s = str(",\"type\":", env.type); !s) return Fail(s.error());
  out += ",\"ts\":" + std::to_string(env.ts);
  if (!env.payload.empty()) {
    if (auto s = raw(",\"payload\":", env.payload); !s) return Fail(s.error());
  }
  // An unset ok writes nothing, which keeps it distinct from an explicit false.
  if (env.ok) out += *env.ok ? ",\"ok\":true" : ",\"ok\":false";
  if (env.error) {
    // This first member also opens the error object; the brace added after the optional data
    // closes it.
    if (auto s = str(",\"error\":{\"code\":", env.error->code); !s) return Fail(s.error());
    if (auto s = str(",\"message\":", env.error->message); !s) return Fail(s.error());
    if (!env.error->data.empty()) {
      if (auto s = raw(",\"data\":", env.error->data); !s) return Fail(s.error());
    }
    out += '}';
  }
  out += '}';
  return out;
}

Result<Envelope> Decode(std::string_view text) {
  auto parsed = detail::ParseObject(text, kWhat);
  if (!parsed) return Fail(parsed.error());
  const Json& obj = *parsed;
  // Presence is tested before any value is read, so each of these members has its own error; when
  // several are missing, the first in this order is reported.
  if (!obj.contains("v")) return Fail(kErrMissingV);
  if (!obj.contains("id")) return Fail(kErrMissingId);
  if (!obj.contains("type")) return Fail(kErrMissingType);

  Envelope env;
  if (auto s = ReadJsonInt(obj, "v", env.v, kWhat); !s) return Fail(s.error());
  if (auto s = ReadJsonString(obj, "id", env.id, kWhat); !s) return Fail(s.error());
  if (auto s = ReadJsonString(obj, "type", env.type, kWhat); !s) return Fail(s.error());
  if (auto s = ReadJsonInt(obj, "ts", env.ts, kWhat); !s) return Fail(s.error());
  // Unlike ok and error below, a null payload is not treated as absent. The text is produced again
  // from the parsed value, so its spacing may differ from the input.
  if (auto it = obj.find("payload"); it != obj.end()) env.payload = DumpJson(*it);
  if (auto it = obj.find("ok"); it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail("envelope: member \"ok\" must be a boolean");
    env.ok = it->get<bool>();
  }
  if (auto it = obj.find("error"); it != obj.end() && !it->is_null()) {
    auto e = DecodeRPCError(*it);
    if (!e) return Fail(e.error());
    env.error = std::move(*e);
  }
  return env;
}

Result<std::string> CheckResponse(std::string_view text, std::string_view requestId) {
  auto env = Decode(text);
  // Decode accepts any version number, so the version is checked here. Unparsable text, a wrong
  // type and a reply to another request all give the same error.
  if (!env || env->v != kProtocolVersion || env->type != kTypeResponse || env->id != requestId) {
    return Fail(kErrInvalidResponseEnvelope);
  }
  // A missing ok counts as a refusal, while a true ok wins even when an error member is present.
  if (env->ok.value_or(false)) return std::move(env->payload);
  if (env->error) return Fail(env->error->ToError());
  return Fail(kErrReceiverRejected);
}

}  // namespace quornale::protocol
