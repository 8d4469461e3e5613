/*
 * Brings up a receiver on a loopback port the system picks, streams payload frames to it and
 * checks what it answers and records. SetUp fills in the folder, history store and options that
 * both start methods read, so a test changes options_ before it starts the receiver or starts it
 * again. The receiver's callbacks store what they are told under mu_ and signal cv_, which the
 * history waits sleep on.
 */
#include "receiver_fixture.hpp"

#include <unistd.h>

#include "identity/tls.hpp"
#include "protocol/frame.hpp"

namespace quornale::receiver {

namespace fs = std::filesystem;

// The function-local static is made on first use and then shared by the tests of the process, so
// the certificate fingerprint stays the same when a receiver is restarted.
identity::TLSIdentity& ReceiverTest::Identity() {
  static identity::TLSIdentity id = *identity::LoadOrCreateTLSIdentity("");
  return id;
}

void ReceiverTest::SetUp() {
  tmp_ = dir_.path();
  receiveDir_ = (tmp_ / "Downloads" / "Quornale").string();
  history_ = storage::OpenHistoryStore("");
  // Expiry that follows this clock moves by clock_.Advance. The hello timeout runs in real time.
  options_.clock = clock_.AsClock();
  options_.helloTimeout = 10s;
}

// The callbacks capture this, so the receiver is closed and released while mu_, cv_ and the lists
// still exist.
void ReceiverTest::TearDown() {
  if (rx_) rx_->Close();
  rx_.reset();
  impl_.reset();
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

// Makes the receive folder itself and builds the implementation directly; afterwards rx_ and impl_
// refer to the same object.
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

// Reads ACKs while 2 MiB or more is unacknowledged, and after the last frame until the whole size
// is. With 1 MiB chunks the first read follows the second frame; three bytes are one frame, then
// reads until an ACK says 3. Empty input sends nothing.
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

// Takes the very next message as the END_ACK, so earlier ACKs must have been read, as SendStream
// does.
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

// Looks before checking the deadline, so even a zero timeout gets one look. The 20 ms wait bounds
// the delay when a change is signalled between the look and the wait.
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
