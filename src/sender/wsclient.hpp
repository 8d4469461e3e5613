#pragma once
// Blocking WebSocket-over-TLS client used by the send task. Every call takes the send's context and an
// absolute deadline; a call that runs out of time or whose context ends tears the connection down and
// fails. One read and any number of writes (from several threads) may be in flight at once: writes are
// queued and go out one after another, so the cancel notice can be written while the send task reads.
// Boost, Beast and OpenSSL stay inside wsclient.cpp.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "sender/context.hpp"

namespace quornale::sender::detail {

inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Configures TLS for one send: the pinned client configuration (TLS 1.3 only, the receiver's leaf must
// have the expected fingerprint) and the I/O thread that serves both of the send's connections.
class WsTransport {
 public:
  // Fails with the errors of the pinned client configuration (for example "invalid expected
  // certificate SHA-256 hex").
  static Result<std::shared_ptr<WsTransport>> Create(std::string_view expectedCertSha256,
                                                     std::chrono::milliseconds tlsHandshakeTimeout);
  ~WsTransport();
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit WsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class WsConn {
 public:
  // Connects to host:port, runs the TLS handshake with the pinned check and the WebSocket upgrade for
  // `target` ("/ws" or "/file"). Incoming messages longer than readLimit fail the read.
  static Result<std::shared_ptr<WsConn>> Open(const std::shared_ptr<WsTransport>& transport,
                                              const ContextPtr& ctx, const std::string& host, uint16_t port,
                                              const std::string& target, SteadyTime deadline,
                                              size_t readLimit);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  Status WriteText(const ContextPtr& ctx, std::string_view text, SteadyTime deadline);
  Status WriteBinary(const ContextPtr& ctx, std::span<const uint8_t> data, SteadyTime deadline);
  // Queues `text` behind the writes in flight and returns at once. Once it is written or has
  // failed (a write that takes longer than writeTimeout tears the connection down), waits `linger`
  // and calls `then` on the I/O thread; `then` must not block.
  void WriteTextThen(std::string text, std::chrono::milliseconds writeTimeout,
                     std::chrono::milliseconds linger, std::function<void()> then);
  // Only one Read may run at a time.
  Result<WsMessage> Read(const ContextPtr& ctx, SteadyTime deadline);
  // Closure with the given status and reason, bounded by `timeout`: after the close frame the
  // connection reads and drops what the receiver still sends until the receiver closes, so that
  // the close is not destroyed by a reset; then the socket is closed. Idempotent; later calls of
  // any method fail at once.
  void Close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  WsConn(std::shared_ptr<WsTransport> transport, std::shared_ptr<Impl> impl);
  Status write(const ContextPtr& ctx, bool binary, std::span<const uint8_t> data, SteadyTime deadline);
  std::shared_ptr<WsTransport> transport_;
  std::shared_ptr<Impl> impl_;
};

// A read that ended because the receiver closed with a stated reason fails with this prefix and
// the reason.
inline constexpr std::string_view kClosedByReceiverPrefix = "receiver closed the connection: ";

// Joins host and port for an address: "[host]:port" when the host holds a colon, else "host:port".
std::string JoinHostPort(std::string_view host, int port);

}  // namespace quornale::sender::detail
