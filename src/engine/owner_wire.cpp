/*
 * Turns the messages between a folder's owner and its client programs into JSON lines and back.
 * Incoming bytes pass through LineReader, which cuts them at newlines within a size limit, then
 * ParseMessage, then a reader for the greeting, value or event; outgoing values are built as JSON
 * objects and leave through FrameMessage. The value converters come in pairs that must agree on
 * member names and types. The readers report bad input through an empty optional or a failed
 * Result, while a missing member mostly keeps its default. LineReader alone keeps state between
 * calls, so one reader belongs to one stream.
 */
#include "engine/owner_wire.hpp"

#include <fmt/format.h>

#include "engine/owner.hpp"

namespace quornale::engine::wire {

// ---------------------------------------------------------------------------------------------
// Framing

Status LineReader::Feed(std::string_view bytes) {
  // Failure is final. The chunk holding the overlong line was not stored, so later bytes could not
  // be matched to the start of a message.
  if (failed_) return Fail("message too large");
  // Lines already taken are dropped before the buffer grows.
  if (start_ > 0) {
    buf_.erase(0, start_);
    // Next leaves scan_ either at start_ or at the end of the buffer, never before start_, so this
    // subtraction cannot wrap below zero.
    scan_ -= start_;
    start_ = 0;
  }
  // Every line is bounded as its bytes arrive, so an endless line never piles up.
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t nl = bytes.find('\n', pos);
    const size_t seg = (nl == std::string_view::npos ? bytes.size() : nl) - pos;
    // lineLen_ holds what earlier calls brought of the still unfinished line, without its newline.
    // With a limit of 10, "abcdef" sets it to 6; a following "ghij\n" adds 4 and just fits, while
    // five more characters before the newline would fail.
    if (lineLen_ + seg > max_) {
      failed_ = true;
      return Fail(fmt::format("message longer than {} bytes", max_));
    }
    if (nl == std::string_view::npos) {
      lineLen_ += seg;
      break;
    }
    // The newline closes this line, so the next segment, possibly in the same chunk, is measured
    // from zero.
    lineLen_ = 0;
    pos = nl + 1;
  }
  // The chunk is stored after all of it has passed the limit. If one line in it is too long, the
  // good lines before it in the same chunk are not kept either.
  buf_.append(bytes);
  return Ok();
}

// Takes the next whole line without its newline, or nothing if none is complete. An empty line
// comes back as an empty string, which differs from nothing. After a failed Feed, lines still
// waiting in the buffer are no longer handed out, so drain the reader before feeding it again.
std::optional<std::string> LineReader::Next() {
  if (failed_) return std::nullopt;
  const size_t nl = buf_.find('\n', scan_);
  if (nl == std::string::npos) {
    // These bytes hold no newline, so the next search starts after them, while start_ stays at the
    // line's beginning. With "ab" buffered scan_ becomes 2; after "c\n" arrives the newline is
    // found at 3 and the line is "abc".
    scan_ = buf_.size();
    return std::nullopt;
  }
  std::string line = buf_.substr(start_, nl - start_);
  // The taken bytes stay in the buffer until the next Feed, so taking many lines in a row does not
  // shift the remainder each time.
  start_ = nl + 1;
  scan_ = start_;
  return line;
}

// The limit counts the text without its newline, just as LineReader does, so a message of exactly
// max bytes passes a reader with the same limit. The dumped text must hold no raw newline, since
// that would split it into two messages.
Result<std::string> FrameMessage(const OrderedJson& message, size_t max) {
  std::string line = DumpJson(message);
  if (line.size() > max) return Fail(fmt::format("message longer than {} bytes", max));
  line.push_back('\n');
  return line;
}

// On success the value is an object with a string "type"; the readers of single messages build on
// that and look up their members directly.
Result<Json> ParseMessage(std::string_view line) {
  auto j = ParseJson(line);
  if (!j) return Fail("malformed message: " + j.error().Text());
  if (!j->is_object()) return Fail("malformed message: not an object");
  if (!JsonString(*j, "type")) return Fail("malformed message: no type");
  return j;
}

// ---------------------------------------------------------------------------------------------
// Greetings

OrderedJson ClientHello(const std::string& program, int pid, int protocol) {
  OrderedJson j = OrderedJson::object();
  j["type"] = "hello";
  j["protocol"] = protocol;
  j["program"] = program;
  j["pid"] = pid;
  return j;
}

// The version must match exactly; neither older nor newer clients are accepted. The program name
// and pid are what the client says about itself, so they describe it but do not prove who it is.
Result<ClientHelloInfo> CheckClientHello(const Json& message) {
  if (JsonStringOr(message, "type") != "hello") return Fail("the first message must be hello");
  auto protocol = JsonInt(message, "protocol");
  if (!protocol) return Fail("hello without a protocol version");
  if (*protocol != kProtocolVersion) {
    return Fail(
        fmt::format("this owner speaks protocol {}, the client {}; use the same version of "
                    "Quornale for both",
                    kProtocolVersion, *protocol));
  }
  ClientHelloInfo info;
  info.program = JsonStringOr(message, "program");
  info.pid = static_cast<int>(JsonIntOr(message, "pid"));
  return info;
}

Result<OwnerGreeting> ParseOwnerHello(const Json& message) {
  const std::string type = JsonStringOr(message, "type");
  // Tested before the type and version checks so that the owner's own reason becomes the error
  // text, rather than a complaint about a missing greeting.
  if (type == "refused") return Fail(JsonStringOr(message, "message", "refused"));
  if (type != "hello") return Fail("the owner did not greet");
  auto protocol = JsonInt(message, "protocol");
  if (!protocol || *protocol != kProtocolVersion) {
    // A greeting without a version is reported here as protocol 0.
    return Fail(
        fmt::format("the owner speaks protocol {}, this program {}", protocol.value_or(0), kProtocolVersion));
  }
  OwnerGreeting g;
  g.owner.pid = static_cast<int>(JsonIntOr(message, "pid"));
  g.owner.program = JsonStringOr(message, "program");
  g.owner.transient = JsonBoolOr(message, "transient");
  g.configDir = JsonStringOr(message, "configDir");
  g.fingerprint = JsonStringOr(message, "fingerprint");
  g.discoveryRunning = JsonBoolOr(message, "discovery");
  g.discoveryAge = std::chrono::milliseconds(JsonIntOr(message, "discoveryMillis"));
  return g;
}

// ---------------------------------------------------------------------------------------------
// Values

namespace {

// Strict member readers: a missing member keeps the value, one of another type fails.
bool rd(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The member is looked up first because an empty result from JsonInt alone would not tell a
// missing member from one of the wrong type.
bool rd(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  auto v = JsonInt(j, key);
  if (!v) return false;
  out = *v;
  return true;
}

// Starts from the current value, so a missing member passes the range check and is written back
// unchanged. A value such as 3000000000 does not fit an int and fails, leaving out untouched.
bool rd(const Json& j, const char* key, int& out) {
  int64_t v = out;
  if (!rd(j, key, v) || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool rd(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Whole numbers are accepted too, as a double may be written without a fraction.
bool rd(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// Reverses SendJobPhaseName by trying each listed phase. A new phase must be added to this list,
// or SnapshotFromJson rejects the snapshots that carry it.
std::optional<SendJobPhase> phaseFromName(std::string_view name) {
  for (auto p : {SendJobPhase::Resolving, SendJobPhase::Preparing, SendJobPhase::Waiting,
                 SendJobPhase::Sending, SendJobPhase::Completed, SendJobPhase::Declined,
                 SendJobPhase::Cancelled, SendJobPhase::NotFound, SendJobPhase::Failed}) {
    if (SendJobPhaseName(p) == name) return p;
  }
  return std::nullopt;
}

}  // namespace

// One kind is sent, and the first match wins: an error that counts as cancelled is sent as
// cancelled even if it also holds an rpc error, whose code is then not sent. The full text goes
// along in every case.
OrderedJson ErrorToJson(const Error& e) {
  OrderedJson j = OrderedJson::object();
  j["message"] = e.Text();
  if (e.IsCancelled()) {
    j["kind"] = "cancelled";
  } else if (e.IsDeadlineExceeded()) {
    j["kind"] = "deadline";
  } else if (const Error* rpc = e.FindRpc()) {
    j["kind"] = "rpc";
    j["code"] = rpc->code();
    j["rpcMessage"] = rpc->message();
  } else {
    j["kind"] = "plain";
  }
  return j;
}

Error ErrorFromJson(const Json& j) {
  const std::string message = JsonStringOr(j, "message", "unknown error");
  const std::string kind = JsonStringOr(j, "kind", "plain");
  std::optional<Error> base;
  if (kind == "cancelled") base = Error::Cancelled();
  if (kind == "deadline") base = Error::DeadlineExceeded();
  if (kind == "rpc") base = Error::Rpc(JsonStringOr(j, "code"), JsonStringOr(j, "rpcMessage"));
  // A kind this program does not know becomes a plain error, so the message still reaches the
  // user.
  if (!base) return Error::Plain(message);
  // The text the user sees stays the owner's; the kind stays testable ("is, or wraps").
  if (base->Text() == message) return *base;
  return base->WithCause(message);
}

OrderedJson SnapshotToJson(const SendJobSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["phase"] = std::string(SendJobPhaseName(s.phase));
  j["peerName"] = s.peerName;
  j["host"] = s.host;
  j["port"] = s.port;
  j["fingerprint"] = s.fingerprint;
  j["draftIds"] = s.draftIDs;
  j["itemCount"] = s.itemCount;
  j["totalBytes"] = s.totalBytes;
  j["confirmedBytes"] = s.confirmedBytes;
  j["sentBytes"] = s.sentBytes;
  j["speedBps"] = s.speedBps;
  j["startedAtMilli"] = ToMillis(s.startedAt);
  if (s.error) j["error"] = ErrorToJson(*s.error);
  j["cancelRequested"] = s.cancelRequested;
  return j;
}

std::optional<SendJobSnapshot> SnapshotFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  SendJobSnapshot s;
  // The id starts at -1 so that a missing one fails the check below, whereas missing counts and
  // times stay 0. Ids and item counts pass through int64_t because rd has no overload for unsigned
  // types and negatives must be refused before the cast.
  int64_t id = -1, items = 0, started = 0;
  std::string phase;
  if (!rd(j, "id", id) || id < 0 || !rd(j, "phase", phase) || !rd(j, "peerName", s.peerName) ||
      !rd(j, "host", s.host) || !rd(j, "port", s.port) || !rd(j, "fingerprint", s.fingerprint) ||
      !rd(j, "itemCount", items) || items < 0 || !rd(j, "totalBytes", s.totalBytes) ||
      !rd(j, "confirmedBytes", s.confirmedBytes) || !rd(j, "sentBytes", s.sentBytes) ||
      !rd(j, "speedBps", s.speedBps) || !rd(j, "startedAtMilli", started) ||
      !rd(j, "cancelRequested", s.cancelRequested)) {
    return std::nullopt;
  }
  // A missing phase leaves the name empty and is refused here like an unknown one, which makes the
  // phase required.
  auto p = phaseFromName(phase);
  if (!p) return std::nullopt;
  s.id = static_cast<uint64_t>(id);
  s.phase = *p;
  s.itemCount = static_cast<size_t>(items);
  s.startedAt = FromMillis(started);
  if (auto it = j.find("draftIds"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& d : *it) {
      if (!d.is_string()) return std::nullopt;
      s.draftIDs.push_back(d.get<std::string>());
    }
  }
  if (auto it = j.find("error"); it != j.end()) {
    if (!it->is_object()) return std::nullopt;
    s.error = ErrorFromJson(*it);
  }
  return s;
}

// Writes just the members that belong to the target's kind; fields set for another kind are
// dropped.
OrderedJson TargetToJson(const SendTarget& t) {
  OrderedJson j = OrderedJson::object();
  switch (t.kind) {
    case SendTarget::Kind::Nearby:
      j["kind"] = "nearby";
      j["peer"] = t.peer;
      j["discoveryWaitMillis"] = t.discoveryWait.count();
      break;
    case SendTarget::Kind::Code:
      j["kind"] = "code";
      j["code"] = t.code;
      break;
    case SendTarget::Kind::Endpoint:
      j["kind"] = "endpoint";
      j["host"] = t.host;
      j["port"] = t.port;
      j["fingerprint"] = t.fingerprint;
      if (!t.name.empty()) j["name"] = t.name;
      // Sent only when false. A reader that finds no member keeps the default of SendTarget, so
      // that default has to stay true for the value to survive the trip.
      if (!t.supportsBatch) j["supportsBatch"] = false;
      break;
  }
  return j;
}

// Checks the types of the members, not whether they are present: a target without a peer, code or
// host is still returned with that field at its default. A missing or unknown kind gives nothing.
std::optional<SendTarget> TargetFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  std::string kind;
  if (!rd(j, "kind", kind)) return std::nullopt;
  SendTarget t;
  if (kind == "nearby") {
    // Used when the sender gives no wait: a nearby target with just a peer gets 5000 milliseconds.
    // A negative wait is refused.
    int64_t wait = 5000;
    if (!rd(j, "peer", t.peer) || !rd(j, "discoveryWaitMillis", wait) || wait < 0) return std::nullopt;
    t.kind = SendTarget::Kind::Nearby;
    t.discoveryWait = std::chrono::milliseconds(wait);
  } else if (kind == "code") {
    if (!rd(j, "code", t.code)) return std::nullopt;
    t.kind = SendTarget::Kind::Code;
  } else if (kind == "endpoint") {
    if (!rd(j, "host", t.host) || !rd(j, "port", t.port) || !rd(j, "fingerprint", t.fingerprint)) {
      return std::nullopt;
    }
    // Optional: older programs of the folder do not send them.
    if (j.contains("name") && !rd(j, "name", t.name)) return std::nullopt;
    if (j.contains("supportsBatch") && !rd(j, "supportsBatch", t.supportsBatch)) return std::nullopt;
    t.kind = SendTarget::Kind::Endpoint;
  } else {
    return std::nullopt;
  }
  return t;
}

OrderedJson DraftToJson(const DraftItem& d) {
  OrderedJson j = OrderedJson::object();
  j["id"] = d.ID;
  j["kind"] = d.Kind;
  j["name"] = d.Name;
  // Empty paths and texts are left out, and DraftFromJson then keeps the field's default.
  PutIfNotEmpty(j, "localPath", d.LocalPath);
  PutIfNotEmpty(j, "text", d.TextBody);
  j["sizeBytes"] = d.SizeBytes;
  return j;
}

std::optional<DraftItem> DraftFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  DraftItem d;
  if (!rd(j, "id", d.ID) || !rd(j, "kind", d.Kind) || !rd(j, "name", d.Name) ||
      !rd(j, "localPath", d.LocalPath) || !rd(j, "text", d.TextBody) || !rd(j, "sizeBytes", d.SizeBytes) ||
      d.SizeBytes < 0) {
    return std::nullopt;
  }
  return d;
}

OrderedJson PeerToJson(const NearbyPeer& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["host"] = p.Host;
  j["port"] = p.Port;
  j["platform"] = p.Platform;
  j["fingerprint"] = p.CertSHA256;
  j["supportsBatch"] = p.SupportsBatch;
  j["supportsFolders"] = p.SupportsFolders;
  return j;
}

std::optional<NearbyPeer> PeerFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  NearbyPeer p;
  if (!rd(j, "id", p.ID) || !rd(j, "name", p.Name) || !rd(j, "host", p.Host) || !rd(j, "port", p.Port) ||
      !rd(j, "platform", p.Platform) || !rd(j, "fingerprint", p.CertSHA256) ||
      !rd(j, "supportsBatch", p.SupportsBatch) || !rd(j, "supportsFolders", p.SupportsFolders)) {
    return std::nullopt;
  }
  return p;
}

// ---------------------------------------------------------------------------------------------
// Events

std::string_view EventKind(const Event& ev) {
  if (std::holds_alternative<SendProgress>(ev) || std::holds_alternative<SendFinished>(ev)) return "sends";
  if (std::holds_alternative<PeersChanged>(ev)) return "peers";
  if (std::holds_alternative<HistoryChanged>(ev)) return "history";
  if (std::holds_alternative<SettingsChanged>(ev)) return "settings";
  return {};
}

// The event names written here are matched letter by letter in EventFromMessage, so a new event
// type needs a branch in both. An event without a branch gives nothing and has no form on the
// wire.
std::optional<OrderedJson> EventMessage(const Event& ev) {
  OrderedJson data = OrderedJson::object();
  std::string name;
  if (const auto* p = std::get_if<SendProgress>(&ev)) {
    name = "SendProgress";
    data["send"] = SnapshotToJson(p->send);
  } else if (const auto* f = std::get_if<SendFinished>(&ev)) {
    name = "SendFinished";
    data["send"] = SnapshotToJson(f->send);
  } else if (const auto* pc = std::get_if<PeersChanged>(&ev)) {
    name = "PeersChanged";
    OrderedJson arr = OrderedJson::array();
    for (const auto& peer : pc->peers) arr.push_back(PeerToJson(peer));
    data["peers"] = std::move(arr);
  } else if (const auto* h = std::get_if<HistoryChanged>(&ev)) {
    name = "HistoryChanged";
    data["revision"] = h->revision;
  } else if (const auto* s = std::get_if<SettingsChanged>(&ev)) {
    name = "SettingsChanged";
    data["settings"] = SettingsToJson(s->settings);
  } else {
    return std::nullopt;
  }
  OrderedJson m = OrderedJson::object();
  m["type"] = "event";
  m["event"] = name;
  m["data"] = std::move(data);
  return m;
}

// Expects a message already known to be an event, since "type" is not looked at here. Unknown
// names and malformed data give nothing.
std::optional<Event> EventFromMessage(const Json& message) {
  const std::string name = JsonStringOr(message, "event");
  auto it = message.find("data");
  if (it == message.end() || !it->is_object()) return std::nullopt;
  const Json& data = *it;
  if (name == "SendProgress" || name == "SendFinished") {
    auto d = data.find("send");
    if (d == data.end()) return std::nullopt;
    auto snap = SnapshotFromJson(*d);
    if (!snap) return std::nullopt;
    if (name == "SendProgress") return Event(SendProgress{std::move(*snap)});
    return Event(SendFinished{std::move(*snap)});
  }
  if (name == "PeersChanged") {
    auto d = data.find("peers");
    if (d == data.end() || !d->is_array()) return std::nullopt;
    PeersChanged pc;
    for (const auto& pj : *d) {
      auto p = PeerFromJson(pj);
      // One bad entry discards the whole event, so a receiver never takes a shortened list for the
      // full one.
      if (!p) return std::nullopt;
      pc.peers.push_back(std::move(*p));
    }
    return Event(std::move(pc));
  }
  if (name == "HistoryChanged") {
    // A missing revision is accepted as 0; a negative one is refused because the cast would turn
    // it into a huge number.
    int64_t rev = 0;
    if (!rd(data, "revision", rev) || rev < 0) return std::nullopt;
    return Event(HistoryChanged{static_cast<uint64_t>(rev)});
  }
  if (name == "SettingsChanged") {
    auto d = data.find("settings");
    if (d == data.end()) return std::nullopt;
    auto s = SettingsFromJson(*d);
    if (!s) return std::nullopt;
    return Event(SettingsChanged{std::move(*s)});
  }
  return std::nullopt;
}

}  // namespace quornale::engine::wire
