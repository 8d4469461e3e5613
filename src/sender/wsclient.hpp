#pragma once
// WebSocket-over-TLS client of the send coroutine. Every operation is an awaitable that takes the
// send's context and an absolute deadline; an operation that runs out of time or whose context ends
// tears the connection down and fails. Both of a send's connections live on the send's strand (the
// transport's executor), and every operation must be awaited from a coroutine running there. One
// read and any number of writes may be in flight at once: writes are queued and go out one after
// another, so the cancel notice (queued from any thread) can be written while the send reads.
// Beast and OpenSSL stay inside wsclient.cpp; only the awaitable and executor types show here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "sender/context.hpp"

namespace quornale::sender::detail {

inline constexpr SteadyTime kNoDeadline = SteadyTime::max();

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Configures TLS for one send: the pinned client configuration (TLS 1.3 only, the receiver's leaf must
// have the expected fingerprint) and the strand, on the given runtime, that serves the send and both
// of its connections. The transport does not keep the runtime alive: its owner does, for longer than
// the send (a runtime kept alive by one of its own pending handlers would never be released).
class WsTransport {
 public:
  // Fails with the errors of the pinned client configuration (for example "invalid expected
  // certificate SHA-256 hex").
  static Result<std::shared_ptr<WsTransport>> Create(IoRuntime& runtime, std::string_view expectedCertSha256,
                                                     std::chrono::milliseconds tlsHandshakeTimeout);
  ~WsTransport();
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  // The send's strand: the send coroutine runs here, and so do both connections' handlers.
  const boost::asio::any_io_executor& executor() const;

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
  static boost::asio::awaitable<Result<std::shared_ptr<WsConn>>> Open(std::shared_ptr<WsTransport> transport,
                                                                      ContextPtr ctx, std::string host,
                                                                      uint16_t port, std::string target,
                                                                      SteadyTime deadline, size_t readLimit);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The bytes must stay valid until the awaitable completes (which it does only once the
  // connection no longer uses them, also after a deadline or a cancel).
  boost::asio::awaitable<Status> WriteText(const ContextPtr& ctx, std::string_view text, SteadyTime deadline);
  boost::asio::awaitable<Status> WriteBinary(const ContextPtr& ctx, std::span<const uint8_t> data,
                                             SteadyTime deadline);
  // Queues `text` behind the writes in flight and returns at once. Once it is written or has
  // failed (a write that takes longer than writeTimeout tears the connection down), waits `linger`
  // and calls `then` on the send's strand; `then` must not block. Callable from any thread.
  void WriteTextThen(std::string text, std::chrono::milliseconds writeTimeout,
                     std::chrono::milliseconds linger, std::function<void()> then);
  // Only one Read may run at a time.
  boost::asio::awaitable<Result<WsMessage>> Read(const ContextPtr& ctx, SteadyTime deadline);
  // Closure with the given status and reason, bounded by `timeout`: after the close frame the
  // connection reads and drops what the receiver still sends until the receiver closes, so that
  // the close is not destroyed by a reset; then the socket is closed. Idempotent; later calls of
  // any method fail at once.
  boost::asio::awaitable<void> Close(uint16_t code, std::string reason, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  WsConn(std::shared_ptr<WsTransport> transport, std::shared_ptr<Impl> impl);
  boost::asio::awaitable<Status> write(const ContextPtr& ctx, bool binary, std::span<const uint8_t> data,
                                       SteadyTime deadline);
  std::shared_ptr<WsTransport> transport_;
  // Every handler of the connection holds this, never the WsConn or the transport.
  std::shared_ptr<Impl> impl_;
};

// A read that ended because the receiver closed with a stated reason fails with this prefix and
// the reason.
inline constexpr std::string_view kClosedByReceiverPrefix = "receiver closed the connection: ";

// Joins host and port for an address: "[host]:port" when the host holds a colon, else "host:port".
std::string JoinHostPort(std::string_view host, int port);

}  // namespace quornale::sender::detail
