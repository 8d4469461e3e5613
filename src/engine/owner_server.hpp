#pragma once
// The owner's side of the local socket: accepts the folder's other programs, checks who they are,
// answers their requests with the engine and streams them its events. Internal to the engine.
//
// Threads: one accepting thread, and one thread per connection that reads its requests, runs
// them (a request may block on the disk; it delays only that client) and writes what is queued
// for it. Events are queued by the engine's event thread and never wait for a client: a client
// that lets more than kMaxQueuedBytes pile up is closed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "engine/owner.hpp"

namespace quornale::engine {

class Engine;

class OwnerServer {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxQueuedBytes = 32u * 1024 * 1024;
  // How long a new connection may take to greet.
  static constexpr std::chrono::seconds kHelloTimeout{10};

  // Binds the socket at OwnerSocketPath (socketDir, else $XDG_RUNTIME_DIR), falling back to the
  // configuration folder itself. The caller holds the folder's lock, so a socket file left there
  // by a previous owner that died is this folder's and is replaced.
  static Result<std::unique_ptr<OwnerServer>> Listen(const std::string& configDir,
                                                     const std::string& socketDir);
  ~OwnerServer();

  const std::string& SocketPath() const { return path_; }
  // Starts accepting; `self` is how the owner describes itself in its greeting.
  void Start(const std::shared_ptr<Engine>& engine, const OwnerInfo& self);
  // No new connections: the listening socket closes and its file goes. Existing ones stay.
  void StopAccepting();
  // Ends every connection after letting each write what is queued (at most `flush`).
  void Close(std::chrono::milliseconds flush);
  size_t ConnectionCount() const;

  struct Conn;

 private:
  OwnerServer() = default;
  void acceptLoop();
  void reapLocked();
  void onEvent(const Event& ev);
  void serve(const std::shared_ptr<Conn>& c);
  bool handleLine(Conn& c, const std::string& line);
  void handleRequest(Conn& c, int64_t id, const std::string& op, const Json& args);
  Result<OrderedJson> perform(Conn& c, Engine& e, const std::string& op, const Json& args);

  std::string path_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  std::weak_ptr<Engine> engine_;
  OwnerInfo self_;
  Subscription events_;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  bool accepting_ = false;
  bool closed_ = false;
};

}  // namespace quornale::engine
