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

namespace quornale::engine {
class Engine;
}

namespace quornale::cli {

enum ExitCode : int {
  kExitOK = 0,
  kExitFailure = 1,      // the operation failed (transfer error, engine could not start, ...)
  kExitUsage = 2,        // bad command line
  kExitDeclined = 3,     // the receiver declined the offer
  kExitNotFound = 4,     // no such device, or the code/invitation could not be resolved
  kExitInterrupted = 130,  // a send stopped by Ctrl-C or SIGTERM (cancel notice sent)
};

struct GlobalOptions {
  bool json = false;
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
enum class EngineUse { Offline, SendDirect, SendNearby, Peers, Receive };
// Starts the engine for a command and prints the start failure the way the desktop app does.
std::shared_ptr<engine::Engine> StartEngineFor(const GlobalOptions& g, Output& out, EngineUse use);
// The configuration folder the command works on (created when missing).
std::optional<std::string> ResolveConfigDir(const GlobalOptions& g, Output& out);

}  // namespace quornale::cli
