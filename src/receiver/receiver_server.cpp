// The TLS 1.3 listener, the HTTP routing of "/ws" and "/file", and the control channel.
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>

#include "common/io_runtime_asio.hpp"
#include "protocol/envelope.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"
#include "receiver/server.hpp"
#include "receiver/ws_conn.hpp"

namespace quornale::receiver {

// How long a stopping receiver waits for its peers to take their close frames and close.
constexpr std::chrono::seconds kStopGrace{1};

// The tasks hold the state: on a runtime the receiver shares, a task may outlive the server.
struct Server::State : std::enable_shared_from_this<Server::State> {
  State(ReceiverImpl& r, const identity::TLSIdentity& id, IoRuntime& runtime, bool own)
      : receiver(r),
        identity(id),
        ownRuntime(own),
        ioc(IoContextOf(runtime)),
        ssl(net::ssl::context::tls_server),
        acceptor(net::make_strand(ioc)) {}

  // The open connections; a task unregisters as it ends, also when the destruction of an own
  // runtime ends it while suspended (the task holds this state, so it is still here).
  std::mutex mu;
  std::condition_variable cv;
  uint64_t nextId = 0;
  std::map<uint64_t, std::weak_ptr<WsConn>> conns;
  bool acceptLoopDone = false;

  ReceiverImpl& receiver;
  const identity::TLSIdentity& identity;
  const bool ownRuntime;
  net::io_context& ioc;
  net::ssl::context ssl;
  // On a strand of its own: the accept loop and the close at shutdown never run at once.
  tcp::acceptor acceptor;
  std::atomic<bool> started{false};
  uint16_t port = 0;

  uint64_t Register(const std::shared_ptr<WsConn>& c) {
    std::lock_guard lock(mu);
    conns[++nextId] = c;
    return nextId;
  }
  void Unregister(uint64_t id) {
    {
      std::lock_guard lock(mu);
      conns.erase(id);
    }
    cv.notify_all();
  }

  net::awaitable<void> AcceptLoop();
  net::awaitable<void> Serve(std::shared_ptr<WsConn> c, uint64_t id);
};

namespace {

Result<tcp::endpoint> parseListenAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("listen address must be host:port");
  const std::string host(address.substr(0, colon));
  const std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || ptr != portText.data() + portText.size() || port > 65535) {
    return Fail("invalid listen port: " + std::string(portText));
  }
  beast::error_code aec;
  auto ip = host.empty() ? net::ip::address_v4::any() : net::ip::make_address_v4(host, aec);
  if (aec) return Fail("listen address must be an IPv4 address: " + host);
  return tcp::endpoint(ip, static_cast<uint16_t>(port));
}

net::awaitable<void> respondPlain(std::shared_ptr<WsConn> c, const http::request<http::string_body>& req,
                                  http::status status, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  beast::error_code ec;
  c->Expire(c->receiver.options().writeTimeout);
  co_await http::async_write(c->ws.next_layer(), res, Redirect(ec));
  c->CloseSocket();
}

std::string requestPath(std::string_view target) {
  const size_t q = target.find('?');
  return std::string(q == std::string_view::npos ? target : target.substr(0, q));
}

}  // namespace

net::awaitable<void> Server::State::AcceptLoop() {
  for (;;) {
    auto c = std::make_shared<WsConn>(ioc, ssl, receiver);
    beast::error_code ec;
    co_await acceptor.async_accept(c->socket(), Redirect(ec));
    if (ec) {
      if (!acceptor.is_open() || receiver.stopping()) break;
      // Out of descriptors or a similar passing condition: back off briefly, then go on.
      net::steady_timer pause(acceptor.get_executor());
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(Redirect(ec));
      continue;
    }
    // Replies are small and each one waits for the peer's next request: without this, Nagle's
    // rule holds a reply back until the peer's delayed acknowledgement (tens of milliseconds).
    c->socket().set_option(tcp::no_delay(true), ec);
    const uint64_t id = Register(c);
    net::co_spawn(
        c->ws.get_executor(), [self = shared_from_this(), c, id] { return self->Serve(c, id); },
        net::detached);
  }
  {
    std::lock_guard lock(mu);
    acceptLoopDone = true;
  }
  cv.notify_all();
}

net::awaitable<void> Server::State::Serve(std::shared_ptr<WsConn> c, uint64_t id) {
  struct Done {
    State* s;
    uint64_t id;
    ~Done() { s->Unregister(id); }
  } done{this, id};
  const ReceiverOptions& opts = receiver.options();
  beast::error_code ec;

  // TLS handshake and request headers share the header time limit.
  c->Expire(opts.headerTimeout);
  co_await c->ws.next_layer().async_handshake(net::ssl::stream_base::server, Redirect(ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(16 * 1024);
  parser.body_limit(64 * 1024);
  co_await http::async_read(c->ws.next_layer(), buffer, parser, Redirect(ec));
  if (ec) co_return;
  c->ExpireNever();
  http::request<http::string_body> req = parser.release();

  const std::string path = requestPath(req.target());
  const bool control = path == protocol::kControlPath;
  if (!control && path != protocol::kFilePath) {
    co_await respondPlain(c, req, http::status::not_found, "404 page not found\n");
    co_return;
  }
  const bool tls13 = identity::IsTLS13(c->ws.next_layer().native_handle());
  if (!tls13 || !receiver.tryAcquireConnection()) {
    co_await respondPlain(
        c, req, http::status::service_unavailable,
        control ? "temporary transfer endpoint unavailable" : "temporary file endpoint unavailable");
    co_return;
  }
  struct Counted {
    ReceiverImpl& r;
    ~Counted() { r.releaseConnection(); }
  } counted{receiver};

  if (!websocket::is_upgrade(req)) {
    co_await respondPlain(c, req, http::status::bad_request, "Bad Request\n");
    co_return;
  }
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = opts.closeTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  c->ws.set_option(timeouts);
  c->ws.read_message_max(control ? protocol::kMaxControlMessage : protocol::kMaxDataMessage);
  co_await c->ws.async_accept(req, Redirect(ec));
  if (ec) co_return;

  if (control) {
    std::string peerHost;
    auto remote = c->socket().remote_endpoint(ec);
    if (!ec) peerHost = remote.address().to_string();
    co_await RunControlChannel(c, std::move(peerHost));
  } else {
    co_await RunFileChannel(c);
  }
  co_await c->Linger();
}

net::awaitable<void> RunControlChannel(std::shared_ptr<WsConn> c, std::string peerHost) {
  ReceiverImpl& r = c->receiver;
  const ReceiverOptions& opts = r.options();
  ControlSlot slot;

  // A connection that has not been admitted within the time limit is closed.
  c->CloseUnlessReached(opts.helloTimeout, websocket::close_code::policy_error,
                        "temporary handshake expired");

  // The connection's end: a close frame when the peer broke a rule, nothing when the connection
  // itself ended (the close already ran, or there is no one left to tell).
  struct Refusal {
    websocket::close_code code;
    const char* reason;
  };
  std::optional<Refusal> refusal;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.consume(buffer.size());
    if (co_await c->Read(buffer, opts.controlIdleTimeout)) break;
    if (!c->ws.got_text()) {
      auto env = protocol::NewErrorResponse("", protocol::kCodeInvalidEnvelope, protocol::kMsgBinaryOnControl,
                                            r.clock());
      if (auto text = protocol::Encode(env)) co_await c->WriteText(*text);
      refusal = Refusal{websocket::close_code::unknown_data, "binary not allowed on /ws"};
      break;
    }
    if (buffer.size() > protocol::kMaxControlMessage) {
      refusal = Refusal{websocket::close_code::too_big, "temporary control message too large"};
      break;
    }
    const auto data = buffer.cdata();
    const std::string_view message(static_cast<const char*>(data.data()), data.size());
    protocol::Envelope reply = r.dispatchControl(message, peerHost, slot);
    if (slot.Get()) c->Reached();
    auto text = protocol::Encode(reply);
    if (!text) continue;
    if (co_await c->WriteText(*text)) break;
  }
  c->Reached();
  if (refusal) co_await c->Close(refusal->code, refusal->reason);
  r.endControl(slot);
}

// ---------------------------------------------------------------------------------------------

Server::Server(ReceiverImpl& receiver, const identity::TLSIdentity& identity)
    : runtime_(receiver.options().runtime ? receiver.options().runtime
                                          : IoRuntime::Start(receiver.options().threads)),
      state_(std::make_shared<State>(receiver, identity, *runtime_, !receiver.options().runtime)) {}

Server::~Server() {
  Shutdown();
}

Status Server::Start(std::string_view listenAddress) {
  State& s = *state_;
  if (auto st = identity::ConfigureServerContext(s.ssl.native_handle(), s.identity); !st) {
    return st;
  }
  auto endpoint = parseListenAddress(listenAddress);
  if (!endpoint) return Fail(endpoint.error());
  beast::error_code ec;
  s.acceptor.open(endpoint->protocol(), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(*endpoint, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::Os(ec.value(), "listen tcp4 " + std::string(listenAddress)));
  s.port = s.acceptor.local_endpoint(ec).port();

  s.started = true;
  net::co_spawn(
      s.acceptor.get_executor(), [self = state_] { return self->AcceptLoop(); }, net::detached);
  return Ok();
}

uint16_t Server::Port() const {
  return state_->port;
}

void Server::StopAccepting() {
  State& s = *state_;
  if (!s.started) return;
  net::post(s.acceptor.get_executor(), [self = state_] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
}

void Server::Shutdown() {
  State& s = *state_;
  if (!s.started) return;
  StopAccepting();
  std::unique_lock lock(s.mu);
  // First every open connection is told why it ends; a peer that reads its close frame closes,
  // and its connection ends. What is left after a short grace is dropped.
  for (auto& [id, weak] : s.conns) {
    if (auto c = weak.lock()) c->Stop(kMsgReceiverStopped);
  }
  s.cv.wait_for(lock, kStopGrace, [&s] { return s.conns.empty(); });
  // Connections end within their closing time limits once their sockets are gone; the bound
  // only protects shutdown from a task stuck in blocking file work.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    for (auto& [id, weak] : s.conns) {
      if (auto c = weak.lock()) c->Abort();
    }
    if (s.conns.empty() && s.acceptLoopDone) break;
    if (s.cv.wait_until(lock,
                        std::min(limit, std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= limit) {
      break;
    }
  }
  s.started = false;
  lock.unlock();
  // A shared runtime goes on serving its other users.
  if (s.ownRuntime) runtime_->Stop();
}

// ---------------------------------------------------------------------------------------------

Status ReceiverImpl::Start(std::string_view listenAddress) {
  server_ = std::make_unique<Server>(*this, identity_);
  if (auto st = server_->Start(listenAddress); !st) return st;
  watchdog_ = std::thread([this] { watchdogLoop(); });
  return Ok();
}

uint16_t ReceiverImpl::Port() const {
  return server_ ? server_->Port() : 0;
}

}  // namespace quornale::receiver
