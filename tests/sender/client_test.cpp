// The send client against a scripted receiver: the checks of every reply, the hello it writes, the
// data phase's offsets and acknowledgements, and cancellation while a control call is pending.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "common/sha256.hpp"
#include "identity/tls.hpp"
#include "sender/fake_receiver.hpp"
#include "sender/sender.hpp"
#include "sender/temp_dir.hpp"
#include "sender/wsclient.hpp"
#include "storage/history.hpp"

namespace quornale::sender {
namespace {

using namespace std::chrono_literals;
using testing::FakeReceiver;
using testing::FakeScript;
using testing::Pattern;
using testing::TempDir;

// Gives each test its own receiver identity, history store, cancel handle and directory. A test
// edits a FakeScript, builds a FakeReceiver from it and receiverId, sends to it, then compares the
// returned Status, the requests the fake saw and the history record.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    receiverId = *identity::LoadOrCreateTLSIdentity("");
    history = storage::OpenHistoryStore("");
    // Several tests step through more than one status reply; a short interval keeps them quick.
    opts.pollInterval = 20ms;
  }

  // The expected certificate hash comes from receiverId, the identity the fakes are built with, so
  // the fake must be constructed from that same member for the pin to match.
  TargetEndpoint Target(const FakeReceiver& fake, std::string host = "127.0.0.1") {
    TargetEndpoint t;
    t.PeerName = "Fake";
    t.Host = std::move(host);
    t.Port = fake.Port();
    t.CertSHA256 = receiverId.CertSHA256Hex;
    t.SupportsBatch = true;
    return t;
  }

  // Sends under the shared active handle and history. Tests that need a progress callback, another
  // handle or no history call SendItems themselves.
  Status Send(FakeReceiver& fake, const std::vector<DraftItem>& items,
              std::optional<TargetEndpoint> target = std::nullopt) {
    return SendItems(Context::Background(), &active, "Tester", items, history.get(),
                     target ? *target : Target(fake), nullptr, opts);
  }

  // Preparation reads the file, so it is written first; the item still refers to the path when the
  // send starts.
  DraftItem File(const std::string& name, const std::string& content) {
    return *PrepareDraftItem(dir.Write(name, content));
  }

  // Empty unless there is exactly one record, so a test that asserts on the result catches a
  // duplicate as well as a missing one.
  std::optional<storage::HistoryRecord> Record() {
    auto list = history->List();
    if (list.size() != 1) return std::nullopt;
    return list[0];
  }

  identity::TLSIdentity receiverId;
  std::shared_ptr<storage::HistoryStore> history;
  SendOptions opts;
  ActiveSend active;
  TempDir dir{"client"};
};

// The colons inside an IPv6 address would run into the one before the port, hence the brackets.
// IPv4 addresses and host names have no colon and stay as they are.
TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(detail::JoinHostPort("fe80::1", 5000), "[fe80::1]:5000");
  EXPECT_EQ(detail::JoinHostPort("192.168.1.4", 53317), "192.168.1.4:53317");
  EXPECT_EQ(detail::JoinHostPort("host.local", 1), "host.local:1");
}

// 0 and 1001 items sit just outside the allowed range of 1 to 1000. The empty request list and
// history at the end show that all three refusals came before the receiver or the store was
// touched.
TEST_F(Client, QueueChecksComeBeforeAnyConnection) {
  FakeScript script;
  FakeReceiver fake(receiverId, script);
  EXPECT_EQ(Send(fake, {}).error().Text(), "select between 1 and 1000 items to send");
  std::vector<DraftItem> many(1001, *PrepareTextDraftItem("x"));
  EXPECT_EQ(Send(fake, many).error().Text(), "select between 1 and 1000 items to send");
  // Two items are well within the count limit, so the cleared batch flag is the only reason left
  // to refuse.
  auto single = Target(fake);
  single.SupportsBatch = false;
  EXPECT_EQ(Send(fake, {*PrepareTextDraftItem("a"), *PrepareTextDraftItem("b")}, single).error().Text(),
            "selected device only supports single-item transfers");
  EXPECT_TRUE(fake.Requests().empty());
  EXPECT_TRUE(history->List().empty());
}

// Makes three sends, each to a fake of its own, so that request 0 of each fake is the hello of
// that send.
TEST_F(Client, HelloPayloads) {
  FakeScript script;
  FakeReceiver fake(receiverId, script);
  // Transfer-only without identity: the name is sent even when empty, no proof keys.
  ASSERT_TRUE(
      SendItems(nullptr, nullptr, "", {*PrepareTextDraftItem("x")}, nullptr, Target(fake), nullptr, opts));
  auto hello = ParseJson(fake.Requests().at(0).payload);
  ASSERT_TRUE(hello);
  EXPECT_EQ((*hello)["mode"], "transfer-only-v1");
  EXPECT_EQ((*hello)["name"], "");
  EXPECT_EQ((*hello)["resume"], true);
  // The absence of the keys is checked, not just empty values: a hello without an identity must
  // not carry part of a proof.
  for (const char* key : {"senderCert", "senderTs", "senderNonce", "senderSig", "invitation"}) {
    EXPECT_FALSE(hello->contains(key)) << key;
  }

  // Guest mode with identity: invitation, no blank name, and a proof the receiver can verify.
  FakeReceiver guestFake(receiverId, script);
  auto target = Target(guestFake);
  // Setting an invitation is what turns the mode from transfer-only-v1 into guest-v1.
  target.Invitation = std::string(64, 'a');
  // A second identity, separate from receiverId, so the fingerprint compared below can only be the
  // sender's.
  auto sender = identity::LoadOrCreateTLSIdentity("");
  target.SenderIdentity = std::make_shared<identity::TLSIdentity>(*sender);
  ASSERT_TRUE(
      SendItems(nullptr, nullptr, "   ", {*PrepareTextDraftItem("x")}, nullptr, target, nullptr, opts));
  auto guest = ParseJson(guestFake.Requests().at(0).payload);
  ASSERT_TRUE(guest);
  EXPECT_EQ((*guest)["mode"], "guest-v1");
  EXPECT_EQ((*guest)["invitation"], target.Invitation);
  EXPECT_FALSE(guest->contains("name"));
  identity::SenderProof proof{(*guest)["senderCert"], (*guest)["senderTs"], (*guest)["senderNonce"],
                              (*guest)["senderSig"]};
  // The proof is checked against the receiver's fingerprint, and its own timestamp serves as the
  // current time, so a slow run cannot make it look stale.
  auto fp = identity::VerifySenderProof(receiverId.CertSHA256Hex, proof, FromMillis(proof.senderTs), nullptr);
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, sender->CertSHA256Hex);

  // Unicode white space is blank too: no guest name, and the endpoint labels the record.
  FakeReceiver spaceFake(receiverId, script);
  auto spaced = Target(spaceFake);
  spaced.Invitation = std::string(64, 'b');
  // An ideographic space and a no-break space. Both take several bytes in UTF-8, so trimming only
  // ASCII white space would leave them in place as a name.
  spaced.PeerName = "\u3000\u00a0";
  ASSERT_TRUE(SendItems(nullptr, nullptr, "\u3000", {*PrepareTextDraftItem("x")}, history.get(), spaced,
                        nullptr, opts));
  auto blank = ParseJson(spaceFake.Requests().at(0).payload);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->contains("name"));
  // The two sends above passed no history, so this record can only come from the third.
  ASSERT_TRUE(Record().has_value());
  // With a blank peer name the record falls back to host and port.
  EXPECT_EQ(Record()->PeerName, "127.0.0.1:" + std::to_string(spaceFake.Port()));
}

TEST_F(Client, ReplyChecksAndTheirRecords) {
  // One scripted deviation and what it must lead to. error is what the caller gets, recordMessage
  // what history keeps, and the two may differ: an odd state is quoted and escaped in the error
  // but stored raw. The three cases refused over the hello reply leave no record; each case from
  // the status read onwards leaves one.
  struct Case {
    std::string name;
    std::function<void(FakeScript&)> script;
    std::vector<DraftItem> items;
    std::string error;
    std::string recordState;  // empty: no record
    std::string recordMessage;
  };
  // Five bytes long, which sets the bounds for the offset cases: 5 would be the end, so a grant of
  // 6 is one past it.
  auto text = *PrepareTextDraftItem("hello");
  dir.Mkdir("folder");
  auto folder = *PrepareDraftItem(dir.join("folder"));
  std::vector<Case> cases = {
      {"hello refused",
       [](FakeScript& s) {
         // The code and the message reach the user joined as "CODE: message".
         s.helloError =
             protocol::RPCError{"RATE_LIMITED", "Temporary request limit reached; try again later", ""};
       },
       {text},
       "RATE_LIMITED: Temporary request limit reached; try again later",
       "",
       ""},
      {"no scope",
       [](FakeScript& s) { s.helloScope.reset(); },
       {text},
       "receiver returned unexpected transfer scope",
       "",
       ""},
      {"no folders",
       [](FakeScript& s) { s.helloFolders = false; },
       {folder},
       "receiving device does not support folder transfers",
       "",
       ""},
      {"status digest",
       [](FakeScript& s) { s.statusWrongDigest = true; },
       {text},
       "invalid receiver status response",
       "FAILED",
       "Invalid receiver status"},
      {"completed while waiting",
       [](FakeScript& s) {
         // The first state lets the client go on waiting. COMPLETED is then impossible, because no
         // data has been sent yet.
         s.statusStates = {"AWAITING_APPROVAL", "COMPLETED"};
       },
       {text},
       "unexpected receiver state \"COMPLETED\"",
       "FAILED",
       "Unexpected state COMPLETED"},
      {"odd state quoted",
       [](FakeScript& s) { s.statusStates = {"ODD\x01\xc2\xa0"}; },
       {text},
       "unexpected receiver state \"ODD\\x01\\u00a0\"",
       "FAILED",
       "Unexpected state ODD\x01\xc2\xa0"},
      {"declined",
       [](FakeScript& s) { s.statusStates = {"DECLINED"}; },
       {text},
       "declined by receiver",
       "REJECTED",
       "Declined by receiver"},
      {"rejected",
       [](FakeScript& s) { s.statusStates = {"REJECTED"}; },
       {text},
       "declined by receiver",
       "REJECTED",
       "Declined by receiver"},
      {"expired",
       [](FakeScript& s) {
         // Expiry counts as INTERRUPTED, unlike a refusal (REJECTED) or a broken reply (FAILED).
         s.statusStates = {"AWAITING_APPROVAL", "EXPIRED"};
       },
       {text},
       "offer expired on receiver",
       "INTERRUPTED",
       "Offer expired"},
      {"cancelled there",
       [](FakeScript& s) { s.statusStates = {"CANCELLED"}; },
       {text},
       "transfer cancelled",
       "CANCELLED",
       "Cancelled"},
      {"grant past the end",
       [](FakeScript& s) { s.editGrant = [](protocol::Grant& g) { g.acceptedOffset = 6; }; },
       {text},
       "invalid file grant from receiver",
       "FAILED",
       "Invalid file grant"},
      {"grant negative",
       [](FakeScript& s) { s.editGrant = [](protocol::Grant& g) { g.acceptedOffset = -1; }; },
       {text},
       "invalid file grant from receiver",
       "FAILED",
       "Invalid file grant"},
      {"grant other transfer",
       [](FakeScript& s) { s.editGrant = [](protocol::Grant& g) { g.transferId = "x"; }; },
       {text},
       "invalid file grant from receiver",
       "FAILED",
       "Invalid file grant"},
      {"grant mode",
       [](FakeScript& s) { s.editGrant = [](protocol::Grant& g) { g.mode = "transfer-only-v1"; }; },
       {text},
       "invalid file grant from receiver",
       "FAILED",
       "Invalid file grant"},
      {"chunk size",
       [](FakeScript& s) {
         // A plausible size, but not the one the client expects, so it must give up instead of
         // adapting.
         s.editHandshakeReply = [](protocol::FileHandshakeReply& r) { r.chunkSize = 65536; };
       },
       {text},
       "receiving device refused file channel",
       "FAILED",
       "Receiver rejected /file channel"},
      {"not ok",
       [](FakeScript& s) { s.editHandshakeReply = [](protocol::FileHandshakeReply& r) { r.ok = false; }; },
       {text},
       "receiving device refused file channel",
       "FAILED",
       "Receiver rejected /file channel"},
      {"offset differs from grant",
       [](FakeScript& s) {
         // Offset 1 lies inside the five-byte text, so it is refused for disagreeing with the
         // grant, not for being out of range.
         s.editHandshakeReply = [](protocol::FileHandshakeReply& r) { r.acceptedOffset = 1; };
       },
       {text},
       "receiving device refused file channel",
       "FAILED",
       "Receiver rejected /file channel"},
      {"text ack",
       [](FakeScript& s) { s.ackMode = FakeScript::AckMode::TextAck; },
       {text},
       "expected binary ACK frame",
       "INTERRUPTED",
       "expected binary ACK frame"},
      {"wrong END_ACK",
       [](FakeScript& s) { s.ackMode = FakeScript::AckMode::WrongEndAck; },
       {text},
       "invalid END_ACK from receiver",
       "FAILED",
       "Invalid END_ACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so the record count below belongs to this case alone. The active
    // handle is shared, so each send must also leave it usable for the next.
    history = storage::OpenHistoryStore("");
    FakeScript script;
    c.script(script);
    FakeReceiver fake(receiverId, script);
    Status st = Send(fake, c.items);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the EXPECT checks
    // below let the loop go on.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    auto list = history->List();
    if (c.recordState.empty()) {
      EXPECT_TRUE(list.empty());
    } else {
      // Must stop here on a wrong count, since list[0] is read next.
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0].State, c.recordState);
      EXPECT_EQ(list[0].ErrorMessage, c.recordMessage);
      EXPECT_TRUE(list[0].Outbound);
      EXPECT_EQ(list[0].PeerName, "Fake");
    }
  }
}

// Acknowledged offsets have to grow. Accepting the same one twice would let a stuck receiver look
// like one that makes progress.
TEST_F(Client, RepeatedAckOffsetIsRefused) {
  FakeScript script;
  script.ackMode = FakeScript::AckMode::RepeatFirstAck;
  FakeReceiver fake(receiverId, script);
  // 5 MiB is more than the first acknowledgement covers, so the client still waits for another
  // when the repeat arrives.
  Status st = Send(fake, {File("five.bin", Pattern(5 << 20))});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid ACK offset");
  auto r = Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "INTERRUPTED");
  EXPECT_EQ(r->ErrorMessage, "invalid ACK offset");
  // The first acknowledgement, 2 MiB or 2097152 bytes, still counts; the refused repeat adds
  // nothing.
  EXPECT_EQ(r->ConfirmedBytes, 2 << 20);
}

// The reason given by the receiver must win over the generic complaint about a missing END_ACK,
// both in the returned error and in the record.
TEST_F(Client, AFailureTheReceiverStatesAtEndIsWhatTheUserHears) {
  FakeScript script;
  script.ackMode = FakeScript::AckMode::FailAtEnd;
  FakeReceiver fake(receiverId, script);
  Status st = Send(fake, {File("a.txt", "abc")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "receiver closed the connection: disk write error");
  auto r = Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "INTERRUPTED");
  EXPECT_EQ(r->ErrorMessage, "receiver closed the connection: disk write error");
}

TEST_F(Client, MissingEndAckTimesOut) {
  FakeScript script;
  script.ackMode = FakeScript::AckMode::NoEndAck;
  FakeReceiver fake(receiverId, script);
  // Bounds the wait that this test runs into on purpose, so it costs a fraction of a second.
  opts.endAckTimeout = 300ms;
  Status st = Send(fake, {File("a.txt", "abc")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "receiving device did not confirm saving (missing END_ACK)");
  // Shows that the client did finish its side, so the timeout was spent waiting for the
  // confirmation.
  EXPECT_TRUE(fake.GotEnd());
  auto r = Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "INTERRUPTED");
  EXPECT_EQ(r->ErrorMessage, "Did not receive END_ACK");
  // All 3 bytes were acknowledged, yet the state is INTERRUPTED: received bytes do not count as
  // saved without END_ACK.
  EXPECT_EQ(r->ConfirmedBytes, 3);
}

TEST_F(Client, ResumesAtTheAcceptedOffset) {
  FakeScript script;
  // The grant and the handshake reply have to name the same offset, or the client refuses the file
  // channel.
  script.editGrant = [](protocol::Grant& g) { g.acceptedOffset = 4; };
  script.editHandshakeReply = [](protocol::FileHandshakeReply& r) { r.acceptedOffset = 4; };
  FakeReceiver fake(receiverId, script);
  auto first = File("three", "abc");
  // Offsets run over all items in a row: "abc" covers 0 to 2 and "defgh" 3 to 7. Offset 4 is
  // therefore the second byte of this file, and "efgh" remains.
  auto second = File("five", "defgh");
  // The first item lies wholly before the offset, so it is never opened again: removing it once
  // the offer is out (preparation has read it) does not matter.
  std::string three = dir / "three";
  // The waiting phase is reported after preparation and before any data is sent, which makes it
  // the moment to remove the file.
  ProgressFn removeFirst = [&](SendPhase phase, int64_t, int64_t, int64_t) {
    if (phase == kPhaseWaiting) std::filesystem::remove(three);
  };
  Status st =
      SendItems(nullptr, &active, "Tester", {first, second}, history.get(), Target(fake), removeFirst, opts);
  ASSERT_TRUE(st) << st.error().Text();
  auto frames = fake.Frames();
  ASSERT_EQ(frames.size(), 1u);
  // The frame carries the offset within the whole transfer (4), not the position within the second
  // file (1).
  EXPECT_EQ(frames[0].offset, 4);
  EXPECT_EQ(frames[0].payload, "efgh");
  EXPECT_EQ(fake.Handshake()->fileToken.size(), 64u);
}

// An offset equal to the total size, here 3 of 3, is valid and means nothing is left. The client
// must still send the end and get it confirmed before the record becomes COMPLETED.
TEST_F(Client, AcceptedOffsetAtTheEndSendsOnlyEnd) {
  FakeScript script;
  script.editGrant = [](protocol::Grant& g) { g.acceptedOffset = 3; };
  script.editHandshakeReply = [](protocol::FileHandshakeReply& r) { r.acceptedOffset = 3; };
  FakeReceiver fake(receiverId, script);
  Status st = Send(fake, {File("a.txt", "abc")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(fake.Frames().empty());
  EXPECT_TRUE(fake.GotEnd());
  EXPECT_EQ(Record()->State, "COMPLETED");
}

// Cancel has to get its notice out while the send task is stuck in another call on the control
// connection. The test fixes the order by waiting for the status request, then cancelling, then
// waiting for the cancel request.
TEST_F(Client, CancelWritesNoticeWhileStatusCallIsPending) {
  FakeScript script;
  script.holdStatus = true;  // the send task sits in its status read
  FakeReceiver fake(receiverId, script);
  // The notice waits a long moment after it is written: a Cancel that did that work itself would
  // take all of it, one that hands it to a task of its own returns far sooner.
  CancelOptions slowNotice;
  slowNotice.noticeWait = 3s;
  ActiveSend slowActive(slowNotice);
  const auto item = File("a.txt", "abc");
  // SendItems blocks until the transfer ends, so it gets a thread of its own. If an assertion
  // leaves the test early, the destructor of f waits for that thread, so the locals captured by
  // reference outlive it.
  auto f = std::async(std::launch::async, [&] {
    return SendItems(Context::Background(), &slowActive, "Tester", {item}, history.get(), Target(fake),
                     nullptr, opts);
  });
  // Once this request is seen the offer is out and its reply is withheld, so the cancel below
  // surely meets a pending call.
  ASSERT_TRUE(fake.WaitRequest(protocol::kTypeStatus, 10s));
  auto start = std::chrono::steady_clock::now();
  slowActive.Cancel();
  // The limit is 1.5 s, half the notice wait: ample for a slow machine, yet too short for a Cancel
  // that waits itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, slowNotice.noticeWait / 2);  // returns at once
  ASSERT_TRUE(fake.WaitRequest(protocol::kTypeCancel, 10s));
  // Joins the send before history is read, so the record is in its final state.
  Status st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "transfer cancelled");
  auto r = Record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "CANCELLED");
  // The notice carried the binding object of the offer.
  for (const auto& req : fake.Requests()) {
    if (req.type != protocol::kTypeCancel) continue;
    auto b = protocol::ParseBinding(req.payload);
    // The record's session id is the transfer id, which ties the notice to the offer that was
    // made.
    EXPECT_EQ(b.transferId, r->SessionID);
    EXPECT_EQ(b.manifestSha256.size(), 64u);
  }
  slowActive.Cancel();  // a second call has no effect
}

// Runs a whole transfer to ::1, so the bracketed form is used for real connections and not only
// compared as a string.
TEST_F(Client, IPv6LoopbackInBrackets) {
  FakeScript script;
  std::unique_ptr<FakeReceiver> fake;
  // Building the fake throws where ::1 is unavailable; that says nothing about the client, so the
  // test is skipped instead of failing.
  try {
    fake = std::make_unique<FakeReceiver>(receiverId, script, "::1");
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  Status st = Send(*fake, {File("v6.txt", "six")}, Target(*fake, "::1"));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Record()->PeerName, "Fake");
}

TEST_F(Client, ConnectFailureIsWrapped) {
  FakeScript script;
  uint16_t port;
  {
    // Lives just long enough to learn a port number. After the block nothing listens there, so the
    // connection attempt is turned down.
    FakeReceiver gone(receiverId, script);
    port = gone.Port();
  }
  // Filled in by hand because Target() needs a fake that still exists.
  TargetEndpoint t;
  t.Host = "127.0.0.1";
  t.Port = port;
  t.CertSHA256 = receiverId.CertSHA256Hex;
  Status st = SendItems(nullptr, nullptr, "x", {*PrepareTextDraftItem("x")}, history.get(), t, nullptr, opts);
  ASSERT_FALSE(st);
  // Only the prefix is compared, as the rest is the underlying network error, whose wording can
  // differ between systems.
  EXPECT_TRUE(st.error().Text().starts_with("could not connect to receiver: ")) << st.error().Text();
  // No offer was made, so there is no transfer to record, although a history was passed in.
  EXPECT_TRUE(history->List().empty());
}

}  // namespace
}  // namespace quornale::sender
