#include "fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "protocol/messages.hpp"

namespace quornale::reliability {

void WriteFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

std::vector<std::string> StagingLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.rfind(".quornale-staging-", 0) == 0) out.push_back(name);
  }
  return out;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

const identity::TLSIdentity& ReceiverIdentity() {
  static const identity::TLSIdentity id = *identity::LoadOrCreateTLSIdentity("");
  return id;
}

const std::shared_ptr<identity::TLSIdentity>& SenderIdentity() {
  static const auto id = std::make_shared<identity::TLSIdentity>(*identity::LoadOrCreateTLSIdentity(""));
  return id;
}

const identity::TLSIdentity& OtherIdentity() {
  static const identity::TLSIdentity id = *identity::LoadOrCreateTLSIdentity("");
  return id;
}

ReceiverHarness::ReceiverHarness(const fs::path& root)
    : configDir(root / "config"), receiveDir(root / "inbox") {
  fs::create_directories(configDir);
  options.clock = clock.AsClock();
  options.syncOnCommit = false;
}

ReceiverHarness::~ReceiverHarness() { Stop(); }

void ReceiverHarness::Start() {
  Stop();
  if (!history) history = storage::OpenHistoryStore(configDir.string());
  auto r = receiver::NewReceiver(
      "127.0.0.1:0", ReceiverIdentity(), receiveDir.string(), history, [] {},
      [this](const receiver::PendingOffer& o) {
        std::lock_guard lock(mu_);
        incoming_.push_back(o);
      },
      options);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  rx = std::move(*r);
  rx->SetTrustedPeerChecker([this](std::string_view fp) {
    return std::find(trusted.begin(), trusted.end(), fp) != trusted.end();
  });
}

void ReceiverHarness::Stop() {
  if (rx) rx->Close();
  rx.reset();
}

std::unique_ptr<TestPeer> ReceiverHarness::Control(const std::string& sourceIp) {
  auto p = TestPeer::Connect(Port(), Fingerprint(), "/ws", sourceIp);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

std::unique_ptr<TestPeer> ReceiverHarness::Data() {
  auto p = TestPeer::Connect(Port(), Fingerprint(), "/file");
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? std::move(*p) : nullptr;
}

std::string ReceiverHarness::Hello(TestPeer& p, const std::string& name) {
  auto r = p.Call("device.hello", TransferOnlyHello(name));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto reply = protocol::ParseHelloReply(r->payload);
  return reply ? reply->sessionId : "";
}

std::string ReceiverHarness::Offer(TestPeer& p, const protocol::Manifest& m) {
  auto r = p.Call("file.offer", protocol::ManifestToJson(m));
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto reply = protocol::ParseOfferReply(r->payload);
  return reply ? reply->manifestSha256 : "";
}

std::string ReceiverHarness::Start(TestPeer& p, const protocol::Manifest& m, const std::string& digest) {
  auto r = p.Call("transfer.start", BindingPayload(m.transferId, digest));
  EXPECT_TRUE(r.has_value());
  if (!r) return "";
  EXPECT_EQ(r->ok, std::optional<bool>(true)) << r->ErrorText();
  auto grant = protocol::ParseGrant(r->payload);
  return grant ? grant->fileToken : "";
}

std::string ReceiverHarness::Prepare(TestPeer& control, const protocol::Manifest& m,
                                     std::string& sessionId, std::string& digest) {
  sessionId = Hello(control);
  digest = Offer(control, m);
  auto st = rx->Approve(sessionId, digest, receiver::ConflictDecision::KeepBoth);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  return Start(control, m, digest);
}

std::unique_ptr<TestPeer> ReceiverHarness::OpenData(const std::string& token, const protocol::Manifest& m,
                                                const std::string& digest) {
  auto d = Data();
  if (!d) return nullptr;
  EXPECT_TRUE(d->SendText(FileHandshakeText(token, m.transferId, digest)).has_value());
  auto reply = d->Read();
  EXPECT_TRUE(reply.has_value()) << d->CloseCode() << " " << d->CloseReason();
  if (reply) {
    auto parsed = protocol::ParseFileHandshakeReply(reply->data);
    EXPECT_TRUE(parsed.has_value() && parsed->ok);
  }
  return d;
}

std::optional<storage::HistoryRecord> ReceiverHarness::WaitRecord(
    const std::string& sessionId, const std::function<bool(const storage::HistoryRecord&)>& pred,
    std::chrono::milliseconds timeout) {
  std::optional<storage::HistoryRecord> found;
  WaitFor(
      [&] {
        for (const auto& r : history->List()) {
          if (r.SessionID == sessionId) {
            found = r;
            return pred(r);
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<receiver::PendingOffer> ReceiverHarness::Incoming() {
  std::lock_guard lock(mu_);
  return incoming_;
}

}  // namespace quornale::reliability
