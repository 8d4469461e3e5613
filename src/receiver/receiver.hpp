#pragma once
// The listening half of every device: a TLS 1.3 WebSocket server with the control channel "/ws"
// and the data channel "/file", the registry of receive sessions, the user's approval with
// conflict decisions, the verified commit into the receive folder and the receive side of the
// transfer history.
//
// Boost, Beast and OpenSSL stay behind the pimpl. Every operation may be called from any thread.
// The two callbacks run on the receiver's own threads, never with a receiver lock held; they must
// return quickly (post work elsewhere).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "identity/tls.hpp"
#include "protocol/manifest.hpp"
#include "receiver/authority.hpp"
#include "receiver/session.hpp"
#include "storage/history.hpp"

namespace quornale::receiver {

// The user's answer to name conflicts. Unknown texts read as KeepBoth.
enum class ConflictDecision { KeepBoth, Replace, Cancel };
ConflictDecision ParseConflictDecision(std::string_view text);  // "KEEP_BOTH", "REPLACE", "CANCEL"
std::string_view ConflictDecisionName(ConflictDecision d);

// One offered item whose name collides with something in the receive folder or with an earlier
// item of the same offer.
struct ConflictItem {
  std::string ItemID;
  std::string Name;
  bool IsDirectory = false;  // the existing entry is a directory, or the item is a folder
  int64_t SizeBytes = 0;     // the existing entry's size (0 for a collision inside the offer)
  bool CanSafelyReplace = false;

  bool operator==(const ConflictItem&) const = default;
};

// An offer waiting for the user.
struct PendingOffer {
  std::string SessionID;
  std::string SenderName;
  std::string SenderCertSHA256;  // empty for an unidentified sender
  protocol::Manifest Manifest;
  std::string ManifestSHA256;
  std::vector<ConflictItem> Conflicts;
  bool CanReplaceAll = true;
  TimePoint ReceivedAt{};
  TimePoint ExpiresAt{};  // the offer expires unless approved by then
};

// A text item that was received.
struct ReceivedText {
  std::string ID;  // the item's "transferId"
  std::string SenderName;
  std::string Text;
  TimePoint ReceivedAt{};
};

// A receive's progress for display.
struct ReceiveSessionView {
  std::string SessionID;
  std::string HistoryID;
  std::string SenderName;  // trimmed
  protocol::Manifest Manifest;
  storage::HistoryState State;
  int64_t ConfirmedBytes = 0;
  int64_t TotalBytes = 0;
  double SpeedBps = 0;
  TimePoint StartedAt{};
  std::optional<TimePoint> CompletedAt;           // set only in the completed summary
  std::map<std::string, std::string> SavedPaths;  // item "transferId" -> committed path
  std::string ReceiveDir;
  std::string ErrorMessage;
};

using ChangeCallback = std::function<void()>;
using IncomingCallback = std::function<void(const PendingOffer&)>;
using TrustedPeerChecker = std::function<bool(std::string_view certSha256Hex)>;

// Every limit and timer of the receiver. Defaults are the product's constants; tests shorten them
// or inject a clock instead of waiting.
struct ReceiverOptions {
  // Time source of sessions, admission, file tokens, texts, speed and history stamps.
  Clock clock = SystemClock();
  // Runs the server's connections (the engine lends the one it shares with its other network
  // work); empty: a runtime of the receiver's own with `threads` threads.
  std::shared_ptr<IoRuntime> runtime;
  int threads = 2;

  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};         // TLS + HTTP request
  std::chrono::milliseconds helloTimeout{std::chrono::seconds(10)};          // "/ws" without session
  std::chrono::milliseconds fileHandshakeTimeout{std::chrono::seconds(10)};  // first "/file" msg
  std::chrono::milliseconds closeTimeout{std::chrono::seconds(5)};           // WebSocket upgrade
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(30)};          // any single write
  // Silence after which a connection is dropped. The control channel's outlives every session
  // (whose lifetime bounds a transfer); the data channel's covers a stalled sender.
  std::chrono::milliseconds controlIdleTimeout{std::chrono::seconds(660)};
  std::chrono::milliseconds dataIdleTimeout{std::chrono::seconds(120)};
  std::chrono::milliseconds watchdogInterval{std::chrono::seconds(2)};
  std::chrono::milliseconds fileTokenLifetime{std::chrono::seconds(30)};
  std::chrono::milliseconds textRetention{std::chrono::seconds(600)};
  std::chrono::milliseconds notifyInterval{90};
  // After a close frame the connection keeps reading and dropping what the peer still sends, so
  // that the peer's unread bytes never make the kernel reset the connection before the peer has
  // read the close. Bounded in time and bytes; the connection keeps its slot until then. The
  // byte cap covers a sender's whole unacknowledged window (8 MiB) with room to spare, and the
  // time lets that much arrive over a slow wireless link.
  std::chrono::milliseconds lingerTimeout{std::chrono::seconds(3)};
  size_t lingerMaxBytes = 16 << 20;

  size_t maxConnections = 16;  // "/ws" and "/file" together
  size_t maxSessions = 8;      // registered sessions of any state
  AuthorityLimits authority;   // rate limits, invitations and session deadlines

  // Flush committed files and folders to stable storage before END_ACK confirms them.
  bool syncOnCommit = true;
};

class ReceiverImpl;

class Receiver {
 public:
  explicit Receiver(std::shared_ptr<ReceiverImpl> impl);
  ~Receiver();  // Close()
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The TCP port the listener obtained.
  uint16_t Port() const;

  // Settings.
  Status SetReceiveDir(const std::string& folder);
  std::string ReceiveDir() const;
  void SetTrustedAutoSave(bool on);
  bool TrustedAutoSave() const;
  // Called with the receiver's lock held: it may take the engine's lock, so the engine must never
  // call into the receiver while holding its own.
  void SetTrustedPeerChecker(TrustedPeerChecker checker);
  // A one-time invitation token (64 lowercase hex digits) for a guest hello.
  Result<std::string> IssueInvitation();

  // Views.
  std::vector<PendingOffer> PendingOffers();
  std::vector<ReceiveSessionView> ActiveReceiveSessions();
  std::optional<ReceiveSessionView> CompletedReceiveSummary();
  std::vector<ReceivedText> ReceivedTexts();

  // Actions. Approve errors are protocol errors (Text() is "CODE: message") or the file system's.
  Status Approve(std::string_view sessionId, std::string_view manifestSha256, ConflictDecision decision);
  void Reject(std::string_view sessionId);
  // By session id, transfer id or history id.
  void CancelTransfer(std::string_view id);
  void DismissText(std::string_view textId);
  void DismissReceiveSummary();

  // Stops the server, ends every open transfer ("Receiver stopped") and waits for the background
  // work to end. Idempotent.
  void Close();

 private:
  std::shared_ptr<ReceiverImpl> impl_;
};

// Creates the receive folder (0755), listens on listenAddress ("host:port", IPv4 only; the engine
// passes "0.0.0.0:0"), serves TLS 1.3 with the identity's certificate and starts the watchdog.
// history and the callbacks may be absent.
Result<std::unique_ptr<Receiver>> NewReceiver(std::string_view listenAddress,
                                              const identity::TLSIdentity& identity,
                                              const std::string& receiveDir,
                                              std::shared_ptr<storage::HistoryStore> history,
                                              ChangeCallback onChange, IncomingCallback onIncoming,
                                              ReceiverOptions options = {});

}  // namespace quornale::receiver
