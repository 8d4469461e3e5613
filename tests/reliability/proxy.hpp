#pragma once
// A TCP relay on 127.0.0.1 placed between a sender and a receiver to inject network faults. TLS
// runs end to end through it; the relay only moves bytes, so it can silence one direction of a
// connection or cut a connection in the middle of a transfer. Connections are numbered in the
// order they were accepted (for one send: 0 is "/ws", 1 is "/file").
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quornale::reliability {

class FaultProxy {
 public:
  explicit FaultProxy(uint16_t targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t Port() const { return port_; }

  // May be called before the connection exists. Once connection `conn` has carried more than `afterUpBytes`
  // from the client, bytes from the server on it are read and thrown away: the client hears nothing more.
  void SilenceServerAfter(size_t conn, uint64_t afterUpBytes);
  // Cuts connection `conn` at once (both sides see the connection end).
  void Cut(size_t conn);
  // Bytes the client sent on connection `conn` so far (0 when it does not exist yet).
  uint64_t UpBytes(size_t conn) const;
  size_t Connections() const;

 private:
  struct Link;
  void acceptLoop();
  void relay(const std::shared_ptr<Link>& link);

  uint16_t target_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Link>> links_;
  std::map<size_t, uint64_t> silencePlan_;  // for connections not accepted yet
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace quornale::reliability
