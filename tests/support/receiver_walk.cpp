/*
 * Each request step sends one call through a TestPeer, checks the reply with non-fatal
 * expectations and hands back what the next step needs: session id, then digest, then file token.
 * Hello, offer and start share the control connection, while approval goes straight to the
 * receiver object; token and digest then open a second connection for file data. A failed step
 * records the failure and returns an empty string or null.
 */
#include "receiver_walk.hpp"

#include <gtest/gtest.h>

#include "protocol/messages.hpp"

namespace quornale::testing {

std::unique_ptr<TestPeer> ReceiverWalk::Control(const std::string& sourceIp) {
  auto p = TestPeer::Connect(WalkedReceiver().Port(), WalkedFingerprint(), "/ws", sourceIp);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

std::unique_ptr<TestPeer> ReceiverWalk::Data() {
  auto p = TestPeer::Connect(WalkedReceiver().Port(), WalkedFingerprint(), "/file");
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

std::string ReceiverWalk::Hello(TestPeer& peer, const std::string& name) {
  auto r = peer.Call("device.hello", TransferOnlyHello(name));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return "";
  // ok is optional in the envelope, so comparing with a filled optional fails a reply that lacks
  // it as well as one that says false.
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto reply = protocol::ParseHelloReply(r->payload);
  EXPECT_TRUE(reply.has_value());
  return reply ? reply->sessionId : "";
}

std::string ReceiverWalk::Offer(TestPeer& peer, const protocol::Manifest& m) {
  auto r = peer.Call("file.offer", protocol::ManifestToJson(m));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto reply = protocol::ParseOfferReply(r->payload);
  return reply ? reply->manifestSha256 : "";
}

std::string ReceiverWalk::Start(TestPeer& peer, const protocol::Manifest& m, const std::string& digest) {
  auto r = peer.Call("transfer.start", BindingPayload(m.transferId, digest));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto grant = protocol::ParseGrant(r->payload);
  EXPECT_TRUE(grant.has_value());
  if (!grant) return "";
  // The walk expects a transfer that starts at byte 0 with chunks of 1 MiB (1024 * 1024 =
  // 1048576); a grant that resumes further on fails here.
  EXPECT_EQ(grant->acceptedOffset, 0);
  EXPECT_EQ(grant->chunkSize, 1048576);
  EXPECT_EQ(grant->mode, "guest-v1");
  return grant->fileToken;
}

std::string ReceiverWalk::Prepare(TestPeer& control, const protocol::Manifest& m, std::string& sessionId,
                                  std::string& digest, receiver::ConflictDecision decision) {
  sessionId = Hello(control);
  digest = Offer(control, m);
  // Approval takes both the session id and the digest, so it has to follow hello and offer. Start
  // is sent even when approval failed.
  auto st = WalkedReceiver().Approve(sessionId, digest, decision);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return Start(control, m, digest);
}

std::unique_ptr<TestPeer> ReceiverWalk::OpenData(const std::string& token, const protocol::Manifest& m,
                                                 const std::string& digest) {
  auto data = Data();
  if (!data) return nullptr;
  EXPECT_TRUE(data->SendText(FileHandshakeText(token, m.transferId, digest)).has_value());
  auto reply = data->Read();
  EXPECT_TRUE(reply.has_value()) << data->CloseCode() << " " << data->CloseReason();
  // The peer is returned even without a reply, so the test can still look at its close code and
  // reason.
  if (!reply) return data;
  auto parsed = protocol::ParseFileHandshakeReply(reply->data);
  EXPECT_TRUE(parsed.has_value() && parsed->ok && parsed->acceptedOffset == 0 &&
              parsed->chunkSize == 1048576);
  return data;
}

void ExpectRefused(const Result<protocol::Envelope>& r, const RpcRefusal& want, const std::string& what) {
  // The ASSERT lines guard the dereferences below and return from this function only; the calling
  // test goes on after a failure.
  ASSERT_TRUE(r.has_value()) << what << ": " << r.error().Text();
  ASSERT_TRUE(r->error.has_value()) << what << ": accepted: " << r->payload;
  EXPECT_EQ(r->type, "response") << what;
  EXPECT_EQ(r->ok, std::optional<bool>(false)) << what;
  EXPECT_EQ(r->error->code, want.code) << what;
  EXPECT_EQ(r->error->message, want.message) << what;
}

}  // namespace quornale::testing
