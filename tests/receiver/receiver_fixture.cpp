#include "receiver_fixture.hpp"

#include <unistd.h>

#include "identity/tls.hpp"
#include "protocol/frame.hpp"

namespace quornale::receiver {

namespace fs = std::filesystem;

identity::TLSIdentity& ReceiverTest::Identity() {
  static identity::TLSIdentity id = *identity::LoadOrCreateTLSIdentity("");
  return id;
}

void ReceiverTest::SetUp() {
  std::string templ = (fs::temp_directory_path() / "quornale-rx-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  tmp_ = templ;
  receiveDir_ = (tmp_ / "Downloads" / "Quornale").string();
  history_ = storage::OpenHistoryStore("");
  options_.clock = clock_.AsClock();
  options_.helloTimeout = 10s;
}

void ReceiverTest::TearDown() {
  if (rx_) rx_->Close();
  rx_.reset();
  impl_.reset();
  std::error_code ec;
  fs::remove_all(tmp_, ec);
}

void ReceiverTest::StartReceiver() {
  if (rx_) rx_->Close();
  rx_.reset();
  impl_.reset();
  auto r = NewReceiver(
      "127.0.0.1:0", Identity(), receiveDir_, history_, [this] { OnChange(); },
      [this](const PendingOffer& o) { OnIncoming(o); }, options_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  rx_ = std::move(*r);
}

void ReceiverTest::StartReceiverImpl() {
  if (rx_) rx_->Close();
  rx_.reset();
  std::filesystem::create_directories(receiveDir_);
  impl_ = std::make_shared<ReceiverImpl>(
      Identity(), receiveDir_, history_, [this] { OnChange(); },
      [this](const PendingOffer& o) { OnIncoming(o); }, options_);
  auto st = impl_->Start("127.0.0.1:0");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  rx_ = std::make_unique<Receiver>(impl_);
}

void ReceiverTest::OnChange() {
  std::lock_guard lock(mu_);
  ++changes_;
  cv_.notify_all();
}

void ReceiverTest::OnIncoming(const PendingOffer& o) {
  std::lock_guard lock(mu_);
  incoming_.push_back(o);
  cv_.notify_all();
}

std::unique_ptr<TestPeer> ReceiverTest::Control() {
  auto p = TestPeer::Connect(rx_->Port(), Identity().CertSHA256Hex, "/ws");
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

std::unique_ptr<TestPeer> ReceiverTest::Data() {
  auto p = TestPeer::Connect(rx_->Port(), Identity().CertSHA256Hex, "/file");
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

std::string ReceiverTest::Hello(TestPeer& peer, const std::string& name) {
  auto r = peer.Call("device.hello", testing::TransferOnlyHello(name));
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto reply = protocol::ParseHelloReply(r->payload);
  EXPECT_TRUE(reply.has_value());
  return reply ? reply->sessionId : "";
}

std::string ReceiverTest::Offer(TestPeer& peer, const protocol::Manifest& m) {
  auto r = peer.Call("file.offer", protocol::ManifestToJson(m));
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto reply = protocol::ParseOfferReply(r->payload);
  return reply ? reply->manifestSha256 : "";
}

std::string ReceiverTest::Start(TestPeer& peer, const protocol::Manifest& m,
                                const std::string& digest) {
  auto r = peer.Call("transfer.start", testing::BindingPayload(m.transferId, digest));
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto grant = protocol::ParseGrant(r->payload);
  EXPECT_TRUE(grant.has_value());
  if (!grant) return "";
  EXPECT_EQ(grant->acceptedOffset, 0);
  EXPECT_EQ(grant->chunkSize, 1048576);
  EXPECT_EQ(grant->mode, "guest-v1");
  return grant->fileToken;
}

std::string ReceiverTest::Prepare(TestPeer& control, const protocol::Manifest& m,
                                  std::string& sessionId, std::string& digest,
                                  ConflictDecision decision) {
  sessionId = Hello(control);
  digest = Offer(control, m);
  auto st = rx_->Approve(sessionId, digest, decision);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return Start(control, m, digest);
}

std::unique_ptr<TestPeer> ReceiverTest::OpenData(const std::string& token,
                                                 const protocol::Manifest& m,
                                                 const std::string& digest) {
  auto data = Data();
  if (!data) return nullptr;
  EXPECT_TRUE(data->SendText(DumpJson(testing::FileHandshake(token, m.transferId, digest))));
  auto reply = data->Read();
  EXPECT_TRUE(reply.has_value()) << data->CloseReason();
  if (!reply) return data;
  auto parsed = protocol::ParseFileHandshakeReply(reply->data);
  EXPECT_TRUE(parsed.has_value() && parsed->ok && parsed->acceptedOffset == 0 &&
              parsed->chunkSize == 1048576);
  return data;
}

void ReceiverTest::SendStream(TestPeer& data, const std::string& bytes, size_t chunk,
                              std::vector<int64_t>* acks) {
  size_t off = 0;
  int64_t acked = 0;
  while (off < bytes.size()) {
    const size_t n = std::min(chunk, bytes.size() - off);
    auto frame = testing::Frame(protocol::kFrameData, static_cast<int64_t>(off),
                                AsBytes(std::string_view(bytes).substr(off, n)));
    ASSERT_TRUE(data.SendBinary(frame).has_value());
    off += n;
    // Keep the window small so that every ACK is read as it is due.
    while (static_cast<int64_t>(off) - acked >= (2 << 20) ||
           (off == bytes.size() && acked < static_cast<int64_t>(off))) {
      auto m = data.Read();
      ASSERT_TRUE(m.has_value()) << data.CloseReason();
      auto f = protocol::DecodeFrame(m->data);
      ASSERT_TRUE(f.has_value());
      ASSERT_EQ(f->kind, protocol::FrameKind::Ack);
      acked = f->offset;
      if (acks) acks->push_back(acked);
    }
  }
}

void ReceiverTest::EndAndExpectAck(TestPeer& data, int64_t total) {
  ASSERT_TRUE(data.SendBinary(testing::Frame(protocol::kFrameEnd, total)).has_value());
  auto m = data.Read();
  ASSERT_TRUE(m.has_value()) << data.CloseCode() << " " << data.CloseReason();
  auto f = protocol::DecodeFrame(m->data);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->kind, protocol::FrameKind::EndAck);
  EXPECT_EQ(f->offset, total);
}

void ReceiverTest::ExpectPolicyClose(TestPeer& peer, const std::string& reason) {
  ASSERT_TRUE(peer.WaitClosed());
  EXPECT_EQ(peer.CloseCode(), 1008);
  EXPECT_EQ(peer.CloseReason(), reason);
}

std::optional<storage::HistoryRecord> ReceiverTest::HistoryOf(const std::string& sessionId) {
  for (const auto& r : history_->List()) {
    if (r.SessionID == sessionId) return r;
  }
  return std::nullopt;
}

bool ReceiverTest::WaitHistoryState(const std::string& sessionId, const std::string& state,
                                    std::chrono::milliseconds timeout) {
  return WaitHistory(
      sessionId, [&](const storage::HistoryRecord& r) { return r.State == state; }, timeout);
}

bool ReceiverTest::WaitHistory(const std::string& sessionId,
                               const std::function<bool(const storage::HistoryRecord&)>& pred,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto r = HistoryOf(sessionId);
    if (r && pred(*r)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20ms);
  }
}

std::vector<PendingOffer> ReceiverTest::Incoming() {
  std::lock_guard lock(mu_);
  return incoming_;
}

}  // namespace quornale::receiver
