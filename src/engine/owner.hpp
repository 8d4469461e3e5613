#pragma once
// One owner per configuration folder.
//
// The process that starts the engine on a configuration folder owns that folder for its lifetime:
// it holds an exclusive lock on the folder's lock file "owner.lock", and nothing else writes the
// folder's history, settings or identity while it lives. The lock is an open-file-description
// lock (fcntl F_OFD_SETLK), so the kernel drops it when the process ends, however it ends: a crash
// or a kill -9 never leaves a stale lock, and the next program takes the folder at once. The lock
// file's content describes the owner (pid, program, the socket it serves on); it is believed only
// while the lock is held, and it is never deleted (deleting a lock file races with its next taker).
//
// An owner whose engine runs its receiver (the desktop app, `quornale-cli receive`/`code`, and the
// short-lived engines of `send` and `peers`) serves the folder's other programs on a local socket:
// a filesystem socket (never the abstract namespace) in $XDG_RUNTIME_DIR, else in the
// configuration folder, named "quornale-<hash>.sock" after a hash of the folder's path, mode
// 0600, and each connecting peer's uid checked (SO_PEERCRED) against the owner's. The other
// programs become its clients (OwnerClient): they ask the owner's engine to do what they would
// otherwise have done on the files themselves, and receive its events. An offline engine (a
// `history` or `settings` command without an owner) holds the lock for its few milliseconds and
// serves nobody; whoever comes meanwhile waits for it.
//
// The messages are JSON lines (engine/owner_wire.hpp has the framing and the table of requests).
//
// How front ends use it:
//   * A program that must own the folder (the desktop app, `receive`): TryLockFolder. When another
//     process holds the lock, LockAttempt::holder says who (pid, program, whether it ends on its
//     own soon). Refuse with DescribeOwner's text, or (the desktop's single-instance hand-over)
//     ConnectToOwner and OwnerClient::SendMessage the launch's arguments to it, then exit.
//     Otherwise pass the lock to StartEngine in EngineOptions::folderLock.
//   * A program that only needs what the folder holds (`history`, `settings`, `send`, `peers`):
//     OwnOrConnect, then either start an engine with the lock or work through the client.
//   * The owner's front end receives such messages through Engine::SetMessageHandler.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "engine/events.hpp"

namespace quornale::engine {

class SendJob;

inline constexpr const char* kOwnerLockFileName = "owner.lock";

// Who owns a configuration folder, as its lock file (or the owner's greeting) says.
struct OwnerInfo {
  int pid = 0;             // 0: not described yet (the owner is starting)
  std::string program;     // "quornale-cli receive", "Quornale" (the desktop app), ...
  std::string socketPath;  // empty: it serves no other programs (an offline command)
  bool transient = false;  // it ends on its own soon (a send, a listing, an offline command)
};

// "quornale-cli receive (pid 1234)"; "another program" when nothing is known yet.
std::string DescribeOwner(const OwnerInfo& owner);

// The held lock of a configuration folder. Dropping the last reference (or Release) gives the
// folder free; the kernel does the same when the process dies.
class FolderLock {
 public:
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::string& ConfigDir() const { return dir_; }
  // Rewrites the lock file's description of this owner (the pid is always this process's).
  Status Describe(const OwnerInfo& info);
  // Gives the folder free now. Idempotent.
  void Release();
  bool Held() const;

 private:
  friend struct LockAccess;
  FolderLock() = default;
  std::string dir_;
  int fd_ = -1;
};

// The outcome of one attempt: exactly one of the two is set.
struct LockAttempt {
  std::shared_ptr<FolderLock> lock;  // this process owns the folder now
  std::optional<OwnerInfo> holder;   // another process (or another lock of this one) owns it
};

// Takes the folder's lock if nobody holds it (creating the folder, 0700, and the lock file, 0600).
// Never blocks. Fails only when the lock file cannot be opened or locked for another reason.
Result<LockAttempt> TryLockFolder(const std::string& configDir);
// Who holds the folder's lock now; nullopt when nobody does (or the folder has no lock file).
std::optional<OwnerInfo> FindOwner(const std::string& configDir);
// Where an owner of this folder puts its socket: `socketDir` when given, else $XDG_RUNTIME_DIR,
// else the folder itself; the name comes from a hash of the folder's absolute path.
std::string OwnerSocketPath(const std::string& configDir, const std::string& socketDir = {});

// ---------------------------------------------------------------------------------------------
// Clients

struct ClientOptions {
  // How this program introduces itself to the owner ("quornale-cli history").
  std::string program;
  // For the connection and the greeting.
  std::chrono::milliseconds connectTimeout{10000};
  // For each request (moving a large received folder into the trash takes its time).
  std::chrono::milliseconds requestTimeout{600000};
  // Runs event closures on the front end's thread (like EngineOptions::dispatch). Empty: the
  // client's own event thread runs them.
  Dispatch dispatch;
  // Called once when the connection ends, for whatever reason (on the client's reader thread: it
  // must only queue work).
  std::function<void()> onDisconnect;
};

// What the owner said about itself when the connection was made.
struct OwnerGreeting {
  OwnerInfo owner;
  std::string configDir;
  std::string fingerprint;
  bool discoveryRunning = false;
  // How long its discovery has been running (0 without discovery).
  std::chrono::milliseconds discoveryAge{0};
};

// A nearby device as the owner lists it, with the instance name discovery saw it under ("Name (2)"
// when another device uses its name).
struct OwnerNearbyPeer {
  NearbyPeer peer;
  std::string instanceName;
};

// A connection to the owner of a configuration folder. Every request blocks until the owner
// answers (or the connection ends); any thread may call them, one at a time or concurrently.
// Events (send progress and results, and what Watch asks for) arrive through Subscribe, in the
// order the owner emitted them.
class OwnerClient {
 public:
  virtual ~OwnerClient() = default;

  virtual const OwnerGreeting& Greeting() const = 0;
  const OwnerInfo& Owner() const { return Greeting().owner; }
  virtual bool Connected() const = 0;
  // Ends the connection; the owner cancels the sends this client started and did not see end.
  virtual void Close() = 0;

  virtual Subscription Subscribe(EventHandler handler) = 0;
  // Asks the owner to stream these events too: "peers" (PeersChanged), "history"
  // (HistoryChanged), "settings" (SettingsChanged), "sends" (every send, not only this client's).
  virtual Status Watch(const std::vector<std::string>& kinds) = 0;

  // Settings and trust list (the owner writes them).
  virtual Result<engine::Settings> Settings() = 0;
  virtual Status SetDeviceName(const std::string& name) = 0;
  virtual Status SetReceiveDir(const std::string& path) = 0;
  virtual Status SetTrustedAutoSave(bool on) = 0;
  virtual Status TrustPeer(const std::string& fingerprint, const std::string& name,
                           const std::string& platform) = 0;
  virtual Status UntrustPeer(const std::string& fingerprint) = 0;

  // The owner's history store.
  virtual Result<std::vector<HistoryRecord>> ListHistory(bool trash) = 0;
  virtual Result<std::optional<HistoryRecord>> GetHistory(const std::string& id) = 0;
  virtual Result<TrashOutcome> DeleteOrTrash(const std::string& id) = 0;
  virtual Status DeleteHistory(const std::string& id) = 0;
  virtual Status RestoreHistory(const std::string& id) = 0;
  virtual Status EmptyTrash() = 0;

  // Nearby devices: the owner's list at once. StartDiscovery starts the owner's discovery when it
  // does not run yet (an owner started without it); the answer is how long it has been running.
  virtual Result<std::vector<OwnerNearbyPeer>> NearbyPeers() = 0;
  virtual Result<std::chrono::milliseconds> StartDiscovery() = 0;
  virtual Status RefreshDiscovery() = 0;

  // A send job of the owner. The returned job follows the owner's: Snapshot, Wait and WaitFor see
  // its progress, Cancel cancels it there (the receiver is told). When the connection ends
  // before the send does, the job ends as Failed.
  virtual Result<std::shared_ptr<SendJob>> StartSend(const SendTarget& target,
                                                     std::vector<DraftItem> items) = 0;

  // Hands the owner's front end a message (see Engine::SetMessageHandler) and returns its answer.
  virtual Result<Json> SendMessage(const std::string& topic, const Json& body) = 0;

  // Any request of the protocol, for what has no typed call.
  virtual Result<Json> Call(const std::string& op, const Json& args) = 0;
};

// Connects to the owner of the folder (the socket its lock file names). Fails when nobody serves
// the folder, when the owner refuses (another user, another protocol version), or on timeout.
Result<std::unique_ptr<OwnerClient>> ConnectToOwner(const std::string& configDir, ClientOptions options = {});

struct OwnOrConnectOptions {
  ClientOptions client;
  // How long to wait for a folder held by a process that serves nobody (an offline command) or
  // that is starting or stopping, before giving up.
  std::chrono::milliseconds wait{30000};
  // Called once when the attempt has to wait, with whoever holds the folder.
  std::function<void(const OwnerInfo&)> onWait;
  // Polled while waiting; true ends the wait with a cancellation error.
  std::function<bool()> cancelled;
};

// Either takes the folder's lock (nobody owned it) or connects to the process that owns it.
struct FolderAccess {
  std::shared_ptr<FolderLock> lock;
  std::unique_ptr<OwnerClient> client;
};
Result<FolderAccess> OwnOrConnect(const std::string& configDir, OwnOrConnectOptions options = {});

}  // namespace quornale::engine
