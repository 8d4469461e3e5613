// Hostile peers against a real receiver over real TLS WebSockets on 127.0.0.1. Every misbehaviour
// gets its exact refusal, and the receive folder stays byte-for-byte as it was.
#include <gtest/gtest.h>

#include <cctype>

#include "common/random.hpp"
#include "common/sha256.hpp"
#include "fixture.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

namespace quornale::reliability {
namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A request envelope's text.
std::string Req(const std::string& type, std::optional<OrderedJson> payload = std::nullopt) {
  // Without a payload argument the envelope is built with none, which is what cases such as "hello
  // without payload" and "empty offer" depend on. Each call draws a new UUID as the request id.
  auto e = protocol::NewRequest(NewUUIDv4(), type, std::move(payload));
  return *protocol::Encode(*e);
}

// Gives each test a running receiver and a receive folder that already holds content. SetUp takes
// a snapshot of the folder, the test misbehaves, and TearDown compares the folder with that
// snapshot, so a refused peer that left a trace fails the test even if its refusal was worded
// correctly.
class Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Many peers from one address in a short time: the admission limits are exercised by the load
    // test, here they would only get in the way.
    auto& o = h.options;
    o.authority.maxRequestsPerSource = 100000;
    o.authority.maxRequestsPerWindow = 100000;
    o.authority.maxLiveSessions = 100000;
    o.authority.maxOutstanding = 100000;
    o.maxSessions = 100000;
    o.maxConnections = 100000;
    o.helloTimeout = 60s;
    // A file, a file in a subfolder and an empty folder give the snapshot something to compare, so
    // that a change to existing content is noticed as well as a new file.
    WriteFile(h.receiveDir / "existing.txt", "keep me");
    WriteFile(h.receiveDir / "docs" / "a.txt", "old a");
    fs::create_directories(h.receiveDir / "empty");
    h.Start();
    // Taken after Start, so that whatever the receiver does to the folder while starting belongs
    // to the baseline.
    before = Snapshot(h.receiveDir);
  }

  void TearDown() override {
    // A test that lets a file land on purpose clears this flag and has to compare the folder
    // itself.
    if (!keepSnapshotCheck) return;
    // Staging folders are removed when each upload ends; give the last one its moment.
    EXPECT_TRUE(WaitUntil([&] { return StagingLeftovers(h.receiveDir).empty(); }));
    EXPECT_EQ(Snapshot(h.receiveDir), before);
  }

  // The order of these two members matters: h is built from tmp.path() and is destroyed first, so
  // the receiver has stopped before the temporary folder goes away.
  TempDir tmp{"hostile"};
  ReceiverHarness h{tmp.path()};
  std::map<std::string, std::string> before;
  bool keepSnapshotCheck = true;
};

TEST_F(Hostile, ControlChannelRefusalsAreExactAndTheConnectionStays) {
  struct Ctx {
    protocol::Manifest m;
    std::string digest;
  };
  // The order of the values counts, because the loop compares with >=. A kOffered case therefore
  // says hello first and then offers, while a kFresh case sends its text as the first message of
  // the connection.
  enum Stage { kFresh, kHello, kOffered };
  struct Case {
    std::string name;
    Stage stage;
    // A function and not a plain string, because the transfer id and digest that some cases quote
    // exist only once the loop has made the offer.
    std::function<std::string(const Ctx&)> text;
    std::string code, message;
  };
  auto hello = [](std::string mode, std::string name) {
    OrderedJson j;
    j["mode"] = mode;
    j["name"] = name;
    return j;
  };
  const std::string kInvalid = "INVALID_ENVELOPE", kDenied = "PERMISSION_DENIED";
  // The same answer serves a missing offer, a missing approval, a wrong digest and a wrong
  // transfer id, so the peer can't tell from it which check failed.
  const std::string kStateDenied = "Temporary transfer permission denied";
  // The unknown type admin.shell gets two answers: UNSUPPORTED_MESSAGE_TYPE before hello, and
  // PERMISSION_DENIED after it, when the scope decides. In "C1 control in name" the bytes C2 85
  // are the UTF-8 form of U+0085, a control character that a check for ASCII controls alone would
  // let through.
  const std::vector<Case> cases = {
      {"not json", kFresh, [](auto&) { return "not json"; }, kInvalid, "malformed envelope"},
      {"array", kFresh, [](auto&) { return "[1,2,3]"; }, kInvalid, "malformed envelope"},
      {"missing v", kFresh, [](auto&) { return R"({"id":"1","type":"device.hello"})"; }, kInvalid,
       "malformed envelope"},
      {"text v", kFresh, [](auto&) { return R"({"v":"1","id":"1","type":"device.hello"})"; }, kInvalid,
       "malformed envelope"},
      {"version 2", kFresh, [](auto&) { return R"({"v":2,"id":"1","type":"device.hello","ts":1})"; },
       "UNSUPPORTED_VERSION", "unsupported protocol version"},
      {"type response", kFresh, [](auto&) { return R"({"v":1,"id":"1","type":"response","ts":1})"; },
       kInvalid, "client must not send type=response"},
      {"offer before hello", kFresh, [](auto&) { return Req("file.offer", OrderedJson::object()); },
       "UNAUTHORIZED", "device.hello required"},
      {"start before hello", kFresh, [](auto&) { return Req("transfer.start"); }, "UNAUTHORIZED",
       "device.hello required"},
      {"unknown before hello", kFresh, [](auto&) { return Req("admin.shell"); }, "UNSUPPORTED_MESSAGE_TYPE",
       "unknown message type"},
      {"hello without payload", kFresh, [](auto&) { return Req("device.hello"); }, kInvalid,
       "invalid device.hello payload"},
      {"hello payload not object", kFresh, [](auto&) { return Req("device.hello", OrderedJson(5)); },
       kInvalid, "invalid device.hello payload"},
      {"hello unknown mode", kFresh, [&](auto&) { return Req("device.hello", hello("root-v1", "x")); },
       kDenied, "unsupported hello mode"},
      {"blank name", kFresh, [&](auto&) { return Req("device.hello", hello("transfer-only-v1", "   ")); },
       kInvalid, "Invalid sender name"},
      {"tab in name", kFresh, [&](auto&) { return Req("device.hello", hello("transfer-only-v1", "a\tb")); },
       kInvalid, "Invalid sender name"},
      {"C1 control in name", kFresh,
       [&](auto&) { return Req("device.hello", hello("transfer-only-v1", "a\xc2\x85")); }, kInvalid,
       "Invalid sender name"},
      {"name of 129 bytes", kFresh,
       [&](auto&) { return Req("device.hello", hello("transfer-only-v1", std::string(129, 'n'))); }, kInvalid,
       "Invalid sender name"},
      {"second hello", kHello, [&](auto&) { return Req("device.hello", hello("transfer-only-v1", "again")); },
       kDenied, "session already initialized"},
      {"unknown after hello", kHello, [](auto&) { return Req("admin.shell"); }, kDenied,
       "message type denied in TRANSFER_ONLY scope"},
      {"status before offer", kHello,
       [](auto&) { return Req("transfer.status", BindingPayload(NewUUIDv4(), std::string(64, 'a'))); },
       kDenied, kStateDenied},
      {"cancel before offer", kHello, [](auto&) { return Req("transfer.cancel"); }, kDenied, kStateDenied},
      {"empty offer", kHello, [](auto&) { return Req("file.offer"); }, kInvalid, "empty offer"},
      {"offer not a manifest", kHello, [](auto&) { return Req("file.offer", OrderedJson::array()); },
       kInvalid, "invalid manifest JSON"},
      {"offer id not a UUID", kHello,
       [](auto&) {
         auto m = FileManifest("a.txt", "abc");
         // Changed after the manifest was built, so the rest of the offer stays well formed and
         // the id is the one thing to refuse.
         m.transferId = "not-a-uuid";
         return Req("file.offer", protocol::ManifestToJson(m));
       },
       kInvalid, "transferId must be canonical UUID"},
      {"start before approval", kOffered,
       [](const Ctx& c) { return Req("transfer.start", BindingPayload(c.m.transferId, c.digest)); }, kDenied,
       kStateDenied},
      {"status with a wrong digest", kOffered,
       [](const Ctx& c) {
         // The digest has the right length and alphabet and the transfer id is the real one, so
         // the refusal comes from comparing the digest with the offer, not from its form.
         return Req("transfer.status", BindingPayload(c.m.transferId, std::string(64, '0')));
       },
       kDenied, kStateDenied},
      {"start with another transfer id", kOffered,
       [](const Ctx& c) { return Req("transfer.start", BindingPayload(NewUUIDv4(), c.digest)); }, kDenied,
       kStateDenied},
      {"changed offer", kOffered,
       [](auto&) { return Req("file.offer", protocol::ManifestToJson(FileManifest("b.txt", "b"))); },
       "TRANSFER_METADATA_MISMATCH", "Offer changed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Hello and offer state belongs to a connection, so each case needs a new one; otherwise
    // "second hello" would not be the only case to meet an initialized session.
    auto p = h.Control();
    ASSERT_TRUE(p);
    Ctx ctx;
    if (tc.stage >= kHello) {
      ASSERT_FALSE(h.Hello(*p).empty());
    }
    if (tc.stage >= kOffered) {
      ctx.m = FileManifest("offered.txt", "offered content");
      ctx.digest = h.Offer(*p, ctx.m);
    }
    // CallRaw sends the text as it stands, since several cases are not envelopes at all.
    ExpectRefused(p->CallRaw(tc.text(ctx)), {tc.code, tc.message}, tc.name);
    // The refusal leaves the connection open and answering.
    auto again = p->Call("admin.shell");
    // admin.shell is refused at each stage, but with different codes, so only the presence of an
    // error is checked below. A closed connection would give no reply and fail here.
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_TRUE(again->error.has_value());
    p->Close();
  }
}

TEST_F(Hostile, ManifestsThatTryToEscapeAreRefusedBeforeAnythingIsShown) {
  auto dir = [](std::string p) { return FolderFile{std::move(p), true, ""}; };
  auto file = [](std::string p, std::string c = "x") {
    return FolderFile{std::move(p), false, std::move(c)};
  };
  std::string deep;
  // Builds "d/d/.../d" from 33 segments: i = 0 adds "d" without a slash and the other 32 rounds
  // add "/d", which makes 65 characters.
  for (int i = 0; i < 33; ++i) deep += (i ? "/" : "") + std::string("d");
  struct Case {
    std::string name;
    protocol::Manifest m;
  };
  // Many of these names are harmless on one platform and not on another. Windows treats
  // backslashes as separators, drops trailing dots and spaces, and reserves con, aux, nul and LPT3
  // in either case, even with an extension. Names that differ only in case meet on a
  // case-insensitive file system. C3 A9 is a single accented letter, while "e" plus CC 81 builds
  // the same letter from two code points, so both names are equal once normalized.
  std::vector<Case> cases = {
      {"dot-dot segment", FolderManifest("f", {file("../escape.txt")})},
      {"dot-dot inside", FolderManifest("f", {dir("a"), file("a/../../escape.txt")})},
      {"absolute path", FolderManifest("f", {file("/etc/passwd")})},
      {"empty segment", FolderManifest("f", {dir("a"), file("a//b")})},
      {"trailing slash", FolderManifest("f", {dir("a/")})},
      {"backslashes", FolderManifest("f", {file("..\\..\\escape.txt")})},
      {"drive colon", FolderManifest("f", {file("C:escape.txt")})},
      {"device name with extension", FolderManifest("f", {file("con.txt")})},
      {"device name folder", FolderManifest("f", {dir("LPT3")})},
      {"device name deep", FolderManifest("f", {dir("a"), file("a/Aux")})},
      {"case duplicate folders", FolderManifest("f", {dir("Docs"), dir("docs")})},
      {"case duplicate files", FolderManifest("f", {file("a.txt", "1"), file("A.TXT", "2")})},
      {"composed and decomposed",
       FolderManifest("f", {file("caf\xc3\xa9.txt", "1"), file("cafe\xcc\x81.txt", "2")})},
      {"missing parent", FolderManifest("f", {file("a/x.txt")})},
      {"trailing dot", FolderManifest("f", {file("x.")})},
      {"trailing space", FolderManifest("f", {file("x ")})},
      {"control character", FolderManifest("f", {file("a\x01")})},
      {"33 segments", FolderManifest("f", {file(deep)})},
      {"folder named dot-dot", FolderManifest("..", {file("x")})},
      {"folder named like a device", FolderManifest("nul", {file("x")})},
      {"file named dot-dot", FileManifest("..", "x")},
      {"file name with slash", FileManifest("a/b", "x")},
      {"file name with backslash", FileManifest("..\\b", "x")},
      {"file name with colon", FileManifest("a:b", "x")},
  };
  {
    auto m = FolderManifest("f", {file("a.txt", "abc")});
    m.sizeBytes = 2;  // the listing says 3
    cases.push_back({"sizes that do not add up", m});
  }
  {
    auto m = FileManifest("neg.txt", "");
    m.sizeBytes = -1;
    cases.push_back({"negative size", m});
  }
  {
    // The inner batch is well formed on its own, so the nesting is what gets refused. The second
    // argument of BatchManifest is the joined content of the items, here the single "a".
    auto inner = BatchManifest({FileManifest("a", "a")}, "a");
    cases.push_back({"nested batch", BatchManifest({inner}, "a")});
  }
  {
    auto a = FileManifest("a", "a"), b = FileManifest("b", "b");
    // Names and contents still differ; only the id is shared, and it has to tell the items of a
    // batch apart.
    b.transferId = a.transferId;
    cases.push_back({"duplicate transfer ids", BatchManifest({a, b}, "ab")});
  }
  {
    std::vector<protocol::Manifest> texts;
    // Nine texts of one byte match the nine letters given as the joined content below, so the
    // sizes add up and the number of texts is what is wrong.
    for (int i = 0; i < 9; ++i) texts.push_back(TextManifest("t"));
    cases.push_back({"nine texts", BatchManifest(texts, "ttttttttt")});
  }
  {
    // 64 KiB is 65536 bytes, so this text is one byte over.
    auto t = TextManifest(std::string(65537, 't'));
    cases.push_back({"text over 64 KiB", t});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = h.Control();
    ASSERT_TRUE(p);
    ASSERT_FALSE(h.Hello(*p).empty());
    // Unlike the envelope errors, these cases share one general message that doesn't name the
    // broken rule. The case name in the trace is therefore what identifies a failure.
    ExpectRefused(p->Call("file.offer", protocol::ManifestToJson(tc.m)),
                  {"INVALID_ENVELOPE", "Invalid transfer manifest"});
    p->Close();
  }
  // An offer can become visible in two ways, through the callback that fills Incoming and through
  // the pending list, and neither may have seen one of these manifests.
  EXPECT_TRUE(h.Incoming().empty());
  EXPECT_TRUE(h.rx->PendingOffers().empty());
}

TEST_F(Hostile, StreamFaultsCloseWithTheirReasonAndCommitNothing) {
  // Three full frames of 1 MiB and a rest of 17 bytes, so that the tests cover a short last frame
  // too.
  const std::string content = Pattern(3 * 1024 * 1024 + 17, 7);
  // Slices are cut from a view, so substr copies nothing; content has to outlive the cases that
  // use it.
  const std::string_view cv = content;
  auto bytes = [](std::string_view s) { return AsBytes(s); };
  // run gets a data channel whose handshake has succeeded and sends the faulty stream. code and
  // reason describe the close that must follow; an empty reason is not compared.
  struct Case {
    std::string name;
    protocol::Manifest m;
    std::function<void(TestPeer&)> run;
    int code;
    std::string reason;
  };
  auto fileM = [&] { return FileManifest("big.bin", content); };
  auto wrongRoot = fileM();
  wrongRoot.sha256 = Sha256Hex("something else");
  // A batch whose whole-stream digest is right but whose first item's digest is not.
  auto a = FileManifest("a.bin", "AAAA"), b = FileManifest("b.bin", "BBBB");
  a.sha256 = Sha256Hex("AAAB");
  auto wrongItem = BatchManifest({a, b}, "AAAABBBB");
  // The bytes FF and FE never occur in UTF-8. The manifest is built from the same five bytes that
  // are sent, three for "ok " and two bad ones, so size and digest match and only the encoding is
  // wrong.
  auto badText = TextManifest("ok \xff\xfe");
  auto folder = FolderManifest("dir", {{"x.bin", false, "0123456789"}});
  // Frame takes the kind (1 DATA, 2 ACK, 3 END, 4 END_ACK), the offset, the payload and, in one
  // case, the version. A DATA offset must equal the bytes received so far: after 1000 bytes, 0 is
  // a duplicate and 1001 a gap. "past the total" starts at the right offset, but 0 + 11 exceeds
  // the 10 bytes offered. Send results are dropped because the receiver may close before a later
  // frame is out.
  const std::vector<Case> cases = {
      {"duplicate frame", fileM(),
       [&](TestPeer& d) {
         (void)d.SendBinary(Frame(1, 0, bytes(cv.substr(0, 1000))));
         (void)d.SendBinary(Frame(1, 0, bytes(cv.substr(0, 1000))));
       },
       1008, "out-of-sequence QNFT offset"},
      {"out of order", fileM(),
       [&](TestPeer& d) { (void)d.SendBinary(Frame(1, 1000, bytes(cv.substr(1000, 1000)))); }, 1008,
       "out-of-sequence QNFT offset"},
      {"gap", fileM(),
       [&](TestPeer& d) {
         (void)d.SendBinary(Frame(1, 0, bytes(cv.substr(0, 1000))));
         (void)d.SendBinary(Frame(1, 1001, bytes(cv.substr(1001, 1000))));
       },
       1008, "out-of-sequence QNFT offset"},
      {"past the total", FileManifest("small.bin", "0123456789"),
       [&](TestPeer& d) { (void)d.SendBinary(Frame(1, 0, bytes("0123456789!"))); }, 1008,
       "out-of-sequence QNFT offset"},
      {"END early", fileM(),
       [&](TestPeer& d) {
         (void)d.SendBinary(Frame(1, 0, bytes(cv.substr(0, 1000))));
         (void)d.SendBinary(Frame(3, 1000));
       },
       1008, "incomplete stream before END"},
      {"END claiming the total", fileM(),
       [&](TestPeer& d) {
         (void)d.SendBinary(Frame(1, 0, bytes(cv.substr(0, 1000))));
         (void)d.SendBinary(Frame(3, static_cast<int64_t>(content.size())));
       },
       1008, "incomplete stream before END"},
      {"wrong root digest", wrongRoot,
       [&](TestPeer& d) {
         // The offsets are 0, 1048576, 2097152 and 3145728, and substr shortens the last piece to
         // 17 bytes. The stream itself is in order, so the wrong digest can show only once END
         // arrives.
         for (size_t off = 0; off < content.size(); off += 1 << 20) {
           (void)d.SendBinary(Frame(1, static_cast<int64_t>(off), bytes(cv.substr(off, 1 << 20))));
         }
         (void)d.SendBinary(Frame(3, static_cast<int64_t>(content.size())));
       },
       1008, "root SHA-256 mismatch"},
      {"wrong item digest", wrongItem,
       [&](TestPeer& d) {
         (void)d.SendBinary(Frame(1, 0, bytes("AAAABBBB")));
         (void)d.SendBinary(Frame(3, 8));
       },
       1008, "item SHA-256 mismatch"},
      {"text not UTF-8", badText,
       [&](TestPeer& d) {
         (void)d.SendBinary(Frame(1, 0, bytes("ok \xff\xfe")));
         (void)d.SendBinary(Frame(3, 5));
       },
       1008, "invalid UTF-8 text payload"},
      {"folder wrong root",
       [&] {
         // Works on a copy with nothing but the root digest changed, so the file inside still
         // matches its listing.
         auto m = folder;
         m.sha256 = Sha256Hex("nope");
         return m;
       }(),
       [&](TestPeer& d) {
         (void)d.SendBinary(Frame(1, 0, bytes("0123456789")));
         (void)d.SendBinary(Frame(3, 10));
       },
       1008, "root SHA-256 mismatch"},
      {"text after the handshake", fileM(), [&](TestPeer& d) { (void)d.SendText("{}"); }, 1008,
       "only binary QNFT frames permitted after handshake"},
      {"frame version 2", fileM(),
       [&](TestPeer& d) { (void)d.SendBinary(Frame(1, 0, bytes(cv.substr(0, 10)), 2)); }, 1008,
       "malformed QNFT frame"},
      {"empty DATA", fileM(), [&](TestPeer& d) { (void)d.SendBinary(Frame(1, 0)); }, 1008,
       "malformed QNFT frame"},
      {"DATA over 1 MiB", fileM(),
       [&](TestPeer& d) { (void)d.SendBinary(Frame(1, 0, bytes(cv.substr(0, (1 << 20) + 1)))); }, 1008,
       "malformed QNFT frame"},
      {"ACK from the sender", fileM(), [&](TestPeer& d) { (void)d.SendBinary(Frame(2, 0)); }, 1008,
       "unexpected QNFT frame kind"},
      {"END_ACK from the sender", fileM(), [&](TestPeer& d) { (void)d.SendBinary(Frame(4, 0)); }, 1008,
       "unexpected QNFT frame kind"},
      {"unknown kind", fileM(), [&](TestPeer& d) { (void)d.SendBinary(Frame(9, 0)); }, 1008,
       "malformed QNFT frame"},
      {"message over the read limit", fileM(),
       [&](TestPeer& d) {
         // Refused for its size with 1009, the WebSocket code for a message that is too big. "DATA
         // over 1 MiB" still fits the read limit and is refused as a malformed frame instead.
         const std::string big(1049625, 'x');
         (void)d.SendBinary(bytes(big));
       },
       1009, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = h.Control();
    ASSERT_TRUE(c);
    std::string sid, digest;
    // Prepare returns the file token and fills in sid and digest, which the handshake and the
    // later checks need. The control connection c must stay open, since transfer.status is asked
    // on it after the data channel has closed.
    const auto token = h.Prepare(*c, tc.m, sid, digest);
    auto d = h.OpenData(token, tc.m, digest);
    ASSERT_TRUE(d);
    tc.run(*d);
    ASSERT_TRUE(d->WaitClosed());
    EXPECT_EQ(d->CloseCode(), tc.code);
    if (!tc.reason.empty()) {
      EXPECT_EQ(d->CloseReason(), tc.reason);
    }
    auto rec = h.WaitRecord(sid, [](const auto& r) { return !r.State.Active(); });
    ASSERT_TRUE(rec);
    // The stream faults closed with 1008 end as FAILED; the oversized message closed with 1009
    // leaves the record INTERRUPTED.
    EXPECT_EQ(rec->State, tc.code == 1009 ? "INTERRUPTED" : "FAILED");
    // The transfer cannot be resumed: its session is closed.
    auto st = c->Call("transfer.status", BindingPayload(tc.m.transferId, digest));
    ASSERT_TRUE(st.has_value());
    auto reply = protocol::ParseStatusReply(st->payload);
    ASSERT_TRUE(reply.has_value()) << st->ErrorText();
    EXPECT_EQ(reply->state, "CLOSED");
    EXPECT_TRUE(WaitUntil([&] { return StagingLeftovers(h.receiveDir).empty(); }));
    // Compared within the loop, so that a change is reported under the name of the case that
    // caused it.
    EXPECT_EQ(Snapshot(h.receiveDir), before);
  }

  // After all of that the receiver still takes an honest transfer, byte for byte.
  keepSnapshotCheck = false;
  auto c = h.Control();
  auto m = FileManifest("honest.bin", content);
  std::string sid, digest;
  auto d = h.OpenData(h.Prepare(*c, m, sid, digest), m, digest);
  int64_t acked = 0;
  for (size_t off = 0; off < content.size(); off += 1 << 20) {
    ASSERT_TRUE(d->SendBinary(Frame(1, static_cast<int64_t>(off), bytes(cv.substr(off, 1 << 20)))));
    const auto sent = static_cast<int64_t>(std::min(content.size(), off + (1 << 20)));
    // Keeps less than 2 MiB unacknowledged. After the first frame 1 MiB is open and nothing is
    // read; after the second the loop reads until some of it is acknowledged; after the last it
    // reads until acked reaches 3145745, the full size. An ACK's offset is taken as the number of
    // bytes received so far.
    while (sent - acked >= (2 << 20) || (sent == static_cast<int64_t>(content.size()) && acked < sent)) {
      auto msg = d->Read();
      ASSERT_TRUE(msg.has_value()) << d->CloseReason();
      acked = protocol::DecodeFrame(msg->data)->offset;
    }
  }
  ASSERT_TRUE(d->SendBinary(Frame(3, static_cast<int64_t>(content.size()))));
  // The loop above has read the ACKs up to the last byte, so the next message has to be the
  // END_ACK.
  auto endAck = d->Read();
  ASSERT_TRUE(endAck.has_value()) << d->CloseReason();
  EXPECT_EQ(protocol::DecodeFrame(endAck->data)->kind, protocol::FrameKind::EndAck);
  // Read without waiting: the file must be complete under its final name before END_ACK is sent.
  EXPECT_EQ(ReadFile(h.receiveDir / "honest.bin"), content);
  auto after = Snapshot(h.receiveDir);
  // Taking out the one expected file lets the rest be compared with the old snapshot, which shows
  // that the earlier content is untouched.
  after.erase("honest.bin");
  EXPECT_EQ(after, before);
}

TEST_F(Hostile, FileTokensAreOneTimeBoundAndShortLived) {
  auto c = h.Control();
  auto m = FileManifest("t.bin", "token test");
  std::string sid, digest;
  const auto token = h.Prepare(*c, m, sid, digest);

  // A second prepared transfer supplies a token that is genuine but bound to a different id and
  // digest.
  auto c2 = h.Control();
  auto m2 = FileManifest("u.bin", "other transfer");
  std::string sid2, digest2;
  const auto token2 = h.Prepare(*c2, m2, sid2, digest2);

  struct Case {
    std::string name;
    std::string text;
  };
  // Each handshake names the real transfer and digest, so only the token is wrong. The forged and
  // the upper-case token must not use up the real one, which is redeemed further down.
  const std::vector<Case> forged = {
      {"forged token", FileHandshakeText(NewToken().value(), m.transferId, digest)},
      {"upper-case token", FileHandshakeText(Upper(token), m.transferId, digest)},
      {"token of another transfer", FileHandshakeText(token2, m.transferId, digest)},
  };
  for (const auto& tc : forged) {
    SCOPED_TRACE(tc.name);
    auto d = h.Data();
    ASSERT_TRUE(d->SendText(tc.text));
    ASSERT_TRUE(d->WaitClosed());
    EXPECT_EQ(d->CloseCode(), 1008);
    EXPECT_EQ(d->CloseReason(), "file grant denied");
  }
  // token2 was spent by its misuse above: a token is spent by its first presentation.
  {
    auto d = h.Data();
    ASSERT_TRUE(d->SendText(FileHandshakeText(token2, m2.transferId, digest2)));
    ASSERT_TRUE(d->WaitClosed());
    EXPECT_EQ(d->CloseReason(), "file grant denied");
  }
  // The honest token works once; a replay of it is refused while the first channel is open.
  auto first = h.OpenData(token, m, digest);
  ASSERT_TRUE(first && !first->Closed());
  {
    auto d = h.Data();
    ASSERT_TRUE(d->SendText(FileHandshakeText(token, m.transferId, digest)));
    ASSERT_TRUE(d->WaitClosed());
    EXPECT_EQ(d->CloseReason(), "file grant denied");
  }
  // A fresh start after the channel was claimed is refused.
  auto again = c->Call("transfer.start", BindingPayload(m.transferId, digest));
  ExpectRefused(again, {"PERMISSION_DENIED", "data channel already claimed"});

  // A token presented after its 30 seconds is refused.
  auto c3 = h.Control();
  auto m3 = FileManifest("late.bin", "late");
  std::string sid3, digest3;
  const auto token3 = h.Prepare(*c3, m3, sid3, digest3);
  // The receiver runs on the manual clock, so 31 seconds pass at once and token3 is one second too
  // old without a real wait.
  h.clock.Advance(31s);
  auto late = h.Data();
  ASSERT_TRUE(late->SendText(FileHandshakeText(token3, m3.transferId, digest3)));
  ASSERT_TRUE(late->WaitClosed());
  EXPECT_EQ(late->CloseReason(), "file grant denied");
  // No DATA went over this channel, so closing it must leave nothing behind; TearDown checks that.
  first->Close();
}

TEST_F(Hostile, SpentForgedAndExpiredInvitationsAreRefused) {
  const std::string kCode = "UNAUTHORIZED";
  const std::string kMsg = "Invitation is invalid, expired or already used";
  auto token = h.rx->IssueInvitation();
  ASSERT_TRUE(token.has_value()) << token.error().Text();

  // A random token, one that differs in letter case, one that lacks its first character and an
  // empty one get the same refusal, so the answer does not reveal a near miss.
  for (const std::string& bad : {NewToken().value(), Upper(*token), token->substr(1), std::string()}) {
    SCOPED_TRACE(bad);
    auto p = h.Control();
    ExpectRefused(p->Call("device.hello", GuestHello(bad, "Guest")), {kCode, kMsg});
  }
  // The real token survived the look-alikes and admits exactly once.
  {
    auto p = h.Control();
    auto r = p->Call("device.hello", GuestHello(*token, "Guest"));
    ASSERT_TRUE(r.has_value());
    // ok is optional, so this comparison fails for a missing field as well as for false.
    EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  }
  {
    auto p = h.Control();
    ExpectRefused(p->Call("device.hello", GuestHello(*token, "Guest")), {kCode, kMsg});
  }
  auto expiring = h.rx->IssueInvitation();
  ASSERT_TRUE(expiring.has_value());
  // This token was never presented, so its age is the only ground for the refusal.
  h.clock.Advance(121s);
  auto p = h.Control();
  ExpectRefused(p->Call("device.hello", GuestHello(*expiring, "Guest")), {kCode, kMsg});
}

TEST_F(Hostile, ReplayedOrForgedSenderProofsAreNeverTrusted) {
  h.trusted = {SenderIdentity()->CertSHA256Hex};
  // Says hello with the given proof, offers a file and returns whether the offer was approved at
  // once. The hello must succeed in either case: a bad proof does not end the session, it only
  // leaves the sender without trust.
  auto proven = [&](const identity::SenderProof& proof) {
    protocol::Hello hello;
    hello.mode = protocol::kModeTransferOnly;
    hello.name = "Prover";
    hello.senderCert = proof.senderCert;
    hello.senderTs = proof.senderTs;
    hello.senderNonce = proof.senderNonce;
    hello.senderSig = proof.senderSig;
    auto p = h.Control();
    auto r = p->Call("device.hello", protocol::HelloToJson(hello));
    EXPECT_TRUE(r.has_value() && r->ok == std::optional<bool>(true));
    // Random content keeps one round's offer from being the same as another's.
    auto m = FileManifest("proof.txt", "proof " + RandomHex(4));
    auto offer = p->Call("file.offer", protocol::ManifestToJson(m));
    EXPECT_TRUE(offer.has_value());
    auto reply = protocol::ParseOfferReply(offer->payload);
    EXPECT_TRUE(reply.has_value());
    const bool approved = reply && reply->state == "APPROVED";
    p->Close();
    return approved;
  };
  // The clock is not advanced in this test, so the replayed proof is still fresh and can be
  // refused only because it was used before. The good proof therefore has to go first.
  const auto now = h.clock.Now();
  auto good = SenderIdentity()->SignSenderProof(h.Fingerprint(), now);
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(proven(*good)) << "a valid proof from a trusted device is approved at once";
  EXPECT_FALSE(proven(*good)) << "the same proof replayed";

  auto elsewhere = SenderIdentity()->SignSenderProof(OtherIdentity().CertSHA256Hex, now);
  EXPECT_FALSE(proven(*elsewhere)) << "a proof made for another receiver";

  auto flipped = *SenderIdentity()->SignSenderProof(h.Fingerprint(), now);
  // Picks a character that is sure to differ: 'A' becomes 'B' and anything else becomes 'A'.
  // Writing 'A' outright would change nothing if it already stood there.
  flipped.senderSig[10] = flipped.senderSig[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(proven(flipped)) << "a tampered signature";

  auto stale = SenderIdentity()->SignSenderProof(h.Fingerprint(), now - 16min);
  EXPECT_FALSE(proven(*stale)) << "a proof older than 15 minutes";

  auto borrowed = *OtherIdentity().SignSenderProof(h.Fingerprint(), now);
  borrowed.senderCert = good->senderCert;  // someone else's key claiming the trusted certificate
  EXPECT_FALSE(proven(borrowed)) << "a signature by another key";

  // The unproven offers wait for the user, shown without a fingerprint.
  const auto pending = h.Incoming();
  // The five are the replayed, misdirected, tampered, stale and borrowed proofs. The approved
  // offer did not go through the incoming callback.
  EXPECT_EQ(pending.size(), 5u);
  for (const auto& o : pending) EXPECT_TRUE(o.SenderCertSHA256.empty()) << o.SessionID;
}

// A text message must be UTF-8 (RFC 6455): the WebSocket layer fails the connection with 1007
// before any decoding, whether the bad bytes sit in a sender name or in an offered file name.
TEST_F(Hostile, NonUtf8TextMessagesEndTheControlConnection) {
  // Written out by hand so that the bytes FF FE go onto the wire unchanged inside an otherwise
  // valid hello.
  const std::string badName = std::string(R"({"v":1,"id":"1","type":"device.hello","ts":1,"payload":)"
                                          R"({"mode":"transfer-only-v1","name":"bad)") +
                              "\xff\xfe" + R"("}})";
  auto offer = Req("file.offer", protocol::ManifestToJson(FileManifest("PLACEHOLDER", "x")));
  // Swaps the 11 characters of PLACEHOLDER for the bad name after encoding. C0 AF is an overlong
  // form of "/", which UTF-8 forbids; a lenient decoder could turn it into a path separator.
  offer.replace(offer.find("PLACEHOLDER"), 11, "bad\xc0\xaf.txt");
  // The offer case says hello first, so that the session state would not be a reason to refuse it.
  for (const auto& [text, helloFirst] : {std::pair{badName, false}, std::pair{offer, true}}) {
    SCOPED_TRACE(helloFirst ? "offer" : "hello");
    auto p = h.Control();
    if (helloFirst) {
      ASSERT_FALSE(h.Hello(*p).empty());
    }
    ASSERT_TRUE(p->SendText(text));
    ASSERT_TRUE(p->WaitClosed());
    EXPECT_EQ(p->CloseCode(), 1007);
  }
  EXPECT_TRUE(h.Incoming().empty());
  EXPECT_TRUE(h.rx->PendingOffers().empty());
}

TEST_F(Hostile, OversizedMessagesOnBothChannels) {
  {
    auto p = h.Control();
    // One byte over 1 MiB, which the control channel closes with 1009 without sending a reply
    // envelope first.
    ASSERT_TRUE(p->SendText(std::string((1 << 20) + 1, ' ')));
    ASSERT_TRUE(p->WaitClosed());
    EXPECT_EQ(p->CloseCode(), 1009);
  }
  {
    auto p = h.Control();
    const std::string junk = "binary junk";
    ASSERT_TRUE(p->SendBinary(AsBytes(junk)));
    // A small binary message is answered before the close: first an error envelope, whose id is
    // empty because there is no request to refer to, then close code 1003 for unsupported data.
    auto reply = p->Read();
    ASSERT_TRUE(reply.has_value());
    auto env = protocol::Decode(reply->data);
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->id, "");
    ASSERT_TRUE(env->error.has_value());
    EXPECT_EQ(env->error->code, "INVALID_ENVELOPE");
    EXPECT_EQ(env->error->message, "binary frames are not allowed on /ws");
    ASSERT_TRUE(p->WaitClosed());
    EXPECT_EQ(p->CloseCode(), 1003);
    EXPECT_EQ(p->CloseReason(), "binary not allowed on /ws");
  }
  {
    auto d = h.Data();
    // One byte over 64 KiB. The data channel has to accept DATA frames of up to 1 MiB, so this is
    // not stopped by the read limit with 1009 but refused as a handshake with 1008.
    ASSERT_TRUE(d->SendText(std::string(65537, '{')));
    ASSERT_TRUE(d->WaitClosed());
    EXPECT_EQ(d->CloseCode(), 1008);
    EXPECT_EQ(d->CloseReason(), "invalid file handshake");
  }
}

}  // namespace
}  // namespace quornale::reliability
