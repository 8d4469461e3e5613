#pragma once
// Shared pieces of quornale-cli's commands.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/output.hpp"
#include "engine/events.hpp"
#include "engine/owner.hpp"

namespace quornale::engine {
class Engine;
}

namespace quornale::cli {

enum ExitCode : int {
  kExitOK = 0,
  kExitFailure = 1,        // the operation failed (transfer error, engine could not start, ...)
  kExitUsage = 2,          // bad command line
  kExitDeclined = 3,       // the receiver declined the offer
  kExitNotFound = 4,       // no such device, or the code/invitation could not be resolved
  kExitFolderInUse = 5,    // another program owns the configuration folder and cannot serve this
                           // command (a second receive; an owner that refused this program)
  kExitInterrupted = 130,  // a send stopped by Ctrl-C or SIGTERM (cancel notice sent)
};

struct GlobalOptions {
  bool json = false;
  bool verbose = false;   // diagnostics (info and debug) on stderr
  std::string configDir;  // empty: the per-user configuration folder
};

enum class AcceptMode { Ask, Trusted, All, None };

struct ReceiveOptions {
  std::string dir;
  std::string accept;  // empty: "ask" when stdin is a terminal, else "trusted"
};

struct SendOptions {
  std::string to;
  std::string code;
  std::string host;
  int port = 0;
  std::string fingerprint;
  std::vector<std::string> texts;
  std::vector<std::string> paths;
  int waitSeconds = 5;
};

struct PeersOptions {
  bool watch = false;
  int seconds = 3;
};

int RunReceive(const GlobalOptions& g, const ReceiveOptions& r, bool issueCodes);
int RunSend(const GlobalOptions& g, const SendOptions& s);
int RunPeers(const GlobalOptions& g, const PeersOptions& p);
int RunHistory(const GlobalOptions& g, const std::vector<std::string>& args);
int RunSettings(const GlobalOptions& g, const std::vector<std::string>& args);

// The command's main thread runs closures that other threads hand it (engine events, signals),
// and can wait for them together with another file descriptor (standard input while asking).
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread.
  void Post(std::function<void()> fn);
  void Wake() { Post({}); }
  // Main thread: waits until work is posted, `fd` (when >= 0) is readable or the timeout passes
  // (negative: no timeout), then runs what was posted. True when `fd` is readable.
  bool RunOnce(std::chrono::milliseconds timeout, int fd = -1);
  // Main thread: runs what is posted without waiting.
  void RunPending();

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> queue_;
  int wakeFd_ = -1;
};
EventLoop& MainLoop();

// SIGINT/SIGTERM: blocked in every thread and taken by one watcher thread. The first signal sets
// the flag, runs the registered action and wakes the main loop; a second one ends the process.
void InstallSignalHandling();
bool Interrupted();
void SetInterruptAction(std::function<void()> action);

// How a command uses the engine.
// SendDirect: to a code or an endpoint (no discovery needed); SendNearby: to a device found nearby.
// PeersWatch: like Peers, but it runs until it is stopped.
enum class EngineUse { Offline, SendDirect, SendNearby, Peers, PeersWatch, Receive };
// Starts the engine for a command on the folder whose lock the command holds, and prints the
// start failure the way the desktop app does. `command` names it to the folder's other programs.
std::shared_ptr<engine::Engine> StartEngineFor(const GlobalOptions& g, Output& out, EngineUse use,
                                               std::shared_ptr<engine::FolderLock> lock,
                                               const std::string& command);
// The configuration folder the command works on (created when missing).
std::optional<std::string> ResolveConfigDir(const GlobalOptions& g, Output& out);

// How a command reaches its configuration folder: it owns it (holds its lock and starts the
// engine on it) or it is a client of the program that owns it.
struct FolderAccess {
  std::string dir;
  std::shared_ptr<engine::FolderLock> lock;
  std::unique_ptr<engine::OwnerClient> client;
  int failure = kExitOK;  // set (and printed) when neither worked
};
FolderAccess OpenFolder(const GlobalOptions& g, Output& out, const std::string& command,
                        std::function<void()> onDisconnect = {});
// A short-lived owner that has done its own work takes no new clients and lets the sends its
// clients started finish (Ctrl-C stops them), so that they are not cut off.
void FinishServing(engine::Engine& e, Output& out);

}  // namespace quornale::cli
