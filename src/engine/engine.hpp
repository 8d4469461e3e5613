#pragma once
// The one object through which front ends reach the transfer core: settings and trust list,
// nearby devices, receiving (offers, approvals, views), sending (send jobs), the history store,
// and the start and stop of the receiver, discovery and the code responder.
//
// Threads. Every public function may be called from any thread unless its comment says otherwise.
// "Blocks" marks functions that wait on the disk (a settings write with a flush, a history
// rewrite) or on the network; everything else returns at once (copies taken under short locks).
// Events and the two StartEngine callbacks arrive only through EngineOptions::dispatch, in order,
// never with an engine lock held (see events.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "common/json.hpp"
#include "engine/events.hpp"
#include "engine/nearby.hpp"
#include "engine/settings.hpp"
#include "engine/types.hpp"
#include "identity/invitation.hpp"
#include "identity/pinpair.hpp"

namespace quornale::receiver {
class Receiver;
}  // namespace quornale::receiver
namespace quornale::discovery {
class Service;
struct PeerService;
}  // namespace quornale::discovery
namespace quornale::engine::net {
struct AdvertisementFields;
}  // namespace quornale::engine::net
namespace quornale::identity {
struct TLSIdentity;
class PinPairResponder;
}  // namespace quornale::identity

namespace quornale::engine {

inline constexpr uint16_t kPinPort = 53319;
// Threads of the engine's network runtime: one connection's TLS work keeps one core busy, the other
// serves everything else.
inline constexpr int kRuntimeThreads = 2;

// The two callbacks of StartEngine: "something changed" (any view may differ now) and "an offer
// arrived". Both are delivered through dispatch like every event.
using ChangeCallback = std::function<void()>;
using IncomingCallback = std::function<void(const PendingOffer&)>;

class EventHub;
class FolderLock;
class OwnerServer;
class SendJob;
class LANWatch;
struct SendRegistry;

// Limits of the sends the engine runs, for tests.
struct SendJobTuning {
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds approvalTimeout{600000};
  std::chrono::milliseconds noticeWait{400};
  std::chrono::milliseconds graceWait{900};
};

// How StartEngine runs. The defaults are the product's behaviour; tests pick a configuration
// folder, turn the network-facing parts off and shorten the limits.
struct EngineOptions {
  std::string configDir;  // empty: the per-user configuration folder
  // Settings, identity and history only: no receiver, no discovery, no code responder, no LAN
  // watch. For front-end commands that only read or change local bookkeeping.
  bool offline = false;
  std::string listenAddress = "0.0.0.0:0";
  bool enableDiscovery = true;
  bool enablePinResponder = true;
  uint16_t pinPort = kPinPort;
  // Where the code responder binds, and how typed codes are looked up; tests keep both on
  // loopback.
  std::string pinBindAddress = "0.0.0.0";
  identity::PinQueryOptions pinQuery;
  Clock clock = SystemClock();
  std::chrono::milliseconds probeTimeout{350};
  std::chrono::milliseconds deadFor{90'000};
  std::chrono::milliseconds bundleLifetime{120'000};
  // Receive progress events per session come at most this often (state changes come at once).
  std::chrono::milliseconds progressInterval{100};
  // Runs event closures on the front end's thread. Empty: the engine's event thread runs them.
  Dispatch dispatch;
  // Replaces the system facts loadOrInitSettings reads (tests).
  SettingsEnvironment settingsEnv;
  // Replaces the preferred LAN address lookup (tests); nullopt means none. With it set, the
  // netlink watch is not started: call Engine::CheckLANStatus after changing what it returns.
  std::function<std::optional<std::string>()> preferredLANIPv4;
  // Replaces the TCP liveness probe of an endpoint "host:port" (tests map it to loopback).
  std::function<bool(const std::string& endpointKey, std::chrono::milliseconds timeout)> probe;
  // The send client's limits (tests shorten them).
  SendJobTuning sendTuning;

  // ----- Ownership of the configuration folder (engine/owner.hpp) -----
  // The folder's lock when the caller holds it already (TryLockFolder, OwnOrConnect). Empty:
  // StartEngine takes it, and fails naming the owner when another process has it. Close releases
  // it either way.
  std::shared_ptr<FolderLock> folderLock;
  // How this program is named to the folder's other programs ("quornale-cli receive").
  std::string ownerProgram = "Quornale";
  // This owner ends on its own soon (a single send, a listing): a program that wants to own the
  // folder may wait for it instead of refusing.
  bool transientOwner = false;
  // Serve the folder's other programs on the local socket (an offline engine never does).
  bool serveClients = true;
  // Where the socket goes; empty: $XDG_RUNTIME_DIR, else the configuration folder.
  std::string socketDir;
};

// A message another program handed the owner (OwnerClient::SendMessage): a topic and a JSON body.
// The answer (or error) goes back to that program.
using MessageHandler = std::function<Result<Json>(const std::string& topic, const Json& body)>;

struct ConnectionBundle {
  std::string pin;
  std::string pinDisplay;  // "123 456"
  std::string invitation;
  TimePoint expiresAt{};
};

// A running (or finished) send. Shared by the engine and the front end; dropping the front end's
// reference does not stop the send.
class SendJob {
 public:
  virtual ~SendJob() = default;
  virtual uint64_t ID() const = 0;
  // A copy of the current state. Any thread, non-blocking.
  virtual SendJobSnapshot Snapshot() const = 0;
  // Stops the send: while resolving, at once; once connected, the receiver is told ("transfer
  // cancel" notice, written within 400 ms) before the connections close. Any thread, returns at
  // once, idempotent; no effect on a finished send.
  virtual void Cancel() = 0;
  // Blocks until the send has finished; returns its final snapshot.
  virtual SendJobSnapshot Wait() = 0;
  // Blocks at most `timeout`; true when the send has finished.
  virtual bool WaitFor(std::chrono::milliseconds timeout) = 0;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Closes the engine if that has not happened. Never runs on one of the engine's own threads:
  // a last reference dropped there is handed to a thread of its own.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Cancels running sends and waits for them (bounded), then closes the code responder,
  // discovery and the receiver, in that order, and stops the event thread. No event or
  // callback is delivered once Close has returned. Idempotent; blocks; any thread, including
  // the front end's dispatch thread and an event handler.
  Status Close();

  // ----- Events ------------------------------------------------------------------------------
  // Attaches a handler; it receives every event emitted after this call. Read the views once
  // after subscribing to learn what happened before.
  [[nodiscard]] Subscription Subscribe(EventHandler handler);
  // Detaches the two StartEngine callbacks (a front end closing before the engine).
  void DetachCallbacks();

  // ----- Network facts -----------------------------------------------------------------------
  LANStatusInfo LANStatus() const;
  // Re-reads the preferred LAN address now and emits LANStatusChanged when it differs (the
  // netlink watch calls it; tests with a stubbed address call it directly).
  void CheckLANStatus();
  // A fresh six-digit code and invitation, good for bundleLifetime.
  Result<ConnectionBundle> IssueConnectionBundle();
  // Announces again and asks the network for devices now.
  void RefreshDiscovery();
  // Reads an invitation, or resolves six digits over UDP. Blocks up to the query window
  // (1.5 s); cancelling `ctx` (any thread) ends it early with a cancellation error.
  Result<identity::ParsedInvitation> ResolveConnectionInput(const std::string& input,
                                                            const ContextPtr& ctx = nullptr);

  const std::string& ConfigDir() const { return configDir_; }
  const std::string& SettingsPath() const { return settingsPath_; }
  // The SHA-256 fingerprint of this device's certificate (64 lowercase hex digits).
  const std::string& Fingerprint() const { return ownFingerprint_; }
  bool Offline() const { return options_.offline; }
  bool DiscoveryRunning() const;
  // How long discovery has been running; nullopt when it does not run.
  std::optional<std::chrono::milliseconds> DiscoveryAge() const;
  // Starts discovery now when it does not run yet (an engine started without it that a client
  // asks for nearby devices). Returns how long it has been running. Blocks briefly.
  Result<std::chrono::milliseconds> StartDiscovery();
  // The instance name discovery announces (the device name, or "Name (2)" and so on when another
  // device uses it); empty until the first announcement, or without discovery.
  std::string AnnouncedInstanceName() const;
  // The UDP port of the code responder (0 without a socket or without responder).
  int PinPort() const;

  // ----- Settings and trust list (setters block: they rewrite and flush the settings file, then
  // emit SettingsChanged) -------------------------------------------------------------------
  engine::Settings Settings() const;
  std::vector<TrustedPeer> TrustedPeers() const;
  bool IsPeerTrusted(const std::string& fingerprint) const;
  Status TrustPeer(const std::string& fingerprint, const std::string& name, const std::string& platform);
  Status UntrustPeer(const std::string& fingerprint);
  Status SetDeviceName(const std::string& name);
  Status SetReceiveDir(const std::string& path);
  Status SetTrustedAutoSave(bool on);
  Status SetCloseToTray(bool on);
  Status SetThemeMode(const std::string& mode);

  // ----- Receiving (pure snapshots; expiry and clean-up run on the receiver's watchdog) -------
  std::vector<PendingOffer> PendingOffers() const;
  std::vector<ReceiveSessionView> ActiveReceiveSessions() const;
  std::optional<ReceiveSessionView> CompletedReceiveSummary() const;
  std::vector<ReceivedText> ReceivedTexts() const;
  // The folder receives go to now.
  std::string ReceiveDir() const;
  // Blocks (examines the receive folder and may create it). Errors are protocol errors
  // ("CODE: message") or the file system's.
  Status Approve(const std::string& sessionId, const std::string& manifestSha256, ConflictDecision decision);
  void Reject(const std::string& sessionId);
  // By session id, transfer id or history id.
  void CancelTransfer(const std::string& id);
  void DismissText(const std::string& textId);
  void DismissReceiveSummary();
  // Receives go to `path` until the engine closes; the stored setting stays (blocks: creates the
  // folder).
  Status UseReceiveDirForThisRun(const std::string& path);

  // ----- Sending -----------------------------------------------------------------------------
  // Starts a send of the prepared items (1 to kMaxSendItems) to the target and returns at once; resolution
  // and hashing run on the job's thread, the transfer as a coroutine on the engine's runtime. Progress
  // and the outcome arrive as SendProgress / SendFinished events and through the job. Fails at
  // once only for a bad request (no items, too many, a malformed endpoint) or a closed engine.
  Result<std::shared_ptr<SendJob>> StartSend(const SendTarget& target, std::vector<DraftItem> items);
  // The sends that have not finished, oldest first.
  std::vector<SendJobSnapshot> ActiveSends() const;

  // ----- History -----------------------------------------------------------------------------
  // The store of this configuration folder. Reads are copies; mutations block (they rewrite the
  // history file and may move received files into the vault) and emit HistoryChanged.
  HistoryStore& History() const { return *history_; }
  uint64_t HistoryRevision() const;
  // DeleteOrTrash for front ends: see TrashOrDeleteRecord.
  Result<TrashOutcome> TrashOrDelete(const std::string& id) const {
    return TrashOrDeleteRecord(*history_, id);
  }

  // ----- Nearby devices ----------------------------------------------------------------------
  std::vector<NearbyPeer> NearbyPeers() const;
  // The service instance name a nearby device announces ("Studio (2)" when another device uses
  // "Studio"); empty once discovery no longer lists it.
  std::string NearbyInstanceName(const NearbyPeer& peer) const;
  // The discovery callback: merges a complete list of discovered services.
  void onMDNSPeers(const std::vector<discovery::PeerService>& list);
  void onMDNSPeers(const std::vector<DiscoveredService>& list);

  // The advertisement's pieces for a device name (see buildAdvertisement).
  net::AdvertisementFields buildAdvertisementFields(const std::string& deviceName) const;

  // ----- The folder's other programs (engine/owner.hpp) ----------------------------------------
  // Where this owner serves them; empty when it does not.
  std::string OwnerSocketPath() const;
  // Takes no new clients from now on (a short-lived owner that has done its own work); the
  // connected ones stay until Close. The folder stays locked until Close.
  void StopServing();
  // The clients connected now.
  size_t ClientCount() const;
  // Receives the messages other programs hand this owner, through dispatch, one at a time. With
  // none set they are refused. The desktop app's second launch hands over its arguments this way.
  void SetMessageHandler(MessageHandler handler);

  // Waits until no liveness probe is running (tests).
  void waitForProbes() const;
  // Blocks until every event emitted before the call has been handed to dispatch (with the
  // default dispatch: delivered). For tests; never call it from a handler.
  void SyncEvents() const;

 private:
  friend Result<std::shared_ptr<Engine>> StartEngine(EngineOptions, ChangeCallback, IncomingCallback);
  friend struct EngineTestAccess;
  friend class SendJobImpl;
  friend class OwnerServer;
  Engine() = default;

  std::optional<std::string> preferredLANAddress() const;
  void onProbeResult(const std::string& endpointKey, bool alive);
  void updateAdvertisement(const std::string& deviceName);
  // Stores the settings, writes them and emits SettingsChanged.
  Status commitSettings(const std::function<Status(engine::Settings&)>& change);
  void onReceiverChanged();
  // Event thread only.
  void syncReceiver();
  void onHistoryChanged(const HistoryRecord* rec, uint64_t revision);
  void cancelAndWaitSends(std::chrono::milliseconds bound);
  Result<NearbyPeer> findNearby(const std::string& want, std::chrono::milliseconds wait,
                                const ContextPtr& ctx);
  std::shared_ptr<discovery::Service> discovery() const;
  // Runs the message handler through dispatch and waits (bounded) for its answer.
  Result<Json> deliverMessage(const std::string& topic, const Json& body);

  EngineOptions options_;
  std::string configDir_;
  std::string settingsPath_;
  std::shared_ptr<const identity::TLSIdentity> identity_;
  std::shared_ptr<receiver::Receiver> receiver_;
  std::shared_ptr<HistoryStore> history_;
  // Discovery may start after the engine (StartDiscovery): read it through discovery().
  mutable std::mutex discoMu_;
  std::mutex discoStartMu_;  // one start at a time, and none once Close took the service
  std::shared_ptr<discovery::Service> mdnsSvc_;
  std::chrono::steady_clock::time_point discoStartedAt_{};
  std::shared_ptr<identity::PinPairResponder> pinResponder_;
  std::shared_ptr<EventHub> hub_;
  std::unique_ptr<LANWatch> lanWatch_;
  std::string ownFingerprint_;
  std::string osName_;

  // Taken before mu_ by every settings change and held until its file write ends, so that writes
  // reach the file in the order of the changes and never share the temporary file.
  std::mutex settingsWriteMu_;
  mutable std::mutex mu_;
  engine::Settings settings_;
  std::vector<NearbyPeer> peers_;
  std::vector<DiscoveredService> lastRawMDNS_;
  std::map<std::string, MonoTime> deadEndpoints_;  // until when (monotonic)
  std::set<std::string> probingEP_;
  LANStatusInfo lastLAN_;
  bool closed_ = false;
  std::condition_variable peersCv_;  // with mu_: the nearby list changed
  Subscription callbacks_;           // the two StartEngine callbacks
  // Set once StartEngine has stored every part: the event thread reads the receiver only after.
  std::atomic<bool> started_{false};

  // What the event thread last reported of the receiver (touched on the event thread only).
  struct ReceiverMirror {
    struct Session {
      std::chrono::steady_clock::time_point emittedAt{};
      int64_t confirmed = -1;
      HistoryState state;
    };
    std::set<std::string> offers;                     // "session/manifest digest"
    std::map<std::string, std::string> offerSession;  // offer key -> session id
    std::map<std::string, Session> sessions;
    std::set<std::string> finished;  // session ids whose outcome was reported
    std::set<std::string> reported;  // history ids reported as finished
    std::string views;               // texts and summary, as a comparison key
    bool timerArmed = false;
  } mirror_;

  std::shared_ptr<SendRegistry> sends_;
  // Set once by StartEngine and released with the engine: sends that outlive Close's bound hold
  // their own references.
  std::shared_ptr<IoRuntime> runtime_;

  std::shared_ptr<FolderLock> folderLock_;
  std::unique_ptr<OwnerServer> server_;
  MessageHandler messageHandler_;  // with mu_

  // Probes run on the runtime; Close waits for them so none outlives the engine's parts.
  mutable std::mutex probeMu_;
  mutable std::condition_variable probeCv_;
  int probesRunning_ = 0;
};

// Starts every component in order. Fatal failures: the configuration folder, the identity and
// the receiver. Discovery failing is tolerated (no nearby list); the responder always starts.
Result<std::shared_ptr<Engine>> StartEngine(EngineOptions options, ChangeCallback onChange = {},
                                            IncomingCallback onIncoming = {});
// The same with the default options and the given configuration folder (empty: default).
Result<std::shared_ptr<Engine>> StartEngine(const std::string& configDir, ChangeCallback onChange = {},
                                            IncomingCallback onIncoming = {});

}  // namespace quornale::engine
