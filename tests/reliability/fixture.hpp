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
#include "receiver_walk.hpp"
#include "storage/history.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "test_data.hpp"
#include "test_peer.hpp"

namespace quornale::reliability {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The shared test client, payload and manifest builders and tree snapshots.
using testing::BatchManifest;
using testing::BindingPayload;
using testing::ExpectRefused;
using testing::FileHandshakeText;
using testing::FileManifest;
using testing::FolderFile;
using testing::FolderManifest;
using testing::Frame;
using testing::GuestHello;
using testing::SilentTcp;
using testing::SilentTls;
using testing::Snapshot;
using testing::StagingLeftovers;
using testing::TestPeer;
using testing::TextManifest;
using testing::TransferOnlyHello;
using testing::WaitSocketClosed;

// A temporary folder for one test (tests/support).
using TempDir = ::quornale::testing::TempDir;

// File helpers, content and bounded waits (tests/support).
using testing::Pattern;
using testing::ReadFile;
using testing::WaitUntil;
using testing::WriteFile;

// One shared throwaway identity for receivers (making keys is slow under sanitizers).
const identity::TLSIdentity& ReceiverIdentity();
const std::shared_ptr<identity::TLSIdentity>& SenderIdentity();
const identity::TLSIdentity& OtherIdentity();

// An in-process receiver on 127.0.0.1 with a history store in its own configuration folder; the
// protocol walk with TestPeer comes from tests/support.
class ReceiverHarness : public testing::ReceiverWalk {
 public:
  explicit ReceiverHarness(const fs::path& root);
  ~ReceiverHarness() override;

  // Starts with the current options (trustedAutoSave stays on; the checker trusts `trusted`).
  void Start();
  void Stop();
  // Start(peer, manifest, digest) of the walk, next to the receiver's own Start().
  using testing::ReceiverWalk::Start;

  uint16_t Port() const { return rx->Port(); }
  const std::string& Fingerprint() const { return ReceiverIdentity().CertSHA256Hex; }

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

 protected:
  receiver::Receiver& WalkedReceiver() override { return *rx; }
  const std::string& WalkedFingerprint() const override { return Fingerprint(); }

 private:
  std::mutex mu_;
  std::vector<receiver::PendingOffer> incoming_;
};

}  // namespace quornale::reliability
