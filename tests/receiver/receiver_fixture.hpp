#pragma once
// A running receiver on 127.0.0.1 with a temporary receive folder, an in-memory history store,
// a manual clock and recorded callbacks; the protocol walk with TestPeer comes from tests/support.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/random.hpp"
#include "common/sha256.hpp"
#include "protocol/manifest.hpp"
#include "protocol/messages.hpp"
#include "receiver/receiver.hpp"
#include "receiver/receiver_impl.hpp"
#include "receiver_walk.hpp"
#include "storage/history.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "test_data.hpp"
#include "test_peer.hpp"

namespace quornale::receiver {

using namespace std::chrono_literals;

// The shared test client, payload and manifest builders and tree snapshots (tests/support).
using testing::BatchManifest;
using testing::FileManifest;
using testing::FolderFile;
using testing::FolderManifest;
using testing::Snapshot;
using testing::TestPeer;
using testing::TextManifest;
// File helpers and content (tests/support).
using testing::ModeOf;
using testing::Pattern;
using testing::ReadFile;
using testing::WriteFile;

class ReceiverTest : public ::testing::Test, public testing::ReceiverWalk {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts (or restarts) the receiver with the current options_.
  void StartReceiver();
  // The same, keeping the receiver's internals in impl_ so that a test can set its hooks.
  void StartReceiverImpl();

  // Streams the bytes in frames of at most chunk bytes, reading ACKs as they come.
  void SendStream(TestPeer& data, const std::string& bytes, size_t chunk = 1 << 20,
                  std::vector<int64_t>* acks = nullptr);
  // Expects END_ACK with total.
  void EndAndExpectAck(TestPeer& data, int64_t total);
  // Expects the server to close the data channel with 1008 and reason.
  void ExpectPolicyClose(TestPeer& peer, const std::string& reason);

  std::optional<storage::HistoryRecord> HistoryOf(const std::string& sessionId);
  // Waits until the history record of the session reaches state (bounded).
  bool WaitHistoryState(const std::string& sessionId, const std::string& state,
                        std::chrono::milliseconds timeout = 10s);
  bool WaitHistory(const std::string& sessionId,
                   const std::function<bool(const storage::HistoryRecord&)>& pred,
                   std::chrono::milliseconds timeout = 10s);
  std::vector<PendingOffer> Incoming();
  void OnChange();
  void OnIncoming(const PendingOffer& o);

  testing::TempDir dir_{"rx"};
  std::filesystem::path tmp_;
  std::string receiveDir_;
  ManualClock clock_;
  ReceiverOptions options_;
  std::shared_ptr<storage::HistoryStore> history_;
  std::unique_ptr<Receiver> rx_;
  std::shared_ptr<ReceiverImpl> impl_;
  static identity::TLSIdentity& Identity();

  Receiver& WalkedReceiver() override { return *rx_; }
  const std::string& WalkedFingerprint() const override { return Identity().CertSHA256Hex; }

  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
  std::vector<PendingOffer> incoming_;
  std::vector<storage::HistoryRecord> saves_;
};

}  // namespace quornale::receiver
