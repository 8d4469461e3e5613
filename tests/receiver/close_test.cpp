// Refusals while the peer is still sending: the close frame with its code and reason must reach
// the peer, however the receiver's threads are scheduled, and a peer that never stops sending
// cannot keep its connection slot beyond the lingering bound.
#include <atomic>
#include <thread>

#include "protocol/frame.hpp"
#include "receiver_fixture.hpp"
#include "support/burner.hpp"

namespace quornale::receiver {
namespace {

constexpr size_t kMiB = 1 << 20;

using quornale::testing::CpuBurner;

Bytes DataFrame(int64_t offset, std::string_view payload) {
  return testing::Frame(protocol::kFrameData, offset, AsBytes(payload));
}

TEST_F(ReceiverTest, RefusalsReachAPeerThatIsStillSending) {
  StartReceiver();
  CpuBurner burner;
  const std::string content = Pattern(12 * kMiB);
  const auto m = FileManifest("big.bin", content);
  const std::string_view mib = std::string_view(content).substr(0, kMiB);

  struct Case {
    const char* name;
    bool data;  // on an admitted "/file" channel, else on a fresh "/ws"
    // Writes what the peer sends; every write must succeed, as the receiver reads (and drops)
    // what follows its refusal instead of resetting the connection.
    std::function<void(TestPeer&)> send;
    bool errorEnvelopeFirst;
    int code;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/ws: a text message far over the 1 MiB limit", false,
       [](TestPeer& p) {
         auto st = p.SendText(std::string(4 * kMiB, 'x'));
         EXPECT_TRUE(st.has_value()) << st.error().Text();
       },
       false, 1009, ""},
      {"/ws: a binary message, then a large request", false,
       [](TestPeer& p) {
         auto st = p.SendBinary(AsBytes(std::string_view("junk")));
         EXPECT_TRUE(st.has_value()) << st.error().Text();
         st = p.SendText(std::string(900 * 1024, ' '));
         EXPECT_TRUE(st.has_value()) << st.error().Text();
         st = p.SendText(std::string(3 * kMiB, ' '));
         EXPECT_TRUE(st.has_value()) << st.error().Text();
       },
       true, 1003, "binary not allowed on /ws"},
      {"/file: a message far over the data limit", true,
       [&](TestPeer& p) {
         auto st = p.SendBinary(DataFrame(0, mib));
         EXPECT_TRUE(st.has_value()) << st.error().Text();
         st = p.SendBinary(AsBytes(std::string_view(content).substr(0, 5 * kMiB)));
         EXPECT_TRUE(st.has_value()) << st.error().Text();
       },
       false, 1009, ""},
      {"/file: an out-of-sequence offset with a window of frames in flight", true,
       [&](TestPeer& p) {
         auto st = p.SendBinary(DataFrame(0, mib));
         EXPECT_TRUE(st.has_value()) << st.error().Text();
         // The refused frame, then the rest of an 8 MiB window written without reading.
         for (int64_t off = kMiB + 7; off < static_cast<int64_t>(8 * kMiB); off += kMiB) {
           st = p.SendBinary(DataFrame(off, mib));
           ASSERT_TRUE(st.has_value()) << "at " << off << ": " << st.error().Text();
         }
       },
       false, 1008, "out-of-sequence QNFT offset"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::unique_ptr<TestPeer> control;
    std::unique_ptr<TestPeer> peer;
    if (tc.data) {
      control = Control();
      ASSERT_TRUE(control);
      std::string sid, digest;
      const std::string token = Prepare(*control, m, sid, digest);
      peer = OpenData(token, m, digest);
    } else {
      peer = Control();
    }
    ASSERT_TRUE(peer);
    tc.send(*peer);
    if (tc.errorEnvelopeFirst) {
      auto reply = peer->Read();
      ASSERT_TRUE(reply.has_value()) << reply.error().Text();
      auto env = protocol::Decode(reply->data);
      ASSERT_TRUE(env.has_value() && env->error.has_value());
      EXPECT_EQ(env->error->message, "binary frames are not allowed on /ws");
    }
    ASSERT_TRUE(peer->WaitClosed());
    EXPECT_EQ(peer->CloseCode(), tc.code);
    EXPECT_EQ(peer->CloseReason(), tc.reason);
  }
}

TEST_F(ReceiverTest, HandshakeExpiryReachesAPeerThatIsStillSending) {
  // Long enough for the TLS handshake under the CPU burner below, so the writes start before it.
  options_.helloTimeout = 2s;
  // The writes below go on for a while after the timer; only the time bound may end the lingering.
  options_.lingerMaxBytes = size_t{1} << 30;
  StartReceiver();
  CpuBurner burner;
  auto p = Control();
  ASSERT_TRUE(p);
  // Requests without a hello, written back to back past the hello timer without reading a reply.
  const auto request = protocol::Encode(*protocol::NewRequest(
      NewUUIDv4(), "transfer.status", OrderedJson{{"pad", std::string(256 * 1024, 'p')}}));
  ASSERT_TRUE(request.has_value());
  const auto until = std::chrono::steady_clock::now() + options_.helloTimeout + 500ms;
  for (int i = 0; i < 1024 && std::chrono::steady_clock::now() < until; ++i) {
    auto st = p->SendText(*request);
    ASSERT_TRUE(st.has_value()) << "request " << i << ": " << st.error().Text();
  }
  ASSERT_TRUE(p->WaitClosed());
  EXPECT_EQ(p->CloseCode(), 1008);
  EXPECT_EQ(p->CloseReason(), "temporary handshake expired");
}

// True once a new control connection is admitted (it is refused with 503 while every slot is
// taken), within a generous bound.
bool AdmittedWithin(uint16_t port, const std::string& fingerprint, std::chrono::seconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    TestPeer::Refusal refusal;
    auto p = TestPeer::Connect(port, fingerprint, "/ws", "127.0.0.1", &refusal);
    if (p) return true;
    if (refusal.status != 503) return false;
  }
  return false;
}

TEST_F(ReceiverTest, ALingeringConnectionKeepsItsSlotUntilThePeerCloses) {
  options_.maxConnections = 1;
  options_.lingerTimeout = 60s;
  options_.lingerMaxBytes = size_t{1} << 30;
  StartReceiver();
  auto p = Control();
  ASSERT_TRUE(p);
  const std::string sid = Hello(*p);
  Offer(*p, FileManifest("a.txt", "abc"));
  ASSERT_TRUE(WaitHistoryState(sid, "WAITING"));
  ASSERT_TRUE(p->SendText(std::string(2 * kMiB, 'x')).has_value());
  ASSERT_TRUE(p->WaitClosed());
  EXPECT_EQ(p->CloseCode(), 1009);
  // The connection's end is handled before the lingering: its offer is withdrawn at once.
  EXPECT_TRUE(WaitHistoryState(sid, "INTERRUPTED"));
  EXPECT_TRUE(rx_->PendingOffers().empty());
  // The peer has read the close but keeps its socket open: the receiver still waits for it.
  TestPeer::Refusal refusal;
  auto second = TestPeer::Connect(rx_->Port(), Identity().CertSHA256Hex, "/ws", "127.0.0.1", &refusal);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(refusal.status, 503);
  EXPECT_EQ(refusal.body, "temporary transfer endpoint unavailable");
  p.reset();
  EXPECT_TRUE(AdmittedWithin(rx_->Port(), Identity().CertSHA256Hex, 20s));
}

TEST_F(ReceiverTest, APeerThatNeverStopsSendingKeepsItsSlotOnlyForTheLingeringBound) {
  struct Case {
    const char* name;
    std::chrono::milliseconds time;
    size_t bytes;
  };
  // Each bound alone ends the lingering: the other one is far away.
  const std::vector<Case> cases = {
      {"time bound", 300ms, size_t{1} << 40},
      {"byte cap", 600s, 1 * kMiB},
  };
  const std::string message(8 * kMiB, 'x');
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    options_.maxConnections = 1;
    options_.lingerTimeout = tc.time;
    options_.lingerMaxBytes = tc.bytes;
    StartReceiver();
    auto p = Control();
    ASSERT_TRUE(p);
    // Over the limit, then on and on: only the receiver ending the connection stops the writes.
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < giveUp) refused = !p->SendText(message);
    EXPECT_TRUE(refused);
    // The writer still holds its socket; the slot is free all the same.
    EXPECT_TRUE(AdmittedWithin(rx_->Port(), Identity().CertSHA256Hex, 20s));
  }
}

TEST_F(ReceiverTest, AStoppingReceiverTellsItsPeersWhy) {
  StartReceiver();
  // One sender waits for approval on its control connection; another is streaming its data.
  auto waiting = Control();
  ASSERT_TRUE(waiting);
  Hello(*waiting);
  Offer(*waiting, FileManifest("a.txt", "abc"));
  const std::string content = Pattern(4 * kMiB);
  const auto m = FileManifest("big.bin", content);
  auto control = Control();
  ASSERT_TRUE(control);
  std::string sid, digest;
  const std::string token = Prepare(*control, m, sid, digest);
  auto data = OpenData(token, m, digest);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->SendBinary(DataFrame(0, std::string_view(content).substr(0, kMiB))).has_value());
  ASSERT_TRUE(WaitHistoryState(sid, "RUNNING"));

  std::thread closer([this] { rx_->Close(); });
  const std::pair<const char*, TestPeer*> peers[] = {
      {"waiting control", waiting.get()}, {"streaming control", control.get()}, {"data", data.get()}};
  for (const auto& [name, p] : peers) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(p->WaitClosed());
    EXPECT_EQ(p->CloseCode(), 1001);
    EXPECT_EQ(p->CloseReason(), "Receiver stopped");
  }
  closer.join();
  EXPECT_TRUE(WaitHistoryState(sid, "INTERRUPTED"));
}

}  // namespace
}  // namespace quornale::receiver
