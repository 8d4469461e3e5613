#include "sender/wsclient.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/encoding.hpp"
#include "common/io_runtime_asio.hpp"
#include "common/random.hpp"
#include "sender/pinning.hpp"

namespace quornale::sender::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// What a closing connection reads and drops at most before it closes anyway: far more than the
// receiver ever has in flight towards a sender (acknowledgements and control replies).
constexpr size_t kLingerMaxBytes = 16 << 20;

inline auto Redirect(beast::error_code& ec) {
  return net::redirect_error(net::use_awaitable, ec);
}

// Completion of one operation, filled by the connection's handlers and awaited by the send
// coroutine. Everything here runs on the send's strand: no lock. The coroutine waits on `wake`
// (bounded by the operation's deadline); finishing cancels that wait.
struct OpWait {
  explicit OpWait(const net::any_io_executor& ex) : wake(ex) {}
  net::steady_timer wake;
  bool done = false;
  beast::error_code ec;
  std::string customError;  // a failure that is not an error_code (the pinned check)
  WsMessage msg;
  // Runs once the operation has completed, for callers that do not wait.
  std::function<void()> then;

  void finish(beast::error_code e, std::string custom = {}) {
    if (done) return;
    done = true;
    ec = e;
    customError = std::move(custom);
    wake.cancel();
    if (then) {
      auto next = std::move(then);
      then = nullptr;
      next();
    }
  }
};

}  // namespace

struct WsTransport::Impl {
  net::any_io_executor strand;
  std::shared_ptr<ssl::context> tls;
  std::shared_ptr<PinnedClient> pin;
  std::chrono::milliseconds handshakeTimeout{10000};
};

struct WsConn::Impl : std::enable_shared_from_this<WsConn::Impl> {
  struct QueuedWrite {
    bool binary = false;
    bool isClose = false;
    net::const_buffer data;
    websocket::close_reason reason;
    SteadyTime closeDeadline{};
    std::shared_ptr<OpWait> wait;
  };

  // Both connections of a send run on the send's strand, with the send coroutine: none of their
  // handlers ever run at once.
  Impl(const net::any_io_executor& strand, std::shared_ptr<ssl::context> tlsCtx)
      : tls(std::move(tlsCtx)), ws(strand, *tls), resolver(strand) {}

  std::shared_ptr<ssl::context> tls;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
  tcp::resolver resolver;
  beast::flat_buffer readBuf;
  // Touched only on the connection's strand.
  std::deque<QueuedWrite> writes;
  bool writing = false;
  bool closed = false;
  bool reading = false;
  std::unique_ptr<std::array<char, 16384>> lingerBuf;

  void abort() {
    closed = true;
    resolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // The close with a status and reason: the close frame and the TLS close_notify go out, the
  // sending direction is shut, and what the receiver still sends is read and dropped until it
  // closes, kLingerMaxBytes have come or the deadline passes; then the socket is closed. Closing
  // at once would let the kernel answer the receiver's unread bytes with a reset, which can destroy
  // the close frame before the receiver reads it. When the WebSocket layer has already closed (the
  // receiver closed first and was answered), only the socket is left to close.
  void closeLingering(const websocket::close_reason& reason, SteadyTime deadline,
                      std::function<void(beast::error_code)> done) {
    auto& tcp = beast::get_lowest_layer(ws);
    if (!ws.is_open()) {
      abort();
      return done({});
    }
    tcp.expires_at(deadline);
    auto frame = std::make_shared<std::string>(maskedCloseFrame(reason));
    auto self = shared_from_this();
    net::async_write(
        ws.next_layer(), net::buffer(*frame),
        [self, frame, done = std::move(done)](beast::error_code ec, size_t) mutable {
          if (ec) {
            self->abort();
            return done(ec);
          }
          SSL* ssl = self->ws.next_layer().native_handle();
          // Only our close_notify: waiting for the receiver's would fail at the first
          // record it still sends.
          SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
          self->ws.next_layer().async_shutdown([self, done = std::move(done)](beast::error_code) mutable {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws).socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->drain(kLingerMaxBytes, std::move(done));
          });
        });
  }

  void drain(size_t left, std::function<void(beast::error_code)> done) {
    if (!lingerBuf) lingerBuf = std::make_unique<std::array<char, 16384>>();
    auto self = shared_from_this();
    beast::get_lowest_layer(ws).async_read_some(
        net::buffer(*lingerBuf),
        [self, left, done = std::move(done)](beast::error_code ec, size_t n) mutable {
          left -= std::min(left, n);
          if (ec || left == 0) {
            self->abort();
            return done({});
          }
          self->drain(left, std::move(done));
        });
  }

  // A client's close frame: masked, the status in network order, the reason cut to the 123 bytes
  // a control frame leaves for it.
  static std::string maskedCloseFrame(const websocket::close_reason& cr) {
    const std::string_view reason(cr.reason.data(), std::min<size_t>(cr.reason.size(), 123));
    std::string payload;
    payload.push_back(static_cast<char>(cr.code >> 8));
    payload.push_back(static_cast<char>(cr.code & 0xff));
    payload.append(reason);
    // Masking keeps proxies from reading the frame as something else; it guards no secret, so a
    // failing random source leaves a zero key rather than no close frame.
    const Bytes key = RandomBytes(4).value_or(Bytes(4, 0));
    std::string f;
    f.push_back(static_cast<char>(0x88));  // FIN, opcode close
    f.push_back(static_cast<char>(0x80 | payload.size()));
    f.append(key.begin(), key.end());
    for (size_t i = 0; i < payload.size(); ++i) {
      f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(key[i % 4])));
    }
    return f;
  }

  void pumpWrites() {
    while (!writing && !writes.empty()) {
      QueuedWrite w = std::move(writes.front());
      writes.pop_front();
      if (closed) {
        w.wait->finish(net::error::not_connected);
        continue;
      }
      writing = true;
      auto self = shared_from_this();
      if (w.isClose) {
        closed = true;
        closeLingering(w.reason, w.closeDeadline, [self, wait = w.wait](beast::error_code ec) {
          wait->finish(ec);
          self->writing = false;
          self->pumpWrites();
        });
      } else {
        ws.binary(w.binary);
        ws.async_write(w.data, [self, wait = w.wait](beast::error_code ec, size_t) {
          wait->finish(ec);
          self->writing = false;
          self->pumpWrites();
        });
      }
    }
  }
};

namespace {

// The receiver ended the connection with a close frame: its reason says why (for example "disk
// write error"), which tells the user far more than the transport's "stream was closed".
std::string ClosedByReceiverText(const websocket::close_reason& cr) {
  if (!cr.reason.empty()) return std::string(kClosedByReceiverPrefix) + std::string(cr.reason);
  return "receiver closed the connection (status " + std::to_string(cr.code) + ")";
}

// Awaits an operation already started on the connection until it completes, the deadline passes or
// the context ends. In the last two cases the connection is torn down, which completes the operation
// at once; the wait still lasts until that completion so that no buffer of the caller stays in use.
// Runs on the send's strand.
net::awaitable<Status> awaitOp(std::shared_ptr<WsConn::Impl> impl, const ContextPtr& ctx, SteadyTime deadline,
                               std::string_view what, std::shared_ptr<OpWait> w) {
  uint64_t hook = 0;
  if (ctx) {
    hook = ctx->AfterDone([impl] { net::post(impl->ws.get_executor(), [impl] { impl->abort(); }); });
    if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  }
  bool timedOut = false;
  beast::error_code ignored;
  while (!w->done) {
    if (!timedOut && std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      impl->abort();
      continue;
    }
    w->wake.expires_at(timedOut ? SteadyTime::max() : deadline);
    co_await w->wake.async_wait(Redirect(ignored));
  }
  if (ctx) ctx->RemoveAfterDone(hook);
  if (!w->ec && w->customError.empty()) co_return Ok();
  if (!w->customError.empty()) co_return Fail(w->customError);
  if (ctx) {
    if (auto err = ctx->Err()) co_return Fail(err->Wrap(what));
  }
  if (timedOut) co_return Fail(Error::DeadlineExceeded().Wrap(what));
  co_return Fail(std::string(what) + ": " + w->ec.message());
}

// The steps of Open, each on the send's strand; the caller bounds them (awaitOp).
net::awaitable<void> openSteps(std::shared_ptr<WsConn::Impl> impl, std::shared_ptr<OpWait> w,
                               std::string host, uint16_t port, std::string target,
                               std::shared_ptr<PinnedClient> pin, std::chrono::milliseconds handshakeTimeout,
                               size_t readLimit) {
  if (impl->closed) co_return w->finish(net::error::operation_aborted);
  beast::error_code ec;
  auto results = co_await impl->resolver.async_resolve(host, std::to_string(port),
                                                       tcp::resolver::numeric_service, Redirect(ec));
  if (ec) co_return w->finish(ec);
  if (impl->closed) co_return w->finish(net::error::operation_aborted);
  auto& tcpStream = beast::get_lowest_layer(impl->ws);
  co_await tcpStream.async_connect(results, Redirect(ec));
  if (ec) co_return w->finish(ec);
  beast::error_code ignored;
  tcpStream.socket().set_option(tcp::no_delay(true), ignored);
  tcpStream.expires_after(handshakeTimeout);
  co_await impl->ws.next_layer().async_handshake(ssl::stream_base::client, Redirect(ec));
  tcpStream.expires_never();
  if (ec) {
    // A refused pin aborts the handshake; report why rather than the alert.
    if (auto why = pin->HandshakeError(impl->ws.next_layer().native_handle())) {
      impl->abort();
      co_return w->finish(ec, why->Text());
    }
    co_return w->finish(ec);
  }
  if (auto st = pin->Check(impl->ws.next_layer().native_handle()); !st) {
    impl->abort();
    co_return w->finish(net::error::access_denied, st.error().Text());
  }
  impl->ws.read_message_max(readLimit);
  impl->ws.auto_fragment(false);
  impl->ws.write_buffer_bytes(256 * 1024);
  impl->ws.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  co_await impl->ws.async_handshake(JoinHostPort(host, port), target, Redirect(ec));
  w->finish(ec);
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

WsTransport::WsTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsTransport::~WsTransport() = default;

Result<std::shared_ptr<WsTransport>> WsTransport::Create(IoRuntime& runtime,
                                                         std::string_view expectedCertSha256,
                                                         std::chrono::milliseconds tlsHandshakeTimeout) {
  auto pin = PinnedClient::Create(expectedCertSha256);
  if (!pin) return Fail(pin.error());
  auto impl = std::make_unique<Impl>();
  impl->strand = net::make_strand(IoContextOf(runtime));
  impl->pin = std::move(*pin);
  impl->tls = impl->pin->context();
  impl->handshakeTimeout = tlsHandshakeTimeout;
  return std::shared_ptr<WsTransport>(new WsTransport(std::move(impl)));
}

const net::any_io_executor& WsTransport::executor() const {
  return impl_->strand;
}

WsConn::WsConn(std::shared_ptr<WsTransport> transport, std::shared_ptr<Impl> impl)
    : transport_(std::move(transport)), impl_(std::move(impl)) {}

WsConn::~WsConn() {
  auto impl = impl_;
  net::post(impl->ws.get_executor(), [impl] { impl->abort(); });
}

net::awaitable<Result<std::shared_ptr<WsConn>>> WsConn::Open(std::shared_ptr<WsTransport> transport,
                                                             ContextPtr ctx, std::string host, uint16_t port,
                                                             std::string target, SteadyTime deadline,
                                                             size_t readLimit) {
  auto& t = transport->impl();
  auto impl = std::make_shared<Impl>(t.strand, t.tls);
  auto w = std::make_shared<OpWait>(t.strand);
  net::co_spawn(t.strand,
                openSteps(impl, w, std::move(host), port, target, t.pin, t.handshakeTimeout, readLimit),
                net::detached);
  auto st = co_await awaitOp(impl, ctx, deadline, "dial " + target, w);
  if (!st) {
    impl->abort();
    co_return Fail(st.error());
  }
  co_return std::shared_ptr<WsConn>(new WsConn(std::move(transport), impl));
}

net::awaitable<Status> WsConn::write(const ContextPtr& ctx, bool binary, std::span<const uint8_t> data,
                                     SteadyTime deadline) {
  auto impl = impl_;
  auto w = std::make_shared<OpWait>(impl->ws.get_executor());
  Impl::QueuedWrite q;
  q.binary = binary;
  q.data = net::const_buffer(data.data(), data.size());
  q.wait = w;
  impl->writes.push_back(std::move(q));
  impl->pumpWrites();
  co_return co_await awaitOp(impl, ctx, deadline, "write", w);
}

void WsConn::WriteTextThen(std::string text, std::chrono::milliseconds writeTimeout,
                           std::chrono::milliseconds linger, std::function<void()> then) {
  auto impl = impl_;
  auto payload = std::make_shared<std::string>(std::move(text));
  auto deadline = std::make_shared<net::steady_timer>(impl->ws.get_executor());
  auto lingerTimer = std::make_shared<net::steady_timer>(impl->ws.get_executor());
  auto w = std::make_shared<OpWait>(impl->ws.get_executor());
  w->then = [deadline, lingerTimer, payload, linger, then = std::move(then)]() mutable {
    deadline->cancel();
    lingerTimer->expires_after(linger);
    lingerTimer->async_wait([lingerTimer, then = std::move(then)](beast::error_code) { then(); });
  };
  net::post(impl->ws.get_executor(), [impl, w, deadline, payload, writeTimeout] {
    deadline->expires_after(writeTimeout);
    deadline->async_wait([impl, w](beast::error_code ec) {
      if (!ec && !w->done) impl->abort();
    });
    Impl::QueuedWrite q;
    q.data = net::buffer(*payload);
    q.wait = w;
    impl->writes.push_back(std::move(q));
    impl->pumpWrites();
  });
}

net::awaitable<Status> WsConn::WriteText(const ContextPtr& ctx, std::string_view text, SteadyTime deadline) {
  return write(ctx, false, AsBytes(text), deadline);
}

net::awaitable<Status> WsConn::WriteBinary(const ContextPtr& ctx, std::span<const uint8_t> data,
                                           SteadyTime deadline) {
  return write(ctx, true, data, deadline);
}

net::awaitable<Result<WsMessage>> WsConn::Read(const ContextPtr& ctx, SteadyTime deadline) {
  auto impl = impl_;
  auto w = std::make_shared<OpWait>(impl->ws.get_executor());
  if (impl->closed) {
    w->finish(net::error::not_connected);
  } else {
    impl->ws.async_read(impl->readBuf, [impl, w](beast::error_code ec, size_t) {
      if (!ec) {
        w->msg.binary = impl->ws.got_binary();
        w->msg.data = beast::buffers_to_string(impl->readBuf.data());
      }
      impl->readBuf.consume(impl->readBuf.size());
      if (ec == websocket::error::closed) return w->finish(ec, ClosedByReceiverText(impl->ws.reason()));
      w->finish(ec);
    });
  }
  auto st = co_await awaitOp(impl, ctx, deadline, "read", w);
  if (!st) co_return Fail(st.error());
  co_return std::move(w->msg);
}

net::awaitable<void> WsConn::Close(uint16_t code, std::string reason, std::chrono::milliseconds timeout) {
  auto impl = impl_;
  auto w = std::make_shared<OpWait>(impl->ws.get_executor());
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  if (impl->closed) {
    w->finish(net::error::not_connected);
  } else {
    Impl::QueuedWrite q;
    q.isClose = true;
    q.reason = websocket::close_reason(static_cast<websocket::close_code>(code),
                                       beast::string_view(reason.data(), reason.size()));
    q.closeDeadline = deadline;
    q.wait = w;
    impl->writes.push_back(std::move(q));
    impl->pumpWrites();
  }
  (void)co_await awaitOp(impl, nullptr, deadline, "close", w);
  impl->abort();
}

}  // namespace quornale::sender::detail
