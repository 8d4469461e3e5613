/*
 * Turns each protocol payload struct into JSON and back. The ToJson functions fill an OrderedJson
 * member by member, while most Parse functions make a Reader over the text, name the members in a
 * chain and let Done hand out either the finished struct or the first error. Two parsers work
 * differently: the offer parser passes the text to ParseManifest and answers with fixed protocol
 * errors, and the binding parser reads leniently and cannot fail. Session states have their own
 * pair of functions between enum and wire name.
 */
#include "protocol/messages.hpp"

#include "protocol/envelope.hpp"
#include "protocol/text.hpp"

namespace quornale::protocol {
namespace {

// Reads members in sequence, keeping the first error.
class Reader {
 public:
  // A failed parse is stored in status_ rather than reported here, so callers can chain reads
  // without a check and learn of it from Done. Only the pointer to what is kept, so the text must
  // outlive the reader; the callers below pass string literals.
  Reader(std::string_view text, const char* what) : what_(what) {
    auto j = detail::ParseObject(text, what);
    if (j) {
      obj_ = std::move(*j);
    } else {
      status_ = Fail(j.error());
    }
  }
  // Does nothing once status_ holds an error, so the order of the calls decides which of several
  // bad members is reported. Int and Bool follow the same rule.
  Reader& Str(const char* key, std::string& out) {
    if (status_) status_ = ReadJsonString(obj_, key, out, what_);
    return *this;
  }
  Reader& Int(const char* key, int64_t& out) {
    if (status_) status_ = ReadJsonInt(obj_, key, out, what_);
    return *this;
  }
  Reader& Bool(const char* key, bool& out) {
    if (status_) status_ = ReadJsonBool(obj_, key, out, what_);
    return *this;
  }
  // A member the reader ignores: any JSON value is accepted; only a boolean is kept.
  Reader& IgnoredBool(const char* key, bool& out) {
    // Leaves status_ alone whatever the value is: "resume": "yes" keeps out as it was and the
    // parse still succeeds.
    if (auto it = obj_.find(key); status_ && it != obj_.end() && it->is_boolean()) out = it->get<bool>();
    return *this;
  }
  // The struct may be half filled when a read fails, so the error is returned in its place and the
  // partial value is dropped.
  template <class T>
  Result<T> Done(T value) const {
    if (!status_) return Fail(status_.error());
    return value;
  }

 private:
  const char* what_;
  Json obj_;
  Status status_;
};

}  // namespace

std::string_view SessionStateName(SessionState s) {
  switch (s) {
    case SessionState::AwaitingOffer:
      return "AWAITING_OFFER";
    case SessionState::AwaitingApproval:
      return "AWAITING_APPROVAL";
    case SessionState::Approved:
      return "APPROVED";
    case SessionState::Expired:
      return "EXPIRED";
    case SessionState::Closed:
      return "CLOSED";
    case SessionState::Rejected:
      return "REJECTED";
    case SessionState::Cancelled:
      return "CANCELLED";
    case SessionState::Completed:
      return "COMPLETED";
  }
  // Reached only by a value that is none of the enumerators, since each case above returns.
  return "CLOSED";
}

std::optional<SessionState> ParseSessionState(std::string_view name) {
  // Compares against the names the writer uses, so both directions share one spelling. A new
  // enumerator must be added to this list too, or its name will read back as unknown.
  for (auto s : {SessionState::AwaitingOffer, SessionState::AwaitingApproval, SessionState::Approved,
                 SessionState::Expired, SessionState::Closed, SessionState::Rejected, SessionState::Cancelled,
                 SessionState::Completed}) {
    if (name == SessionStateName(s)) return s;
  }
  // An alias for reading only: Rejected is written as "REJECTED", so this name does not survive a
  // round trip.
  if (name == "DECLINED") return SessionState::Rejected;
  return std::nullopt;
}

Result<Manifest> ParseOfferPayload(std::string_view payload) {
  // Tested before parsing so that an empty payload gets its own message and not the one for bad
  // JSON.
  if (payload.empty()) return FailRpc(kCodeInvalidEnvelope, kMsgEmptyOffer);
  auto m = ParseManifest(payload);
  // The parser's own error is dropped here; the peer gets the fixed text whatever the cause was.
  if (!m) return FailRpc(kCodeInvalidEnvelope, kMsgInvalidManifestJSON);
  if (!IsCanonicalUUID(m->transferId)) return FailRpc(kCodeInvalidEnvelope, kMsgTransferIdNotUUID);
  return m;
}

OrderedJson HelloToJson(const Hello& h) {
  OrderedJson j = OrderedJson::object();
  PutIfNotEmpty(j, "mode", h.mode);
  if (h.mode == kModeTransferOnly) {
    j["name"] = h.name;
  } else {
    PutIfNotEmpty(j, "name", h.name);
  }
  PutIfNotEmpty(j, "invitation", h.invitation);
  PutIfTrue(j, "resume", h.resume);
  // One set member is enough to write all four: with only senderTs at 5, the other three go out as
  // empty strings.
  if (h.HasProof()) {
    j["senderCert"] = h.senderCert;
    j["senderTs"] = h.senderTs;
    j["senderNonce"] = h.senderNonce;
    j["senderSig"] = h.senderSig;
  }
  return j;
}

Result<Hello> ParseHello(std::string_view payload) {
  Hello h;
  Reader r(payload, "device.hello payload");
  r.Str("mode", h.mode).Str("name", h.name).Str("invitation", h.invitation);
  r.Str("senderCert", h.senderCert).Int("senderTs", h.senderTs).Str("senderNonce", h.senderNonce);
  // "resume" is an extra the receiver ignores, so its type is not checked either.
  r.Str("senderSig", h.senderSig).IgnoredBool("resume", h.resume);
  return r.Done(std::move(h));
}

OrderedJson HelloReplyToJson(const HelloReply& r) {
  OrderedJson j = OrderedJson::object();
  // Unlike the hello, the reply writes its members unconditionally, so an empty text still appears
  // in the JSON.
  j["mode"] = r.mode;
  j["scope"] = r.scope;
  j["sessionId"] = r.sessionId;
  j["folders"] = r.folders;
  return j;
}

Result<HelloReply> ParseHelloReply(std::string_view payload) {
  HelloReply v;
  Reader r(payload, "hello reply");
  r.Str("mode", v.mode).Str("scope", v.scope).Str("sessionId", v.sessionId).Bool("folders", v.folders);
  return r.Done(std::move(v));
}

OrderedJson BindingToJson(const Binding& b) {
  OrderedJson j = OrderedJson::object();
  j["transferId"] = b.transferId;
  j["manifestSha256"] = b.manifestSha256;
  return j;
}

// Avoids Reader because a bad member must not spoil the other one: a numeric transferId reads as
// empty while a valid manifestSha256 is still returned.
Binding ParseBinding(std::string_view payload) {
  Binding b;
  if (payload.empty()) return b;
  auto j = detail::ParseBounded(payload);
  // Text that is not JSON and JSON that is not an object, such as [1], end the same way as an
  // empty payload.
  if (!j || !j->is_object()) return b;
  b.transferId = JsonStringOr(*j, "transferId");
  b.manifestSha256 = JsonStringOr(*j, "manifestSha256");
  return b;
}

OrderedJson OfferReplyToJson(const OfferReply& r) {
  OrderedJson j = OrderedJson::object();
  j["manifestSha256"] = r.manifestSha256;
  j["state"] = r.state;
  return j;
}

Result<OfferReply> ParseOfferReply(std::string_view payload) {
  OfferReply v;
  Reader r(payload, "offer reply");
  r.Str("manifestSha256", v.manifestSha256).Str("state", v.state);
  return r.Done(std::move(v));
}

OrderedJson StatusReplyToJson(const StatusReply& r) {
  OrderedJson j = OrderedJson::object();
  j["state"] = r.state;
  j["manifestSha256"] = r.manifestSha256;
  j["acceptedOffset"] = r.acceptedOffset;
  return j;
}

Result<StatusReply> ParseStatusReply(std::string_view payload) {
  StatusReply v;
  Reader r(payload, "status reply");
  r.Str("state", v.state).Str("manifestSha256", v.manifestSha256).Int("acceptedOffset", v.acceptedOffset);
  return r.Done(std::move(v));
}

OrderedJson GrantToJson(const Grant& g) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = g.mode;
  j["fileToken"] = g.fileToken;
  j["transferId"] = g.transferId;
  j["manifestSha256"] = g.manifestSha256;
  j["acceptedOffset"] = g.acceptedOffset;
  j["chunkSize"] = g.chunkSize;
  return j;
}

// Success does not prove that the members were present: {} parses to empty texts and zero numbers,
// so a caller that needs the token or the chunk size must check them.
Result<Grant> ParseGrant(std::string_view payload) {
  Grant g;
  Reader r(payload, "file grant");
  r.Str("mode", g.mode).Str("fileToken", g.fileToken).Str("transferId", g.transferId);
  r.Str("manifestSha256", g.manifestSha256)
      .Int("acceptedOffset", g.acceptedOffset)
      .Int("chunkSize", g.chunkSize);
  return r.Done(std::move(g));
}

OrderedJson CancelReplyToJson(const CancelReply& r) {
  OrderedJson j = OrderedJson::object();
  j["state"] = r.state;
  return j;
}

Result<CancelReply> ParseCancelReply(std::string_view payload) {
  CancelReply v;
  Reader r(payload, "cancel reply");
  // The state stays plain text and is not compared with the known names, so an unfamiliar one is
  // no parse error.
  r.Str("state", v.state);
  return r.Done(std::move(v));
}

OrderedJson FileHandshakeToJson(const FileHandshake& h) {
  OrderedJson j = OrderedJson::object();
  j["mode"] = h.mode;
  j["role"] = h.role;
  j["fileToken"] = h.fileToken;
  j["transferId"] = h.transferId;
  j["manifestSha256"] = h.manifestSha256;
  return j;
}

Result<FileHandshake> ParseFileHandshake(std::string_view text) {
  FileHandshake h;
  Reader r(text, "file handshake");
  r.Str("mode", h.mode).Str("role", h.role).Str("fileToken", h.fileToken).Str("transferId", h.transferId);
  r.Str("manifestSha256", h.manifestSha256);
  return r.Done(std::move(h));
}

OrderedJson FileHandshakeReplyToJson(const FileHandshakeReply& r) {
  OrderedJson j = OrderedJson::object();
  j["ok"] = r.ok;
  j["acceptedOffset"] = r.acceptedOffset;
  j["chunkSize"] = r.chunkSize;
  return j;
}

Result<FileHandshakeReply> ParseFileHandshakeReply(std::string_view text) {
  FileHandshakeReply v;
  Reader r(text, "file handshake reply");
  // A reply without "ok" parses and leaves ok false, so silence never reads as acceptance.
  r.Bool("ok", v.ok).Int("acceptedOffset", v.acceptedOffset).Int("chunkSize", v.chunkSize);
  return r.Done(std::move(v));
}

}  // namespace quornale::protocol
