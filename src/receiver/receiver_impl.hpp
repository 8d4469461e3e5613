#pragma once
// Internal to the receiver library: the receiver's state, the receive record of one offer and the
// protocol handlers. Free of Boost so that the handlers can be exercised without a network; the
// server machinery lives in server.hpp.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "identity/tls.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manifest.hpp"
#include "receiver/authority.hpp"
#include "receiver/receiver.hpp"
#include "receiver/session.hpp"
#include "storage/history.hpp"

namespace quornale::receiver {

// History messages of the receive side.
inline constexpr char kMsgInterruptedChannel[] =
    "Connection closed before completion. Send again with a new approval.";
inline constexpr char kMsgFailedUpload[] = "Transfer failed before completion.";
inline constexpr char kMsgInterruptedOrExpired[] =
    "Transfer interrupted or expired. Send again with a new approval.";
inline constexpr char kMsgReceiverStopped[] = "Receiver stopped";

inline constexpr char kStagingPrefix[] = ".quornale-staging-";

// The receiver's record of one offer, created at the first valid offer of a session. The fields
// above the lock never change after creation.
struct ReceiveBinding {
  ReceiveBinding(SessionPtr s, protocol::Manifest m, std::string d, std::string hid, TimePoint at,
                 std::string dir)
      : session(std::move(s)),
        manifest(std::move(m)),
        digest(std::move(d)),
        historyID(std::move(hid)),
        receivedAt(at),
        receiveDir(std::move(dir)) {}

  const SessionPtr session;
  const protocol::Manifest manifest;
  const std::string digest;
  const std::string historyID;
  const TimePoint receivedAt;

  std::mutex mu;
  bool approved = false;
  TimePoint approvedAt{};   // shown to the user
  MonoTime approvedMono{};  // the start of the speed measured at the commit
  MonoTime lastSampleAt{};
  int64_t lastSampleOff = 0;
  double speedBps = 0;
  MonoTime lastUINotify{};
  std::string receiveDir;
  ConflictDecision decision = ConflictDecision::KeepBoth;
  std::string tokenHash;
  MonoTime tokenExpires{};
  bool dataOpened = false;
  bool revoked = false;
  int64_t acceptedOff = 0;
  std::map<std::string, std::string> savedPaths;
  std::function<void()> cancelData;
};
using BindingPtr = std::shared_ptr<ReceiveBinding>;

// One control connection's session slot, set by its hello. Only the connection's reader uses it.
struct ControlSlot {
  SessionPtr session;

  SessionPtr Get() const { return session; }
};

// The items of a manifest: a batch's children, or the manifest itself.
std::vector<protocol::Manifest> ManifestItems(const protocol::Manifest& m);

// One item staged by the upload and handed to the commit.
struct StagedItem {
  const protocol::Manifest* entry = nullptr;
  std::string stagedPath;  // the staging file or folder; empty for a text
  std::string text;        // a text item's content
};

// Conflict inspection against a receive folder (reads the folder at that moment).
std::pair<std::vector<ConflictItem>, bool> InspectConflicts(const std::string& receiveDir,
                                                            const protocol::Manifest& manifest);

// Removes ".quornale-staging-*" folders that this receiver's uploads leave behind after a crash:
// only directories directly inside dir, owned by this user, with mode exactly 0700, and for which
// isLive (asked for each folder as it is examined; absent means none is live) answers false.
// beforeScan lets tests start an upload while the sweep runs. Returns the paths removed.
std::vector<std::string> RemoveLeftoverStaging(const std::string& dir,
                                               const std::function<bool(const std::string&)>& isLive,
                                               const std::function<void()>& beforeScan = nullptr);

// Renames src to a free name for `name` inside dir (keep-both numbering, skipping `taken`) without
// ever replacing an entry that appears in the meantime. beforeRename lets tests play that race.
Result<std::string> PlaceUnderFreeName(const std::string& src, const std::string& dir,
                                       const std::string& name, std::set<std::string> taken,
                                       const std::function<void(const std::string&)>& beforeRename = nullptr);

class Server;

class ReceiverImpl {
 public:
  ReceiverImpl(const identity::TLSIdentity& identity, std::string receiveDir,
               std::shared_ptr<storage::HistoryStore> history, ChangeCallback onChange,
               IncomingCallback onIncoming, ReceiverOptions options);
  ~ReceiverImpl();

  Status Start(std::string_view listenAddress);
  uint16_t Port() const;

  // Settings and views (bookkeeping.cpp).
  Status SetReceiveDir(const std::string& folder);
  std::string ReceiveDir() const;
  void SetTrustedAutoSave(bool on);
  bool TrustedAutoSave() const;
  void SetTrustedPeerChecker(TrustedPeerChecker checker);
  Result<std::string> IssueInvitation();
  std::vector<PendingOffer> PendingOffers();
  std::vector<ReceiveSessionView> ActiveReceiveSessions();
  std::optional<ReceiveSessionView> CompletedReceiveSummary();
  std::vector<ReceivedText> ReceivedTexts();
  void Reject(std::string_view sessionId);
  void CancelTransfer(std::string_view id);
  void DismissText(std::string_view textId);
  void DismissReceiveSummary();
  void Close();
  void expireSessions();

  // Approval and commit (commit.cpp).
  Status Approve(std::string_view sessionId, std::string_view digest, ConflictDecision decision);
  Status commitVerifiedSinks(const BindingPtr& b, const std::string& receiveDir, ConflictDecision decision,
                             const std::vector<StagedItem>& items, int64_t receivedTotal,
                             std::string_view rootHex);

  // Control channel (control.cpp). The reply envelope to one text message.
  protocol::Envelope dispatchControl(std::string_view message, const std::string& peerHost,
                                     ControlSlot& slot);
  // The end of a control connection: its session is closed and forgotten.
  void endControl(ControlSlot& slot);

  // Data channel bookkeeping (data_channel.cpp / bookkeeping.cpp).
  Result<BindingPtr> claimDataToken(std::string_view token, std::string_view transferId,
                                    std::string_view digest);
  // Installs the data channel's cancel function; false when the binding is already revoked.
  bool attachCancel(const BindingPtr& b, std::function<void()> cancel);
  // Drops the cancel function (the channel is ending by itself).
  void detachCancel(const BindingPtr& b);
  void failDataBinding(const BindingPtr& b, bool interrupted);
  // Finishes the binding once; true when this call did it.
  bool revokeBinding(const BindingPtr& b, std::optional<std::string> message, bool writeHistory = true);
  void saveHistory(const BindingPtr& b, const storage::HistoryState& state, int64_t confirmed,
                   const std::string& message);
  ReceiveSessionView snapshotView(const BindingPtr& b, const storage::HistoryState& state,
                                  const std::string& message);
  // Progress after a DATA frame: sets acceptedOff, samples the speed; true when a change
  // notification is due.
  bool recordProgress(const BindingPtr& b, int64_t received);
  // Staging folders of running uploads, which the leftover sweep must not touch.
  Result<std::string> createStagingDir(const std::string& receiveDir);
  void releaseStagingDir(const std::string& path);
  bool isLiveStaging(const std::string& path) const;

  // Points where tests play a race deterministically; empty in the product.
  struct TestHooks {
    std::function<void()> beforeStagingScan;  // SetReceiveDir's sweep, before it reads the folder
    std::function<void()> afterStopSignal;    // Close, after stopping and before revoking
  } testHooks;

  void notifyChange();
  bool stopping() const { return stopped_.load(); }
  bool tryAcquireConnection();
  void releaseConnection();

  const ReceiverOptions& options() const { return opts_; }
  const Clock& clock() const { return clock_; }

 private:
  Result<OrderedJson> handleHello(std::string_view payload, const std::string& peerHost, ControlSlot& slot);
  Result<OrderedJson> handleOffer(std::string_view payload, const SessionPtr& session);
  Result<OrderedJson> handleStatus(const SessionPtr& session);
  Result<OrderedJson> handleStart(const SessionPtr& session);
  Result<OrderedJson> handleCancel(const SessionPtr& session);
  Result<BindingPtr> lookupBinding(const std::string& sessionId);
  bool shouldAutoApproveSenderLocked(const std::string& fingerprint);
  void watchdogLoop();

  const identity::TLSIdentity identity_;
  const ReceiverOptions opts_;
  const Clock clock_;
  Authority authority_;
  identity::SenderReplayGuard replayGuard_;
  const std::shared_ptr<storage::HistoryStore> history_;
  const ChangeCallback onChange_;
  const IncomingCallback onIncoming_;

  // Lock order: mu_, then a binding's mu, then a session's. Never the other way round.
  mutable std::mutex mu_;
  std::string receiveDir_;
  bool trustedAutoSave_ = true;
  TrustedPeerChecker checker_;
  std::map<std::string, SessionPtr> sessions_;
  std::map<std::string, BindingPtr> bindings_;
  std::map<std::string, BindingPtr> dataTokens_;
  // Received texts with the monotonic instant of their arrival, which decides their retention.
  std::vector<std::pair<ReceivedText, MonoTime>> texts_;
  std::optional<ReceiveSessionView> recentSummary_;
  std::set<std::string> activeStaging_;

  std::atomic<int32_t> activeConns_{0};
  std::atomic<bool> stopped_{false};
  std::mutex closeMu_;
  bool closed_ = false;

  std::unique_ptr<Server> server_;
  std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::thread watchdog_;
};

}  // namespace quornale::receiver
