// The owner's message framing and codecs: line bounds, greetings and their versions, and values
// that survive the trip through JSON.
#include <gtest/gtest.h>

#include "engine/owner_wire.hpp"

namespace quornale::engine::wire {
namespace {

// Each case feeds all its pieces to a fresh reader and only then drains it, so lines completed by
// different feeds have to queue inside the reader. The bound counts the bytes before the newline:
// with max 8, eight x's and "\n" pass, while nine x's fail whether or not their newline has come.
TEST(OwnerWire, LineBounds) {
  struct Case {
    const char* name;
    std::vector<std::string> feeds;
    size_t max;
    std::vector<std::string> lines;  // taken after the feeds
    bool fails;
  } cases[] = {
      {"one line", {"abc\n"}, 8, {"abc"}, false},
      {"exactly the bound", {std::string(8, 'x') + "\n"}, 8, {std::string(8, 'x')}, false},
      {"one past the bound", {std::string(9, 'x') + "\n"}, 8, {}, true},
      {"unfinished line past the bound", {std::string(9, 'x')}, 8, {}, true},
      {"bound crossed across feeds", {"xxxx", "xxxx", "x"}, 8, {}, true},
      {"split across feeds", {"ab", "c\nde", "f\n"}, 8, {"abc", "def"}, false},
      {"several per feed", {"a\nb\n\nc"}, 8, {"a", "b", ""}, false},
      {"each line bounded alone",
       {std::string(8, 'x') + "\n" + std::string(8, 'y') + "\n"},
       8,
       {std::string(8, 'x'), std::string(8, 'y')},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineReader r(c.max);
    bool failed = false;
    // Feeding goes on after a refusal, so `failed` records whether some piece was refused, not
    // just the last one. Fed as 4, 4 and 1 bytes, an unfinished line passes the bound of 8 only
    // with the third piece.
    for (const auto& f : c.feeds) {
      if (!r.Feed(f)) failed = true;
    }
    EXPECT_EQ(failed, c.fails);
    EXPECT_EQ(r.Failed(), c.fails);
    std::vector<std::string> got;
    while (auto line = r.Next()) got.push_back(*line);
    // An unfinished tail is not handed out: "a\nb\n\nc" gives "a", "b" and an empty line, while
    // "c" stays behind. A case that fails expects no lines.
    EXPECT_EQ(got, c.lines);
  }
}

TEST(OwnerWire, ManyLinesThroughOneReaderKeepTheirOrder) {
  LineReader r(64);
  std::string stream;
  for (int i = 0; i < 5000; ++i) stream += "line " + std::to_string(i) + "\n";
  // Fed in odd pieces, taken as they complete.
  std::vector<std::string> got;
  for (size_t pos = 0; pos < stream.size(); pos += 7) {
    ASSERT_TRUE(r.Feed(std::string_view(stream).substr(pos, 7)));
    while (auto line = r.Next()) got.push_back(*line);
  }
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got[0], "line 0");
  EXPECT_EQ(got[4999], "line 4999");
  // The stream ends in a newline, so nothing may be left waiting after the last line is taken.
  EXPECT_EQ(r.Pending(), 0u);
}

// A raw newline inside a value would make a line reader see two messages. The one in "text"
// therefore has to be escaped in the frame and come back as a newline after parsing.
TEST(OwnerWire, FramedMessagesAreOneLineWithinTheBound) {
  OrderedJson m = OrderedJson::object();
  m["type"] = "event";
  m["text"] = "two\nlines";
  auto line = FrameMessage(m);
  ASSERT_TRUE(line);
  EXPECT_EQ(std::count(line->begin(), line->end(), '\n'), 1);
  EXPECT_EQ(line->back(), '\n');
  // ParseMessage gets the line without its terminator, just as LineReader hands lines out, so the
  // final byte is cut off first.
  auto back = ParseMessage(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["text"], "two\nlines");

  // The hundred x's alone are over a bound of 50, but with the keys and punctuation around them
  // they still fit in 200. An oversized message gives no frame at all, not a shortened one.
  m["text"] = std::string(100, 'x');
  EXPECT_FALSE(FrameMessage(m, 50));
  EXPECT_TRUE(FrameMessage(m, 200));
}

// A message has to be a whole JSON object with a string under "type". The last two entries put
// extra text after a complete object and a byte that cannot occur in UTF-8 inside the string.
TEST(OwnerWire, MalformedMessages) {
  for (const char* line : {"", "hello", "[1,2]", "\"text\"", "{}", "{\"type\":3}", "{\"type\":\"request\"",
                           "{\"type\":\"x\"} trailing", "{\"type\":\"\xff\"}"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseMessage(line));
  }
  EXPECT_TRUE(ParseMessage(R"({"type":"request","id":1})"));
}

// Versions have to be equal: an owner speaking 1 refuses both 2 and 0, and the error names both
// numbers. A version of the wrong JSON type gets the same error as a missing one.
TEST(OwnerWire, GreetingVersions) {
  struct Case {
    const char* name;
    const char* message;
    bool accepted;
    const char* errorHas;
  } cases[] = {
      {"same version", R"({"type":"hello","protocol":1,"program":"p","pid":7})", true, ""},
      {"newer client", R"({"type":"hello","protocol":2,"program":"p","pid":7})", false,
       "protocol 1, the client 2"},
      {"older client", R"({"type":"hello","protocol":0})", false, "protocol 1, the client 0"},
      {"no version", R"({"type":"hello","program":"p"})", false, "without a protocol version"},
      {"version as text", R"({"type":"hello","protocol":"1"})", false, "without a protocol version"},
      {"not a greeting", R"({"type":"request","id":1,"op":"settings.get"})", false, "must be hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMessage(c.message);
    // The refused greetings are well-formed messages too, so a refusal has to come from
    // CheckClientHello and not from the parser.
    ASSERT_TRUE(m);
    auto h = CheckClientHello(*m);
    EXPECT_EQ(h.has_value(), c.accepted);
    if (h) {
      EXPECT_EQ(h->program, "p");
      EXPECT_EQ(h->pid, 7);
    } else {
      EXPECT_NE(h.error().Text().find(c.errorHas), std::string::npos) << h.error().Text();
    }
  }
  // The client's own greeting is accepted by the owner's check.
  auto ours = ParseMessage(DumpJson(ClientHello("quornale-cli history", 42)));
  ASSERT_TRUE(ours);
  EXPECT_TRUE(CheckClientHello(*ours));

  // And the owner's answer: a refusal carries its reason, another version is refused too.
  auto refused = ParseOwnerHello(Json::parse(R"({"type":"refused","message":"go away"})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "go away");
  EXPECT_FALSE(ParseOwnerHello(Json::parse(R"({"type":"hello","protocol":2,"pid":1})")));
  auto ok = ParseOwnerHello(Json::parse(
      R"({"type":"hello","protocol":1,"pid":5,"program":"quornale-cli receive","discovery":true,"discoveryMillis":2500})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->owner.pid, 5);
  EXPECT_EQ(ok->owner.program, "quornale-cli receive");
  EXPECT_TRUE(ok->discoveryRunning);
  // The age travels as a count of milliseconds, so 2500 has to come back as two and a half
  // seconds.
  EXPECT_EQ(ok->discoveryAge, std::chrono::milliseconds(2500));
}

// Passes through the actual text instead of handing the value over directly, so that escaping and
// number formatting are part of what the codec tests check.
Json roundTrip(const OrderedJson& j) {
  return Json::parse(DumpJson(j));
}

// Callers branch on cancellation, deadline and protocol code, so these have to survive beside the
// text, even when the error was wrapped before it was encoded.
TEST(OwnerWire, ErrorsKeepTheirTextAndKind) {
  struct Case {
    const char* name;
    Error error;
    bool cancelled;
    bool deadline;
    const char* rpcCode;
  } cases[] = {
      {"plain", Error::Plain("Declined by receiver"), false, false, nullptr},
      {"cancelled", Error::Cancelled(), true, false, nullptr},
      {"wrapped cancel", Error::Cancelled().WithCause("transfer cancelled"), true, false, nullptr},
      {"deadline", Error::DeadlineExceeded().Wrap("connect"), false, true, nullptr},
      {"protocol", Error::Rpc("OFFER_EXPIRED", "the offer expired"), false, false, "OFFER_EXPIRED"},
      {"wrapped protocol", Error::Rpc("BUSY", "busy").Wrap("send"), false, false, "BUSY"},
      {"os", Error::Os(ENOENT, "open x"), false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error back = ErrorFromJson(roundTrip(ErrorToJson(c.error)));
    EXPECT_EQ(back.Text(), c.error.Text());
    EXPECT_EQ(back.IsCancelled(), c.cancelled);
    EXPECT_EQ(back.IsDeadlineExceeded(), c.deadline);
    // Where no code is expected the check asks for "none", which no case uses as a code, and
    // requires the answer to be false.
    EXPECT_EQ(back.HasRpcCode(c.rpcCode ? c.rpcCode : "none"), c.rpcCode != nullptr);
  }
}

TEST(OwnerWire, ValuesSurviveTheTrip) {
  SendJobSnapshot s;
  s.id = 12;
  s.phase = SendJobPhase::Sending;
  s.peerName = "Studio";
  s.host = "10.0.0.2";
  s.port = 4431;
  s.fingerprint = std::string(64, 'a');
  s.draftIDs = {"d1", "d2"};
  s.itemCount = 2;
  s.totalBytes = 1 << 20;
  s.confirmedBytes = 4096;
  s.sentBytes = 8192;
  s.speedBps = 1234.5;
  // The odd 123 milliseconds would be lost if the time were sent as whole seconds, and the
  // comparison of startedAt below would then fail.
  s.startedAt = FromMillis(1'700'000'000'123);
  s.cancelRequested = true;
  auto back = SnapshotFromJson(roundTrip(SnapshotToJson(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->phase, s.phase);
  EXPECT_EQ(back->peerName, s.peerName);
  EXPECT_EQ(back->port, s.port);
  EXPECT_EQ(back->draftIDs, s.draftIDs);
  EXPECT_EQ(back->itemCount, 2u);
  EXPECT_EQ(back->confirmedBytes, s.confirmedBytes);
  EXPECT_EQ(back->sentBytes, s.sentBytes);
  EXPECT_DOUBLE_EQ(back->speedBps, s.speedBps);
  EXPECT_EQ(back->startedAt, s.startedAt);
  EXPECT_TRUE(back->cancelRequested);
  // An error that was never set has to stay absent, not come back as an error with empty text.
  EXPECT_FALSE(back->error);
  s.phase = SendJobPhase::Declined;
  s.error = Error::Plain("Declined by receiver");
  back = SnapshotFromJson(roundTrip(SnapshotToJson(s)));
  ASSERT_TRUE(back && back->error);
  EXPECT_EQ(back->phase, SendJobPhase::Declined);
  EXPECT_EQ(back->error->Text(), "Declined by receiver");

  // This endpoint sets name and supportsBatch itself, while the other one in the list leaves them
  // at their defaults, so both states go through the codec.
  SendTarget named = SendTarget::Endpoint("127.0.0.1", 10, std::string(64, 'd'));
  named.name = "Studio Mac";
  named.supportsBatch = false;
  for (const auto& t : {SendTarget::Nearby("Studio", std::chrono::seconds(9)), SendTarget::Code("123 456"),
                        SendTarget::Endpoint("127.0.0.1", 9, std::string(64, 'c')), named}) {
    auto tb = TargetFromJson(roundTrip(TargetToJson(t)));
    ASSERT_TRUE(tb);
    EXPECT_EQ(tb->kind, t.kind);
    EXPECT_EQ(tb->peer, t.peer);
    // The wait is compared only for Nearby targets. For the other kinds the decoded value is
    // compared with itself, so whatever the decoder leaves there passes.
    EXPECT_EQ(tb->discoveryWait, t.kind == SendTarget::Kind::Nearby ? t.discoveryWait : tb->discoveryWait);
    EXPECT_EQ(tb->code, t.code);
    EXPECT_EQ(tb->host, t.host);
    EXPECT_EQ(tb->port, t.port);
    EXPECT_EQ(tb->fingerprint, t.fingerprint);
    EXPECT_EQ(tb->name, t.name);
    EXPECT_EQ(tb->supportsBatch, t.supportsBatch);
  }

  DraftItem d{"id-1", "text", "Shared text", "", "hello\nthere", 11};
  EXPECT_EQ(DraftFromJson(roundTrip(DraftToJson(d))), d);
  NearbyPeer p{"dev", "Studio", "10.0.0.2", 4431, "Linux", std::string(64, 'd'), true, false};
  EXPECT_EQ(PeerFromJson(roundTrip(PeerToJson(p))), p);
}

// One bad field refuses the whole value: an unknown phase, a negative id, a number sent as text or
// a number among the draft ids must not be replaced by a default.
TEST(OwnerWire, ValuesOfTheWrongShapeAreRefused) {
  EXPECT_FALSE(SnapshotFromJson(Json::parse(R"({"id":1,"phase":"FLYING"})")));
  EXPECT_FALSE(SnapshotFromJson(Json::parse(R"({"id":-1,"phase":"SENDING"})")));
  EXPECT_FALSE(SnapshotFromJson(Json::parse(R"({"id":1,"phase":"SENDING","port":"80"})")));
  EXPECT_FALSE(SnapshotFromJson(Json::parse(R"({"id":1,"phase":"SENDING","draftIds":[1]})")));
  EXPECT_FALSE(TargetFromJson(Json::parse(R"({"kind":"carrier-pigeon"})")));
  EXPECT_FALSE(TargetFromJson(Json::parse(R"({"kind":"endpoint","port":99999999999})")));
  // Host, port and fingerprint are all given here, which leaves the text in supportsBatch as the
  // thing to refuse.
  EXPECT_FALSE(TargetFromJson(
      Json::parse(R"({"kind":"endpoint","host":"h","port":1,"fingerprint":"f","supportsBatch":"no"})")));
  EXPECT_FALSE(DraftFromJson(Json::parse(R"({"id":"x","sizeBytes":-5})")));
  EXPECT_FALSE(DraftFromJson(Json::parse(R"([])")));
  EXPECT_FALSE(PeerFromJson(Json::parse(R"({"supportsBatch":"yes"})")));
}

// SendProgress and SendFinished carry the same snapshot and share the kind "sends", so the kind
// cannot tell them apart. The message itself has to say which of the two it holds.
TEST(OwnerWire, ForwardedEventsAndTheirKinds) {
  SendJobSnapshot s;
  s.id = 3;
  s.phase = SendJobPhase::Completed;
  Settings st;
  st.DeviceName = "Desk";
  st.TrustedPeers.push_back({std::string(64, 'e'), "Laptop", "darwin", 5});
  std::vector<Event> forwarded = {SendProgress{s}, SendFinished{s},
                                  PeersChanged{{NearbyPeer{"a", "A", "h", 1, "Linux", "f", true, true}}},
                                  HistoryChanged{77}, SettingsChanged{st}};
  std::vector<std::string> kinds = {"sends", "sends", "peers", "history", "settings"};
  for (size_t i = 0; i < forwarded.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(EventKind(forwarded[i]), kinds[i]);
    auto m = EventMessage(forwarded[i]);
    ASSERT_TRUE(m);
    auto back = EventFromMessage(roundTrip(*m));
    ASSERT_TRUE(back);
    // The index shows only that the same type of event came back, not that its contents did. The
    // settings event is compared in full after the loop.
    EXPECT_EQ(back->index(), forwarded[i].index());
  }
  // The results are dereferenced unchecked because the loop has already asserted that this same
  // event encodes and decodes.
  auto settings = EventFromMessage(roundTrip(*EventMessage(SettingsChanged{st})));
  EXPECT_EQ(std::get<SettingsChanged>(*settings).settings, st);
  // What stays with the owner's own front end is not forwarded.
  EXPECT_FALSE(EventMessage(OfferGone{"s"}));
  EXPECT_FALSE(EventMessage(ReceiverViewsChanged{}));
  EXPECT_EQ(EventKind(OfferGone{"s"}), "");
  EXPECT_FALSE(EventFromMessage(Json::parse(R"({"type":"event","event":"OfferArrived","data":{}})")));
  EXPECT_FALSE(
      EventFromMessage(Json::parse(R"({"type":"event","event":"HistoryChanged","data":{"revision":-1}})")));
}

}  // namespace
}  // namespace quornale::engine::wire
