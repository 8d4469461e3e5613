#pragma once
// A running receiver on 127.0.0.1 with a temporary receive folder, an in-memory history store,
// a manual clock and recorded callbacks, plus helpers that walk the protocol with TestPeer.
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
#include "storage/history.hpp"
#include "test_peer.hpp"

namespace quornale::receiver {

using testing::TestPeer;
using namespace std::chrono_literals;

// Manifest builders.
inline protocol::Manifest FileItem(const std::string& name, const std::string& content,
                                   std::string transferId = NewUUIDv4()) {
  protocol::Manifest m;
  m.transferId = std::move(transferId);
  m.itemId = "i" + RandomHex(4);
  m.kind = protocol::kKindFile;
  m.name = name;
  m.sizeBytes = static_cast<int64_t>(content.size());
  m.sha256 = Sha256Hex(content);
  return m;
}
inline protocol::Manifest TextItem(const std::string& content) {
  auto m = FileItem("note", content);
  m.kind = protocol::kKindText;
  return m;
}
struct FolderFile {
  std::string path;
  bool directory = false;
  std::string content;
};
inline protocol::Manifest FolderItem(const std::string& name, const std::vector<FolderFile>& files,
                                     std::string* stream = nullptr) {
  protocol::Manifest m;
  m.transferId = NewUUIDv4();
  m.itemId = "f" + RandomHex(4);
  m.kind = protocol::kKindFolder;
  m.name = name;
  std::string all;
  m.folderEntries.emplace();
  for (const auto& f : files) {
    m.folderEntries->push_back({f.path, f.directory, static_cast<int64_t>(f.content.size())});
    all += f.content;
  }
  m.sizeBytes = static_cast<int64_t>(all.size());
  m.sha256 = Sha256Hex(all);
  if (stream) *stream = all;
  return m;
}
inline protocol::Manifest Batch(std::vector<protocol::Manifest> items,
                                const std::string& stream) {
  protocol::Manifest m;
  m.transferId = NewUUIDv4();
  m.itemId = "batch";
  m.kind = protocol::kKindBatch;
  m.name = "Batch";
  for (const auto& i : items) m.sizeBytes += i.sizeBytes;
  m.sha256 = Sha256Hex(stream);
  m.items = std::move(items);
  return m;
}

// A tree snapshot: relative path -> "d" for directories, "l:<target>" for links, or
// "<mode>:<sha256>" for files.
std::map<std::string, std::string> Snapshot(const std::string& dir);

class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts (or restarts) the receiver with the current options_.
  void StartReceiver();

  std::unique_ptr<TestPeer> Control();
  std::unique_ptr<TestPeer> Data();
  // hello; returns the session id.
  std::string Hello(TestPeer& peer, const std::string& name = "Test Mac");
  // offer; returns the digest.
  std::string Offer(TestPeer& peer, const protocol::Manifest& m);
  // start; returns the file token.
  std::string Start(TestPeer& peer, const protocol::Manifest& m, const std::string& digest);
  // hello + offer + approve + start; returns the token and fills sessionId/digest.
  std::string Prepare(TestPeer& control, const protocol::Manifest& m, std::string& sessionId,
                      std::string& digest, ConflictDecision decision = ConflictDecision::KeepBoth);
  // data handshake with the token; returns the peer after the handshake reply.
  std::unique_ptr<TestPeer> OpenData(const std::string& token, const protocol::Manifest& m,
                                     const std::string& digest);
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

  std::filesystem::path tmp_;
  std::string receiveDir_;
  ManualClock clock_;
  ReceiverOptions options_;
  std::shared_ptr<storage::HistoryStore> history_;
  std::unique_ptr<Receiver> rx_;
  static identity::TLSIdentity& Identity();

  std::mutex mu_;
  std::condition_variable cv_;
  int changes_ = 0;
  std::vector<PendingOffer> incoming_;
  std::vector<storage::HistoryRecord> saves_;
};

}  // namespace quornale::receiver
