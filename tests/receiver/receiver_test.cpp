// The control channel over real TLS WebSockets on 127.0.0.1: admission, offers, approval, grants
// and every refusal with its exact code and message.
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "receiver_fixture.hpp"
#include "support/wait.hpp"

namespace quornale::receiver {
namespace {

using Json = nlohmann::json;

using Refusal = testing::RpcRefusal;
using testing::ExpectRefused;

// Sends raw text and reads the reply envelope.
Result<protocol::Envelope> Raw(TestPeer& peer, const std::string& text) {
  // The text goes out unchanged, so a case can send something that is no envelope at all. A failed
  // send, a failed read and a reply that does not decode all come back as the error.
  if (auto st = peer.SendText(text); !st) return Fail(st.error());
  auto m = peer.Read();
  if (!m) return Fail(m.error());
  return protocol::Decode(m->data);
}

// Walks one session from hello to a granted start. The manifest digest from the offer reply ties
// the steps together: status, approval and start all name it, and a different digest is refused
// even after approval.
TEST_F(ReceiverTest, HelloOfferApproveStartHappyPath) {
  StartReceiver();
  auto c = Control();
  auto hello = c->Call("device.hello", testing::TransferOnlyHello("  Alice's Mac "));
  ASSERT_TRUE(hello.has_value());
  ASSERT_EQ(hello->ok, std::optional<bool>(true));
  auto reply = protocol::ParseHelloReply(hello->payload);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->mode, "transfer-only-v1");
  EXPECT_EQ(reply->scope, "TRANSFER_ONLY");
  EXPECT_TRUE(reply->folders);
  EXPECT_TRUE(protocol::IsCanonicalUUID(reply->sessionId));

  auto m = FileManifest("hello.txt", "hello world");
  auto offer = c->Call("file.offer", protocol::ManifestToJson(m));
  ASSERT_TRUE(offer.has_value());
  auto offerReply = protocol::ParseOfferReply(offer->payload);
  ASSERT_TRUE(offerReply.has_value());
  // Both sides work out the digest on their own, so equality shows that the manifest survived the
  // trip through JSON unchanged.
  EXPECT_EQ(offerReply->manifestSha256, *m.Digest());
  EXPECT_EQ(offerReply->state, "AWAITING_APPROVAL");
  const std::string digest = offerReply->manifestSha256;

  // The same offer again: same digest, no second notification.
  EXPECT_EQ(Offer(*c, m), digest);
  // Offering twice must not ask the user twice, so the callback has recorded one entry although
  // two offers were answered.
  auto incoming = Incoming();
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].SessionID, reply->sessionId);
  // The notification carries the name as the sender wrote it, spaces included, while the history
  // record and the active session below carry the trimmed form.
  EXPECT_EQ(incoming[0].SenderName, "  Alice's Mac ");
  EXPECT_EQ(incoming[0].ManifestSHA256, digest);
  EXPECT_TRUE(incoming[0].Conflicts.empty());
  EXPECT_TRUE(incoming[0].CanReplaceAll);
  EXPECT_EQ(rx_->PendingOffers().size(), 1u);
  auto rec = HistoryOf(reply->sessionId);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "WAITING");
  EXPECT_EQ(rec->PeerName, "Alice's Mac");

  const auto binding = testing::BindingPayload(m.transferId, digest);
  // Before approval, start is refused with the same code and text as a status request with a wrong
  // digest, so this reply alone does not tell the sender which of the two happened.
  ExpectRefused(c->Call("transfer.start", binding),
                {"PERMISSION_DENIED", "Temporary transfer permission denied"}, "start early");
  auto status = c->Call("transfer.status", binding);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "AWAITING_APPROVAL");

  ASSERT_TRUE(rx_->Approve(reply->sessionId, digest, ConflictDecision::KeepBoth).has_value());
  // The first approval moved the session on, so the second finds it but in the wrong state. An
  // unknown session id gives the other message, which keeps the two cases apart for the caller.
  auto again = rx_->Approve(reply->sessionId, digest, ConflictDecision::KeepBoth);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "PERMISSION_DENIED: Offer state changed");
  EXPECT_EQ(rx_->Approve("no-such-session", digest, ConflictDecision::KeepBoth).error().Text(),
            "PERMISSION_DENIED: Offer expired or unavailable");
  // Approval alone moves the transfer from the pending list to the active one and its record from
  // WAITING to RUNNING; no data channel has been opened yet.
  EXPECT_EQ(HistoryOf(reply->sessionId)->State, "RUNNING");
  EXPECT_TRUE(rx_->PendingOffers().empty());
  ASSERT_EQ(rx_->ActiveReceiveSessions().size(), 1u);
  EXPECT_EQ(rx_->ActiveReceiveSessions()[0].SenderName, "Alice's Mac");

  status = c->Call("transfer.status", binding);
  EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "APPROVED");
  EXPECT_EQ(Start(*c, m, digest).size(), 64u);
  // A status with another digest is refused whatever the state.
  ExpectRefused(c->Call("transfer.status", testing::BindingPayload(m.transferId, std::string(64, 'a'))),
                {"PERMISSION_DENIED", "Temporary transfer permission denied"}, "wrong digest");
}

// Sends both tables over one connection, the first before admission and the second after it. The
// order matters: a hello accepted in the first table would change the refusals expected from the
// rows behind it.
TEST_F(ReceiverTest, EveryBadControlInputIsAnsweredAndTheConnectionStays) {
  StartReceiver();
  auto c = Control();
  struct Case {
    std::string text;
    Refusal want;
    std::string wantId;
  };
  const std::vector<Case> before = {
      {"not json", {"INVALID_ENVELOPE", "malformed envelope"}, ""},
      {"[1,2]", {"INVALID_ENVELOPE", "malformed envelope"}, ""},
      {R"({"id":"a","type":"x"})", {"INVALID_ENVELOPE", "malformed envelope"}, ""},
      {R"({"v":1,"type":"x"})", {"INVALID_ENVELOPE", "malformed envelope"}, ""},
      {R"({"v":1,"id":"a"})", {"INVALID_ENVELOPE", "malformed envelope"}, ""},
      {R"({"v":"1","id":"a","type":"x"})", {"INVALID_ENVELOPE", "malformed envelope"}, ""},
      {R"({"v":2,"id":"a","type":"device.hello"})",
       {"UNSUPPORTED_VERSION", "unsupported protocol version"},
       "a"},
      {R"({"v":1,"id":"b","type":"response"})",
       {"INVALID_ENVELOPE", "client must not send type=response"},
       "b"},
      {R"({"v":1,"id":"c","type":"bogus.type"})", {"UNSUPPORTED_MESSAGE_TYPE", "unknown message type"}, "c"},
      {R"({"v":1,"id":"d","type":"file.offer"})", {"UNAUTHORIZED", "device.hello required"}, "d"},
      {R"({"v":1,"id":"e","type":"transfer.status"})", {"UNAUTHORIZED", "device.hello required"}, "e"},
      {R"({"v":1,"id":"f","type":"transfer.start"})", {"UNAUTHORIZED", "device.hello required"}, "f"},
      {R"({"v":1,"id":"g","type":"transfer.cancel"})", {"UNAUTHORIZED", "device.hello required"}, "g"},
      {R"({"v":1,"id":"h","type":"device.hello"})",
       {"INVALID_ENVELOPE", "invalid device.hello payload"},
       "h"},
      {R"({"v":1,"id":"i","type":"device.hello","payload":[1]})",
       {"INVALID_ENVELOPE", "invalid device.hello payload"},
       "i"},
      {R"({"v":1,"id":"j","type":"device.hello","payload":{"mode":"admin-v1","name":"x"}})",
       {"PERMISSION_DENIED", "unsupported hello mode"},
       "j"},
      {R"({"v":1,"id":"k","type":"device.hello","payload":{"mode":"transfer-only-v1","name":"   "}})",
       {"INVALID_ENVELOPE", "Invalid sender name"},
       "k"},
      {R"({"v":1,"id":"l","type":"device.hello","payload":{"mode":"transfer-only-v1","name":")" +
           std::string(129, 'n') + R"("}})",
       {"INVALID_ENVELOPE", "Invalid sender name"},
       "l"},
      {R"({"v":1,"id":"m","type":"device.hello","payload":{"mode":"transfer-only-v1","name":"a\u0007b"}})",
       {"INVALID_ENVELOPE", "Invalid sender name"},
       "m"},
      {R"({"v":1,"id":"n","type":"device.hello","payload":{"mode":"guest-v1","invitation":")" +
           std::string(64, 'a') + R"("}})",
       {"UNAUTHORIZED", "Invitation is invalid, expired or already used"},
       "n"},
  };
  for (const auto& tc : before) {
    // Goes through Raw because many of these texts could not be expressed as a type and a payload.
    auto r = Raw(*c, tc.text);
    ExpectRefused(r, tc.want, tc.text);
    if (r) {
      EXPECT_EQ(r->id, tc.wantId) << tc.text;
    }
  }

  // The refused hellos above outnumber the four admissions that RateLimitsOverTheWire gets
  // through, yet this one is accepted: those refusals neither close the connection nor use up the
  // allowance.
  const std::string sid = Hello(*c);
  ASSERT_FALSE(sid.empty());
  auto m = FileManifest("a.txt", "abc");
  auto badId = m;
  badId.transferId = "not-a-uuid";
  auto invalid = m;
  invalid.sha256 = "zz";
  // After admission the session's scope decides first, so the unknown type that was
  // UNSUPPORTED_MESSAGE_TYPE before is now PERMISSION_DENIED. The bad offers must leave no trace,
  // because the good offer after the loop has to count as the session's first.
  const std::vector<std::pair<std::pair<std::string, std::optional<OrderedJson>>, Refusal>> after = {
      {{"device.hello", testing::TransferOnlyHello("again")},
       {"PERMISSION_DENIED", "session already initialized"}},
      {{"bogus.type", std::nullopt}, {"PERMISSION_DENIED", "message type denied in TRANSFER_ONLY scope"}},
      {{"transfer.status", testing::BindingPayload(m.transferId, std::string(64, '0'))},
       {"PERMISSION_DENIED", "Temporary transfer permission denied"}},
      {{"transfer.cancel", testing::BindingPayload(m.transferId, std::string(64, '0'))},
       {"PERMISSION_DENIED", "Temporary transfer permission denied"}},
      {{"file.offer", std::nullopt}, {"INVALID_ENVELOPE", "empty offer"}},
      {{"file.offer", OrderedJson::array({1})}, {"INVALID_ENVELOPE", "invalid manifest JSON"}},
      {{"file.offer", protocol::ManifestToJson(badId)},
       {"INVALID_ENVELOPE", "transferId must be canonical UUID"}},
      {{"file.offer", protocol::ManifestToJson(invalid)}, {"INVALID_ENVELOPE", "Invalid transfer manifest"}},
  };
  for (const auto& [req, want] : after) {
    ExpectRefused(c->Call(req.first, req.second), want, req.first);
  }
  // An accepted offer fixes the manifest for this session. Repeating it is fine, as the happy path
  // shows, but the same transfer id with another file name has a different content and is refused
  // as a changed offer.
  const std::string digest = Offer(*c, m);
  auto changed = m;
  changed.name = "b.txt";
  ExpectRefused(c->Call("file.offer", protocol::ManifestToJson(changed)),
                {"TRANSFER_METADATA_MISMATCH", "Offer changed"}, "changed offer");
  ExpectRefused(c->Call("transfer.start", testing::BindingPayload(m.transferId, digest)),
                {"PERMISSION_DENIED", "Temporary transfer permission denied"}, "start early");
  // Still answering.
  auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->ok, std::optional<bool>(true));
}

// The peer gets an explanation before the close: first an error envelope, with an empty id since a
// binary message has no request id to repeat, then the close frame. Reading the envelope before
// WaitClosed keeps to that order.
TEST_F(ReceiverTest, BinaryMessageOnControlIsRefusedThenClosed) {
  StartReceiver();
  auto c = Control();
  const Bytes junk = {1, 2, 3};
  ASSERT_TRUE(c->SendBinary(junk).has_value());
  auto m = c->Read();
  ASSERT_TRUE(m.has_value());
  auto env = protocol::Decode(m->data);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->id, "");
  ASSERT_TRUE(env->error.has_value());
  EXPECT_EQ(env->error->code, "INVALID_ENVELOPE");
  EXPECT_EQ(env->error->message, "binary frames are not allowed on /ws");
  ASSERT_TRUE(c->WaitClosed());
  // 1003 is the WebSocket code for a kind of data the endpoint does not accept.
  EXPECT_EQ(c->CloseCode(), 1003);
  EXPECT_EQ(c->CloseReason(), "binary not allowed on /ws");
  // The server is still up.
  auto again = Control();
  EXPECT_FALSE(Hello(*again).empty());
}

TEST_F(ReceiverTest, OversizedControlMessageClosesWith1009) {
  StartReceiver();
  auto c = Control();
  // 1048577 is 1 MiB plus one byte. Code 1009 means the message is too big, and a fresh connection
  // must still be served afterwards.
  ASSERT_TRUE(c->SendText(std::string(1048577, 'x')).has_value());
  ASSERT_TRUE(c->WaitClosed());
  EXPECT_EQ(c->CloseCode(), 1009);
  auto again = Control();
  EXPECT_FALSE(Hello(*again).empty());
}

TEST_F(ReceiverTest, UnadmittedConnectionsCloseAtTheHelloTimer) {
  // Long enough that the admitted peer's TLS handshake and hello surely fit on a busy machine
  // (they take milliseconds), so only the unadmitted ones can meet the timer.
  options_.helloTimeout = 3s;
  StartReceiver();
  // One peer says nothing and the other has its hello refused. Both must meet the timer, which
  // shows that a failed hello does not count as admission.
  auto silent = Control();
  auto failing = Control();
  ExpectRefused(failing->Call("device.hello", testing::TransferOnlyHello("")),
                {"INVALID_ENVELOPE", "Invalid sender name"}, "blank");
  auto admitted = Control();
  const std::string sid = Hello(*admitted);
  // The admitted peer was connected last, so its own timer would still be running when the first
  // close arrives. Both waits and the offer after them go through the same receiver.
  for (TestPeer* p : {silent.get(), failing.get()}) {
    ASSERT_TRUE(p->WaitClosed());
    EXPECT_EQ(p->CloseCode(), 1008);
    EXPECT_EQ(p->CloseReason(), "temporary handshake expired");
  }
  // The admitted one outlives the timer.
  auto m = FileManifest("a.txt", "abc");
  EXPECT_FALSE(Offer(*admitted, m).empty());
}

TEST_F(ReceiverTest, SeventeenthConnectionIsRefusedWith503) {
  // Idle connections must stay open for the whole test.
  options_.helloTimeout = 120s;
  options_.fileHandshakeTimeout = 120s;
  StartReceiver();
  std::vector<std::unique_ptr<TestPeer>> open;
  for (int i = 0; i < 16; ++i) {
    // Even turns open a control channel and odd turns a data channel, eight of each, so the limit
    // of sixteen is shown to cover both kinds together and not each path alone.
    open.push_back(i % 2 == 0 ? Control() : Data());
    ASSERT_NE(open.back(), nullptr);
  }
  // Each upgrade completed, so the server has counted all sixteen.
  for (const char* path : {"/ws", "/file"}) {
    TestPeer::Refusal refusal;
    // The refusal arrives as a plain HTTP answer to the upgrade request, so there is no WebSocket
    // close code to check; status and body are returned through the last but one argument.
    auto extra = TestPeer::Connect(rx_->Port(), Identity().CertSHA256Hex, path, "127.0.0.1", &refusal, 10s);
    ASSERT_FALSE(extra.has_value()) << path;
    EXPECT_EQ(refusal.status, 503);
    EXPECT_EQ(refusal.body, std::string(path) == "/ws" ? "temporary transfer endpoint unavailable"
                                                       : "temporary file endpoint unavailable");
  }
  // Index 1 is a data channel, yet the slot it gives up is taken by a control connection below,
  // because both draw on one count.
  open[1]->Close();
  open[1].reset();
  // The slot comes back once the server has noticed the end of that connection.
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return TestPeer::Connect(rx_->Port(), Identity().CertSHA256Hex, "/ws").has_value(); },
      testing::kWaitBound, 50ms));
}

// Four admissions from one address use up the window and the fifth is told to come back later. The
// refused connection stays open and succeeds with the same hello once the manual clock has moved
// 61 s, without any real waiting.
TEST_F(ReceiverTest, RateLimitsOverTheWire) {
  StartReceiver();
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(Control());
    ASSERT_FALSE(Hello(*peers.back()).empty());
  }
  auto fifth = Control();
  ExpectRefused(fifth->Call("device.hello", testing::TransferOnlyHello("Mac")),
                {"RATE_LIMITED", "Temporary request limit reached; try again later"}, "fifth");
  clock_.Advance(61s);
  EXPECT_FALSE(Hello(*fifth).empty());
}

TEST_F(ReceiverTest, SessionCapacityOfEight) {
  // The request limits are raised well above eight so that the hellos of this test do not meet
  // them first. Both refusals have the code RATE_LIMITED, so the message is what shows that the
  // session capacity was reached.
  options_.authority.maxRequestsPerSource = 100;
  options_.authority.maxRequestsPerWindow = 100;
  options_.authority.maxLiveSessions = 100;
  StartReceiver();
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(Control());
    ASSERT_FALSE(Hello(*peers.back()).empty());
  }
  auto ninth = Control();
  ExpectRefused(ninth->Call("device.hello", testing::TransferOnlyHello("Mac")),
                {"RATE_LIMITED", "temporary session capacity reached"}, "ninth");
  // A closed connection frees its session at once.
  peers[0]->Close();
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        // The ninth peer repeats its hello on the connection it already has. The loop is needed
        // because the server learns of the closed connection at some later moment, and until then
        // the answer is still a refusal.
        auto r = ninth->Call("device.hello", testing::TransferOnlyHello("Mac"));
        return r && r->ok == std::optional<bool>(true);
      },
      testing::kWaitBound, 50ms));
}

// An invitation admits one hello. The guest's name is trimmed, and a blank one is replaced by a
// general name, whereas a transfer-only hello with a blank name is refused.
TEST_F(ReceiverTest, GuestInvitationNamesAndSpending) {
  StartReceiver();
  auto token = rx_->IssueInvitation();
  ASSERT_TRUE(token.has_value());
  auto c = Control();
  auto hello = c->Call("device.hello", testing::GuestHello(*token, "  Bob  "));
  ASSERT_TRUE(hello.has_value());
  ASSERT_EQ(hello->ok, std::optional<bool>(true)) << hello->ErrorText();
  EXPECT_EQ(protocol::ParseHelloReply(hello->payload)->mode, "guest-v1");
  Offer(*c, FileManifest("a.txt", "abc"));
  ASSERT_EQ(rx_->PendingOffers().size(), 1u);
  EXPECT_EQ(rx_->PendingOffers()[0].SenderName, "Bob");

  // The first guest is still connected here, so the token is refused because it was spent, not
  // because its session ended.
  auto again = Control();
  ExpectRefused(again->Call("device.hello", testing::GuestHello(*token, "Bob")),
                {"UNAUTHORIZED", "Invitation is invalid, expired or already used"}, "spent");

  clock_.Advance(1s);  // pending offers are listed oldest first
  auto token2 = rx_->IssueInvitation();
  auto blank = Control();
  // Needs its own invitation, as the first is spent. The offer made after it is the younger of the
  // two, which puts it at index 1 of the pending list.
  auto r = blank->Call("device.hello", testing::GuestHello(*token2, "   "));
  ASSERT_EQ(r->ok, std::optional<bool>(true));
  Offer(*blank, FileManifest("b.txt", "abc"));
  auto offers = rx_->PendingOffers();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[1].SenderName, "Nearby device");
}

// Approval without asking needs both a proven, trusted identity and the auto-save setting. The
// three cases switch off one condition at a time and expect the offer to wait for the user.
TEST_F(ReceiverTest, TrustedProvenSenderIsApprovedAtOnce) {
  StartReceiver();
  auto sender = *identity::LoadOrCreateTLSIdentity("");
  // The fingerprint is captured by value, so the checker holds its own copy and does not depend on
  // the life of the sender object.
  rx_->SetTrustedPeerChecker([fp = sender.CertSHA256Hex](std::string_view f) { return f == fp; });
  auto helloWithProof = [&](const std::string& receiverFp) {
    protocol::Hello h;
    h.mode = protocol::kModeTransferOnly;
    h.name = "Trusted";
    // The proof names the receiver it is meant for and the time it was signed. That time comes
    // from the manual clock, because the receiver under test runs on the same one.
    auto proof = sender.SignSenderProof(receiverFp, clock_.Now());
    EXPECT_TRUE(proof.has_value());
    h.senderCert = proof->senderCert;
    h.senderTs = proof->senderTs;
    h.senderNonce = proof->senderNonce;
    h.senderSig = proof->senderSig;
    return protocol::HelloToJson(h);
  };
  struct Case {
    bool autoSave;
    bool validProof;
    std::string wantState;
  } cases[] = {
      {true, true, "APPROVED"}, {false, true, "AWAITING_APPROVAL"}, {true, false, "AWAITING_APPROVAL"}};
  for (const auto& tc : cases) {
    rx_->SetTrustedAutoSave(tc.autoSave);
    const size_t before = Incoming().size();
    auto c = Control();
    // For the invalid case the proof is signed for a different receiver fingerprint, 64 times 'b'.
    // The hello is still accepted; the sender merely counts as unproven.
    auto h = c->Call("device.hello",
                     helloWithProof(tc.validProof ? Identity().CertSHA256Hex : std::string(64, 'b')));
    ASSERT_EQ(h->ok, std::optional<bool>(true));
    auto m = FileManifest("t.txt", "trusted");
    auto offer = c->Call("file.offer", protocol::ManifestToJson(m));
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(protocol::ParseOfferReply(offer->payload)->state, tc.wantState);
    // An offer approved at once raises no notification, so the count stays as it was; a waiting
    // one adds exactly one entry.
    EXPECT_EQ(Incoming().size(), before + (tc.wantState == "APPROVED" ? 0u : 1u));
    if (tc.wantState != "APPROVED") {
      // A proven identity is shown to the user even when auto-save is off. With a proof that does
      // not hold, the field is empty and does not repeat the sender's claim.
      EXPECT_EQ(Incoming().back().SenderCertSHA256, tc.validProof ? sender.CertSHA256Hex : "");
    }
    c->Close();
    clock_.Advance(61s);  // keep the per-source window out of the way
  }
}

// Contrasts two ways for a sender to leave: an explicit cancel ends as CANCELLED, while a control
// connection that just closes ends as INTERRUPTED with advice to send again.
TEST_F(ReceiverTest, SenderCancelAndConnectionEnd) {
  StartReceiver();
  // Cancel over the control channel.
  auto c = Control();
  const std::string sid = Hello(*c);
  auto m = FileManifest("a.txt", "abc");
  const std::string digest = Offer(*c, m);
  auto cancel = c->Call("transfer.cancel", testing::BindingPayload(m.transferId, digest));
  ASSERT_EQ(cancel->ok, std::optional<bool>(true));
  EXPECT_EQ(Json::parse(cancel->payload)["state"], "CANCELLED");
  // No wait is needed, since the record is already written when the reply to the cancel arrives.
  // The session also keeps answering status requests afterwards.
  EXPECT_EQ(HistoryOf(sid)->State, "CANCELLED");
  auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
  EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "CANCELLED");
  EXPECT_TRUE(rx_->PendingOffers().empty());

  // Closing the control connection withdraws a pending offer.
  auto c2 = Control();
  const std::string sid2 = Hello(*c2);
  Offer(*c2, FileManifest("b.txt", "abc"));
  ASSERT_EQ(rx_->PendingOffers().size(), 1u);
  c2->Close();
  // Here a wait is needed: closing has no reply, so the test cannot know when the server has
  // noticed it.
  ASSERT_TRUE(WaitHistoryState(sid2, "INTERRUPTED"));
  EXPECT_EQ(HistoryOf(sid2)->ErrorMessage,
            "Transfer interrupted or expired. Send again with a new approval.");
  EXPECT_TRUE(rx_->PendingOffers().empty());
}

TEST_F(ReceiverTest, RejectAndCancelActions) {
  StartReceiver();
  rx_->Reject("unknown");  // nothing happens
  auto c = Control();
  const std::string sid = Hello(*c);
  auto m = FileManifest("a.txt", "abc");
  const std::string digest = Offer(*c, m);
  // Cancel is passed as the conflict decision, so this call turns the offer down. It still returns
  // success, and the sender's next status reads REJECTED.
  ASSERT_TRUE(rx_->Approve(sid, digest, ConflictDecision::Cancel).has_value());
  EXPECT_EQ(HistoryOf(sid)->State, "REJECTED");
  auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
  EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "REJECTED");

  // CancelTransfer finds a running receive by its history id.
  clock_.Advance(61s);
  auto c2 = Control();
  const std::string sid2 = Hello(*c2);
  auto m2 = FileManifest("b.txt", "abc");
  const std::string d2 = Offer(*c2, m2);
  ASSERT_TRUE(rx_->Approve(sid2, d2, ConflictDecision::KeepBoth).has_value());
  auto active = rx_->ActiveReceiveSessions();
  ASSERT_EQ(active.size(), 1u);
  // This receive has been approved but has no data channel yet, and the record can be checked
  // straight after the call.
  rx_->CancelTransfer(active[0].HistoryID);
  EXPECT_EQ(HistoryOf(sid2)->State, "CANCELLED");
  EXPECT_TRUE(rx_->ActiveReceiveSessions().empty());
}

TEST_F(ReceiverTest, WatchdogExpiresUnansweredOffer) {
  // The watchdog wakes in real time every 20 ms but compares times from the manual clock, so two
  // minutes of expiry are tested in moments.
  options_.watchdogInterval = 20ms;
  StartReceiver();
  auto c = Control();
  const std::string sid = Hello(*c);
  Offer(*c, FileManifest("a.txt", "abc"));
  // At 119 s the offer must still be listed, and one more second brings it to 120 s, where it
  // expires. The two steps pin the limit from both sides.
  clock_.Advance(119s);
  ASSERT_EQ(rx_->PendingOffers().size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(WaitHistoryState(sid, "INTERRUPTED"));
  EXPECT_EQ(HistoryOf(sid)->ErrorMessage, "Transfer interrupted or expired. Send again with a new approval.");
  EXPECT_TRUE(rx_->PendingOffers().empty());
}

// When the session expires between the offer check and its own approval, the user is told the
// session's refusal, not that the offer changed.
TEST_F(ReceiverTest, ApprovalAnswersWithTheSessionsOwnRefusal) {
  // With an hour between its rounds the watchdog does not clear the expired session first, which
  // would change the refusal this test is after.
  options_.watchdogInterval = 1h;
  // The first monotonic reading after arming lets two minutes pass behind it.
  auto jump = std::make_shared<std::atomic<bool>>(false);
  options_.clock = Clock([this] { return clock_.Now(); },
                         [this, jump] {
                           // The time is read before the clock jumps, so the armed reading still
                           // returns the old value and the next one is 121 s later. That places
                           // the expiry between two readings made inside a single Approve call.
                           // The exchange clears the flag, so the jump happens once.
                           const MonoTime t = clock_.MonoNow();
                           if (jump->exchange(false)) clock_.Advance(121s);
                           return t;
                         });
  StartReceiver();
  auto c = Control();
  const std::string sid = Hello(*c);
  const std::string digest = Offer(*c, FileManifest("a.txt", "abc"));
  // Armed last, because a monotonic reading during hello or offer would otherwise use up the jump
  // before Approve runs.
  jump->store(true);
  auto st = rx_->Approve(sid, digest, ConflictDecision::KeepBoth);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "PERMISSION_DENIED: Temporary transfer permission denied");
}

// A failing random source is answered as an error; the process goes on. Identifiers, which only
// have to be unique, are still made.
TEST_F(ReceiverTest, RandomSourceFailureIsAnsweredNotFatal) {
  // Admission, offer and approval are done while random numbers still work, so the file token is
  // the first thing to fail.
  StartReceiver();
  auto m = FileManifest("a.txt", "abc");
  auto c = Control();
  const std::string sid = Hello(*c);
  const std::string digest = Offer(*c, m);
  ASSERT_TRUE(rx_->Approve(sid, digest, ConflictDecision::KeepBoth).has_value());
  // The failure switch is global to the process. The destructor turns it off when an assertion
  // leaves the test early, so later tests do not inherit it.
  struct Restore {
    ~Restore() { SetRandomSourceFailingForTest(false); }
  } restore;
  SetRandomSourceFailingForTest(true);
  ExpectRefused(c->Call("transfer.start", testing::BindingPayload(m.transferId, digest)),
                {"INTERNAL_ERROR", "random failure"}, "file token");
  auto invitation = rx_->IssueInvitation();
  ASSERT_FALSE(invitation.has_value());
  EXPECT_EQ(invitation.error().Text(), "cryptographic random source failed");
  // A new connection and hello succeed while the source is failing, and the session id still has
  // the 36 characters of a UUID and differs from the first.
  auto other = Control();
  const std::string otherSid = Hello(*other);
  EXPECT_EQ(otherSid.size(), 36u);
  EXPECT_NE(otherSid, sid);
  SetRandomSourceFailingForTest(false);
  // The failed start did not use up the approval: the same request now yields a token, and the
  // three bytes go through to the END_ACK.
  auto d = OpenData(Start(*c, m, digest), m, digest);
  SendStream(*d, "abc");
  EndAndExpectAck(*d, 3);
}

// The receive folder setting applies to the next transfer (made if missing, the old folder left
// alone), and trusted auto-save never applies to a sender that proved no identity, however
// trusting the checker is.
TEST_F(ReceiverTest, ReceiveDirAndAutoSaveSettingsTakeEffect) {
  StartReceiver();
  EXPECT_EQ(rx_->ReceiveDir(), receiveDir_);
  const std::string other = (tmp_ / "elsewhere" / "in").string();
  // The folder and its missing parent exist as soon as the call returns, before any transfer needs
  // them.
  ASSERT_TRUE(rx_->SetReceiveDir(other).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(other));
  EXPECT_EQ(rx_->ReceiveDir(), other);
  auto m = FileManifest("moved.txt", "to the new folder");
  auto c = Control();
  std::string sid, digest;
  // Prepare takes the session up to the granted start, fills in sid and digest and returns the
  // file token that opens the data channel.
  auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
  ASSERT_NE(d, nullptr);
  SendStream(*d, "to the new folder");
  EndAndExpectAck(*d, 17);
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(other) / "moved.txt"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(receiveDir_) / "moved.txt"));

  EXPECT_TRUE(rx_->TrustedAutoSave());
  // The checker accepts whatever it is given, so if this offer still waits for the user, the
  // missing proof must be the reason.
  rx_->SetTrustedPeerChecker([](std::string_view) { return true; });
  auto c2 = Control();
  const std::string sid2 = Hello(*c2);
  (void)Offer(*c2, FileManifest("asks.txt", "x"));
  auto pending = rx_->PendingOffers();
  ASSERT_EQ(pending.size(), 1u) << "a transfer-only sender was saved without asking";
  EXPECT_EQ(pending[0].SessionID, sid2);
  rx_->SetTrustedAutoSave(false);
  EXPECT_FALSE(rx_->TrustedAutoSave());
}

// A receiver that cannot start says why and leaves nothing running.
TEST_F(ReceiverTest, StartFailuresAreReported) {
  // This receiver stays up to occupy the port for the first row, and must still answer once the
  // other starts have failed.
  StartReceiver();
  const std::string taken = "127.0.0.1:" + std::to_string(rx_->Port());
  std::filesystem::create_directories(tmp_);
  // A regular file stands where the last row needs a folder, so making "inbox" below it has to
  // fail. The expected error names the file, the part of the path that stopped it.
  std::ofstream(tmp_ / "a-file") << "x";
  struct Row {
    const char* name;
    std::string address, receiveDir;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"address in use", taken, receiveDir_, "listen tcp4 " + taken + ": Address already in use"},
      {"port out of range", "127.0.0.1:99999", receiveDir_, "invalid listen port: 99999"},
      {"host not an address", "nohost:5000", receiveDir_, "listen address must be an IPv4 address: nohost"},
      {"no port", "127.0.0.1", receiveDir_, "listen address must be host:port"},
      {"receive folder under a file", "127.0.0.1:0", (tmp_ / "a-file" / "inbox").string(),
       "mkdir " + (tmp_ / "a-file").string() + ": Not a directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No callbacks are passed, as none of these receivers is expected to come up.
    auto r = NewReceiver(row.address, Identity(), row.receiveDir, history_, nullptr, nullptr, options_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), row.error);
  }
  // The running one is unharmed.
  EXPECT_FALSE(Hello(*Control()).empty());
}

// CancelTransfer finds a receive by its session id, its transfer id or its history id.
TEST_F(ReceiverTest, CancelTransferByEveryIdentifier) {
  // The manual clock stands still across the rows, so their hellos fall into one rate window. The
  // raised limits keep that from deciding the result.
  options_.authority.maxRequestsPerSource = 100;
  options_.authority.maxRequestsPerWindow = 100;
  StartReceiver();
  struct Row {
    const char* name;
    // A function rather than a string, because the history id can be looked up only once the
    // receive is active.
    std::function<std::string(const std::string& sid, const protocol::Manifest& m)> id;
  };
  const std::vector<Row> rows = {
      {"session id", [](const std::string& sid, const protocol::Manifest&) { return sid; }},
      {"transfer id", [](const std::string&, const protocol::Manifest& m) { return m.transferId; }},
      {"history id",
       [this](const std::string&, const protocol::Manifest&) {
         auto active = rx_->ActiveReceiveSessions();
         // One receive is active at this point, so index 0 is the right one; an empty id would
         // cancel nothing and the row would fail at the wait.
         return active.empty() ? std::string() : active[0].HistoryID;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = Control();
    auto m = FileManifest(std::string(row.name) + ".txt", "abc");
    std::string sid, digest;
    const std::string token = Prepare(*c, m, sid, digest);
    auto d = OpenData(token, m, digest);
    ASSERT_NE(d, nullptr);
    // An unknown id must leave the running receive alone, which the count of one confirms before
    // the real cancel.
    rx_->CancelTransfer("not-an-id");  // nothing happens
    ASSERT_EQ(rx_->ActiveReceiveSessions().size(), 1u);
    rx_->CancelTransfer(row.id(sid, m));
    EXPECT_TRUE(WaitHistoryState(sid, "CANCELLED"));
    EXPECT_TRUE(rx_->ActiveReceiveSessions().empty());
    // The open data channel ends, and the sender's status poll learns why.
    EXPECT_TRUE(d->WaitClosed());
    auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "CANCELLED");
  }
}

// Silent connections are dropped at their idle limits: the control channel's and the data
// channel's, each on its own.
TEST_F(ReceiverTest, IdleConnectionsAreDroppedAtTheirLimits) {
  struct Row {
    const char* name;
    std::chrono::milliseconds control, data;
    bool dataChannel;
  };
  // One limit is 1.5 s and the other ten minutes, so in each row only the channel under test can
  // run out within the 30 s wait.
  const std::vector<Row> rows = {
      {"control", 1500ms, 600s, false},
      {"data", 600s, 1500ms, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    options_.controlIdleTimeout = row.control;
    options_.dataIdleTimeout = row.data;
    // Restarted for each row, because the timeouts are handed to the receiver when it is created.
    StartReceiver();
    auto c = Control();
    auto m = FileManifest(std::string(row.name) + ".txt", "abc");
    std::string sid, digest;
    // Each channel's last message comes after this instant, so its idle limit cannot end it sooner.
    const auto before = std::chrono::steady_clock::now();
    const std::string token = Prepare(*c, m, sid, digest);
    auto d = OpenData(token, m, digest);
    ASSERT_NE(d, nullptr);
    TestPeer& idle = row.dataChannel ? *d : *c;
    ASSERT_TRUE(idle.WaitClosed(30s));
    EXPECT_GE(std::chrono::steady_clock::now() - before, row.dataChannel ? row.data : row.control);
    // A dropped connection gets no close frame; the receive it carried is over.
    EXPECT_EQ(idle.CloseCode(), 0);
    // Losing either channel ends the receive: in the first row the data channel is still open, yet
    // the record becomes INTERRUPTED as well.
    EXPECT_TRUE(WaitHistoryState(sid, "INTERRUPTED"));
    if (row.dataChannel) {
      // The control channel is not idle-limited here and still answers.
      auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
      EXPECT_TRUE(status.has_value());
    }
  }
}

// A peer that keeps sending requests but never reads the answers is dropped once one write has
// waited for the write limit, although neither idle limit is anywhere near: the connection's
// slot and its coroutine are not held by a peer that does not read.
TEST_F(ReceiverTest, APeerThatStopsReadingIsDroppedAtTheWriteLimit) {
  options_.writeTimeout = 1500ms;
  options_.controlIdleTimeout = 600s;
  options_.dataIdleTimeout = 600s;
  StartReceiver();
  auto c = Control();
  ASSERT_NE(c, nullptr);
  // Admitted first, so that the 10 s hello timer cannot be what ends the connection.
  Hello(*c);
  // Each request is refused with an answer that repeats its id, so a handful of them fill the
  // socket buffers on both sides once nobody reads; after that the receiver's write waits.
  const auto request =
      protocol::Encode(*protocol::NewRequest(std::string(256 << 10, 'i'), "no.such.type", std::nullopt));
  // Each request is a little over 256 KiB because of its id, and each answer carries that id back.
  ASSERT_TRUE(request.has_value());
  const auto start = std::chrono::steady_clock::now();
  Status sent = Ok();
  // Stops at the first send that fails. The 4096 turns, about 1 GiB in total, only keep the loop
  // from running forever if the receiver never lets go.
  for (int i = 0; i < 4096 && sent; ++i) sent = c->SendText(*request);
  // Only the receiver ending the connection fails the peer's writes; a receiver that waited on
  // would stall them until the peer's own write bound, which reports a timeout instead.
  ASSERT_FALSE(sent) << "the receiver kept reading from a peer that reads nothing";
  EXPECT_EQ(sent.error().Text().find("timeout"), std::string::npos) << sent.error().Text();
  // The elapsed time rules out an earlier end for some other reason: the connection must have
  // lasted at least the 1.5 s that a blocked write is allowed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, options_.writeTimeout);
  // The receiver goes on serving everyone else.
  auto other = Control();
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(Hello(*other).empty());
}

}  // namespace
}  // namespace quornale::receiver
