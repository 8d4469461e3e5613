#pragma once
// Private to the receiver's server sources: one accepted connection, from the TLS handshake
// through the WebSocket, with a deadline on every stage.
//
// Every time bound of a connection is set through WsConn, in one of two forms:
//  - a stage bound (Expire): the TLS handshake with the request headers, one message read or
//    written, a plain HTTP answer, the close. When it passes, the TCP connection is dropped: the
//    stream's own timer (beast::tcp_stream) closes the socket and the operation in progress fails.
//  - a protocol bound (CloseUnlessReached): the peer must get to a point of the protocol (a hello
//    admitted, a file handshake read) in time, across as many messages as it takes, or the
//    connection is closed with a code and reason the peer can read.
#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "receiver/receiver_impl.hpp"

namespace quornale::receiver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// How long, and for how many bytes, a closing connection keeps reading what its peer still sends.
struct LingerLimits {
  std::chrono::milliseconds time{};
  size_t maxBytes = 0;
};

// The TLS layer under the WebSocket. It has a type of its own so that the teardown the WebSocket
// layer runs after every close frame it sends by itself (a message over the read limit, a protocol
// error, the answer to the peer's close) is the first half of our lingering close (AsyncShutSend)
// instead of a two-way TLS shutdown, which fails at the first record the peer still sends and
// leaves the socket to be closed on unread bytes.
class TlsStream : public beast::ssl_stream<beast::tcp_stream> {
 public:
  using beast::ssl_stream<beast::tcp_stream>::ssl_stream;

  LingerLimits limits;

  // Starts the close and its single time bound; false when it had already started.
  bool BeginClose() {
    if (closing_) return false;
    closing_ = true;
    closeDeadline_ = std::chrono::steady_clock::now() + limits.time;
    return true;
  }
  // A close frame is on its way (ours or the WebSocket layer's): nothing more is written.
  bool Closing() const { return closing_; }
  std::chrono::steady_clock::time_point CloseDeadline() const { return closeDeadline_; }

 private:
  friend class ShutSendOp;
  friend class DrainOp;
  bool closing_ = false;
  bool sendShut_ = false;
  bool drained_ = false;
  std::chrono::steady_clock::time_point closeDeadline_{};
};

// The lingering close is two halves: once the close frame is out, AsyncShutSend sends the TLS
// close_notify (without waiting for the peer's: the peer may still be sending) and shuts the
// sending direction; later, when the connection's own work is done, AsyncDrain reads and drops
// whatever the peer still sends until it closes, the byte cap is reached or the time bound passes,
// and only then closes the socket. Closing at once would make the kernel answer the
// peer's unread bytes with a reset, which destroys the close frame before the peer has read it.
// Between the halves nothing reads; the peer is held back by flow control, never reset. Both
// complete without error.
class ShutSendOp {
 public:
  explicit ShutSendOp(TlsStream& s) : s_(s) {}

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}) {
    auto& tcp = beast::get_lowest_layer(s_);
    if (!started_) {
      started_ = true;
      if (s_.sendShut_) return self.complete({});
      s_.sendShut_ = true;
      s_.BeginClose();
      tcp.expires_at(s_.closeDeadline_);
      SSL* ssl = s_.native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      return s_.async_shutdown(std::move(self));
    }
    tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
    self.complete({});
  }

 private:
  TlsStream& s_;
  bool started_ = false;
};

class DrainOp {
 public:
  explicit DrainOp(TlsStream& s) : s_(s) {}

  template <class Self>
  void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
    auto& tcp = beast::get_lowest_layer(s_);
    if (!buffer_) {
      if (!s_.sendShut_ || s_.drained_) return self.complete({});
      s_.drained_ = true;
      // The whole bound from here: until now nothing was read, so the peer could not go on.
      tcp.expires_after(s_.limits.time);
      buffer_ = std::make_unique<std::array<char, 16384>>();
      left_ = s_.limits.maxBytes;
    } else {
      left_ -= std::min(left_, n);
      if (ec || left_ == 0) {
        tcp.close();
        return self.complete({});
      }
    }
    tcp.async_read_some(net::buffer(*buffer_), std::move(self));
  }

 private:
  TlsStream& s_;
  std::unique_ptr<std::array<char, 16384>> buffer_;
  size_t left_ = 0;
};

template <class Token>
auto AsyncShutSend(TlsStream& s, Token&& token) {
  return net::async_compose<Token, void(beast::error_code)>(ShutSendOp(s), token, s);
}
template <class Token>
auto AsyncDrain(TlsStream& s, Token&& token) {
  return net::async_compose<Token, void(beast::error_code)>(DrainOp(s), token, s);
}

// Found by argument-dependent lookup from the WebSocket layer's own closes.
template <class Handler>
void async_teardown(beast::role_type, TlsStream& s, Handler&& handler) {
  AsyncShutSend(s, std::forward<Handler>(handler));
}

using WsStream = websocket::stream<TlsStream>;

inline auto Redirect(beast::error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(net::io_context& ioc, net::ssl::context& ctx, ReceiverImpl& receiver)
      : ws(net::make_strand(ioc), ctx), receiver(receiver), protocolTimer_(ws.get_executor()) {
    ws.next_layer().limits = {receiver.options().lingerTimeout, receiver.options().lingerMaxBytes};
  }

  WsStream ws;
  ReceiverImpl& receiver;

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

  // The stage that starts now must be over within d, or the connection is dropped. Strand only.
  void Expire(std::chrono::milliseconds d) { beast::get_lowest_layer(ws).expires_after(d); }
  void ExpireAt(std::chrono::steady_clock::time_point t) { beast::get_lowest_layer(ws).expires_at(t); }
  // Between stages: no bound.
  void ExpireNever() { beast::get_lowest_layer(ws).expires_never(); }

  // The peer must reach the protocol's next point within d (Reached), or the connection is
  // closed with this code and reason (RequestClose). Strand only.
  void CloseUnlessReached(std::chrono::milliseconds d, websocket::close_code code, std::string reason) {
    const uint64_t g = ++protocolGen_;
    protocolTimer_.expires_after(d);
    protocolTimer_.async_wait(
        [self = shared_from_this(), g, code, reason = std::move(reason)](beast::error_code ec) mutable {
          // A bound that was lifted may have fired already; its generation tells.
          if (!ec && self->protocolGen_ == g) self->RequestClose(code, std::move(reason));
        });
  }
  void Reached() {
    ++protocolGen_;
    protocolTimer_.cancel();
  }

  // Drops the TCP connection; every pending operation fails. Strand only.
  void CloseSocket() {
    beast::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
  // Thread-safe form of CloseSocket.
  void Abort() {
    net::post(ws.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }
  // Thread-safe: the receiver is stopping. An open WebSocket is closed with 1001 and the reason
  // (see RequestClose), so the peer learns why instead of seeing its connection reset; any other
  // connection (still in its TLS or HTTP handshake) is dropped. A connection whose close is under
  // way is left to finish it: a stopping receiver asks more than once (for the transfer, then for
  // every connection), and the WebSocket is no longer open once the first close has cut its read,
  // so dropping it then would reset the connection under the close frame it has just sent.
  void Stop(std::string reason) {
    net::post(ws.get_executor(), [self = shared_from_this(), reason = std::move(reason)]() mutable {
      if (self->requested_ || self->ws.next_layer().Closing()) return;
      if (self->ws.is_open()) {
        self->RequestClose(websocket::close_code::going_away, std::move(reason));
      } else {
        self->CloseSocket();
      }
    });
  }

  // Every close with a code and reason goes through here: the close frame, then the first half
  // of the lingering close (AsyncShutSend); Linger, when the connection's task ends, does the
  // rest. Runs once; errors are ignored. The frame is written below the WebSocket layer because
  // that layer may already be unusable (a read cancelled by a timer's close request) and because
  // its own close would first wait for the peer's close frame, reading the peer's data at the
  // WebSocket level without a byte cap.
  net::awaitable<void> Close(websocket::close_code code, std::string_view reason) {
    auto self = shared_from_this();
    TlsStream& tls = ws.next_layer();
    if (!tls.BeginClose()) co_return;
    Reached();
    beast::error_code ec;
    const std::string frame = CloseFrame(code, reason);
    ExpireAt(tls.CloseDeadline());
    co_await net::async_write(tls, net::buffer(frame), Redirect(ec));
    co_await AsyncShutSend(tls, Redirect(ec));
  }

  // The end of the lingering close of a connection that sent a close frame (AsyncDrain): the
  // connection's task runs it last, so it keeps its slot until the peer has closed or the bound
  // has passed, and nothing else waits for it. Nothing happens on a connection that is not closing.
  net::awaitable<void> Linger() {
    auto self = shared_from_this();
    beast::error_code ec;
    co_await AsyncDrain(ws.next_layer(), Redirect(ec));
  }

  // For the connection's timers: the reader runs the close with this code and reason at its next
  // read, and a read already waiting is cancelled so that this happens now. A write in progress
  // finishes first. Strand only.
  void RequestClose(websocket::close_code code, std::string reason) {
    if (requested_ || ws.next_layer().Closing()) return;
    requested_ = Requested{code, std::move(reason)};
    beast::error_code ec;
    if (reading_) socket().cancel(ec);
  }

  // Strand only: a read waiting now ends with operation_aborted; the reader learns why from
  // whoever asked (unlike RequestClose, nothing is sent).
  void InterruptRead() {
    beast::error_code ec;
    if (reading_) socket().cancel(ec);
  }

  // Reads one message within d (the connection is dropped when d passes). A close requested
  // meanwhile is run here and the read then fails with operation_aborted.
  net::awaitable<beast::error_code> Read(beast::flat_buffer& buffer, std::chrono::milliseconds d) {
    beast::error_code ec;
    if (!requested_) {
      Expire(d);
      reading_ = true;
      co_await ws.async_read(buffer, Redirect(ec));
      reading_ = false;
      ExpireNever();
    }
    if (requested_) {
      co_await Close(requested_->code, requested_->reason);
      co_return net::error::operation_aborted;
    }
    co_return ec;
  }

  net::awaitable<beast::error_code> WriteText(std::string_view text) {
    beast::error_code ec;
    ws.text(true);
    Expire(receiver.options().writeTimeout);
    co_await ws.async_write(net::buffer(text.data(), text.size()), Redirect(ec));
    ExpireNever();
    co_return ec;
  }
  net::awaitable<beast::error_code> WriteBinary(const void* data, size_t size) {
    beast::error_code ec;
    ws.binary(true);
    Expire(receiver.options().writeTimeout);
    co_await ws.async_write(net::buffer(data, size), Redirect(ec));
    ExpireNever();
    co_return ec;
  }

 private:
  struct Requested {
    websocket::close_code code;
    std::string reason;
  };

  // A server's close frame: unmasked, the status in network order, the reason cut to the 123
  // bytes a control frame leaves for it.
  static std::string CloseFrame(websocket::close_code code, std::string_view reason) {
    reason = reason.substr(0, 123);
    const auto status = static_cast<uint16_t>(code);
    std::string f;
    f.push_back(static_cast<char>(0x88));  // FIN, opcode close
    f.push_back(static_cast<char>(2 + reason.size()));
    f.push_back(static_cast<char>(status >> 8));
    f.push_back(static_cast<char>(status & 0xff));
    f.append(reason);
    return f;
  }

  net::steady_timer protocolTimer_;
  uint64_t protocolGen_ = 0;
  bool reading_ = false;
  std::optional<Requested> requested_;
};

// The two WebSocket endpoints, run after the upgrade.
net::awaitable<void> RunControlChannel(std::shared_ptr<WsConn> conn, std::string peerHost);
net::awaitable<void> RunFileChannel(std::shared_ptr<WsConn> conn);

}  // namespace quornale::receiver
