#pragma once
// Shared pieces of the reliability tests: temporary folders, an in-process receiver on 127.0.0.1
// and short-cuts that walk the protocol with TestPeer (tests/support).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "identity/tls.hpp"
#include "protocol/manifest.hpp"
#include "receiver/receiver.hpp"
#include "storage/history.hpp"
#include "test_data.hpp"
#include "support/temp_dir.hpp"
#include "test_peer.hpp"

namespace quornale::reliability {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shared test client, payload and manifest builders and tree snapshots.
using testing::BatchManifest;
using testing::BindingPayload;
using testing::FileHandshakeText;
using testing::FileManifest;
using testing::FolderFile;
using testing::FolderManifest;
using testing::Frame;
using testing::GuestHello;
using testing::SilentTcp;
using testing::SilentTls;
using testing::Snapshot;
using testing::TestPeer;
using testing::TextManifest;
using testing::TransferOnlyHello;
using testing::WaitSocketClosed;

// A temporary folder for one test (tests/support).
using TempDir = ::quornale::testing::TempDir;

void WriteFile(const fs::path& p, std::string_view content);
std::string ReadFile(const fs::path& p);
// Deterministic content of n bytes that differs per seed.
std::string Pattern(size_t n, uint32_t seed = 1);

// Entries directly in dir whose name starts with ".quornale-staging-".
std::vector<std::string> StagingLeftovers(const fs::path& dir);

// Waits (bounded) until pred holds; never sleeps longer than needed.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s);

// One shared throwaway identity for receivers (making keys is slow under sanitizers).
const identity::TLSIdentity& ReceiverIdentity();
const std::shared_ptr<identity::TLSIdentity>& SenderIdentity();
const identity::TLSIdentity& OtherIdentity();

// An in-process receiver on 127.0.0.1 with a history store in its own configuration folder.
class ReceiverHarness {
 public:
  explicit ReceiverHarness(const fs::path& root);
  ~ReceiverHarness();

  // Starts with the current options (trustedAutoSave stays on; the checker trusts `trusted`).
  void Start();
  void Stop();

  uint16_t Port() const { return rx->Port(); }
  const std::string& Fingerprint() const { return ReceiverIdentity().CertSHA256Hex; }

  std::unique_ptr<TestPeer> Control(const std::string& sourceIp = "127.0.0.1");
  std::unique_ptr<TestPeer> Data();
  // hello (transfer-only); returns the session id or "" (with a test failure).
  std::string Hello(TestPeer& p, const std::string& name = "Hostile Peer");
  // offer; returns the digest.
  std::string Offer(TestPeer& p, const protocol::Manifest& m);
  // start; returns the file token.
  std::string Start(TestPeer& p, const protocol::Manifest& m, const std::string& digest);
  // hello, offer, approve (keep both), start; returns the token.
  std::string Prepare(TestPeer& control, const protocol::Manifest& m, std::string& sessionId,
                      std::string& digest);
  // Opens "/file" and completes the file handshake.
  std::unique_ptr<TestPeer> OpenData(const std::string& token, const protocol::Manifest& m,
                                 const std::string& digest);
  // The history record of a receive session, waiting until pred holds.
  std::optional<storage::HistoryRecord> WaitRecord(
      const std::string& sessionId, const std::function<bool(const storage::HistoryRecord&)>& pred,
      std::chrono::milliseconds timeout = 30s);
  std::vector<receiver::PendingOffer> Incoming();

  fs::path configDir;
  fs::path receiveDir;
  ManualClock clock;
  receiver::ReceiverOptions options;
  std::shared_ptr<storage::HistoryStore> history;
  std::unique_ptr<receiver::Receiver> rx;
  std::vector<std::string> trusted;  // fingerprints the checker trusts

 private:
  std::mutex mu_;
  std::vector<receiver::PendingOffer> incoming_;
};

}  // namespace quornale::reliability
