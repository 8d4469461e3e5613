#pragma once
// Private to the receiver's server sources: one accepted connection, from the TLS handshake
// through the WebSocket, with a deadline on every stage.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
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

#include <chrono>
#include <memory>
#include <string>

#include "receiver/receiver_impl.hpp"

namespace quornale::receiver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

inline auto Redirect(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

class WsConn : public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(net::io_context& ioc, net::ssl::context& ctx, ReceiverImpl& receiver)
      : ws(net::make_strand(ioc), ctx), deadline(ws.get_executor()), receiver(receiver) {}

  WsStream ws;
  net::steady_timer deadline;
  ReceiverImpl& receiver;

  tcp::socket& socket() { return beast::get_lowest_layer(ws).socket(); }

  // Closes the socket if the current stage is not over within d. Runs on the connection's strand.
  void ArmDeadline(std::chrono::milliseconds d) {
    const uint64_t g = ++gen_;
    deadline.expires_after(d);
    deadline.async_wait([self = shared_from_this(), g](beast::error_code ec) {
      if (!ec && self->gen_ == g) self->CloseSocket();
    });
  }
  void Disarm() {
    ++gen_;
    deadline.cancel();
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

  // The WebSocket closing handshake with a code and reason, bounded in time; errors are ignored.
  // A free coroutine holding its own reference, so it may be spawned from a timer.
  static net::awaitable<void> CloseWith(std::shared_ptr<WsConn> self, websocket::close_code code,
                                        std::string reason) {
    if (self->closing_) co_return;
    self->closing_ = true;
    net::steady_timer guard(self->ws.get_executor());
    guard.expires_after(self->receiver.options().closeTimeout * 2);
    guard.async_wait([self](beast::error_code ec) {
      if (!ec) self->CloseSocket();
    });
    beast::error_code ec;
    co_await self->ws.async_close(websocket::close_reason(code, reason), Redirect(ec));
    guard.cancel();
    self->CloseSocket();
  }
  void SpawnClose(websocket::close_code code, std::string reason) {
    net::co_spawn(ws.get_executor(), CloseWith(shared_from_this(), code, std::move(reason)),
                  net::detached);
  }
  bool Closing() const { return closing_; }

  net::awaitable<beast::error_code> WriteText(std::string_view text) {
    beast::error_code ec;
    ws.text(true);
    ArmDeadline(receiver.options().writeTimeout);
    co_await ws.async_write(net::buffer(text.data(), text.size()), Redirect(ec));
    Disarm();
    co_return ec;
  }
  net::awaitable<beast::error_code> WriteBinary(const void* data, size_t size) {
    beast::error_code ec;
    ws.binary(true);
    ArmDeadline(receiver.options().writeTimeout);
    co_await ws.async_write(net::buffer(data, size), Redirect(ec));
    Disarm();
    co_return ec;
  }

 private:
  uint64_t gen_ = 0;
  bool closing_ = false;
};

// The two WebSocket endpoints, run after the upgrade.
net::awaitable<void> RunControlChannel(std::shared_ptr<WsConn> conn, std::string peerHost);
net::awaitable<void> RunFileChannel(std::shared_ptr<WsConn> conn);

}  // namespace quornale::receiver
