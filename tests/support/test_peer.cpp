/*
 * Drives asynchronous Boost.Asio and Beast operations to completion one at a time, so that a test
 * can use a TLS connection with plain blocking calls. Connecting binds and connects a TCP socket,
 * does the pinned TLS handshake and, for TestPeer, the WebSocket upgrade; these waits go through
 * RunOne, which turns a missed deadline into a closed socket. In TestPeer the closed flag then
 * makes later sends and reads fail at once. The io_context runs only inside these calls, so
 * nothing is received between them. The raw socket helpers use system calls instead.
 */
#include "test_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>

#include "common/random.hpp"
#include "identity/tls.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

namespace quornale::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Runs one asynchronous operation on ioc until it completes or the timeout passes; on timeout the
// socket is closed so that the operation completes with an error.
template <class Start>
beast::error_code RunOne(net::io_context& ioc, tcp::socket& sock, Start&& start,
                         std::chrono::milliseconds timeout, bool& timedOut) {
  std::optional<beast::error_code> result;
  start([&result](beast::error_code ec, auto&&...) { result = ec; });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  timedOut = false;
  while (!result) {
    // A context that ran out of work is left stopped, and a stopped one returns at once without
    // running anything, so it is restarted first.
    if (ioc.stopped()) ioc.restart();
    // One operation may need several internal handlers, as a TLS handshake does for its reads and
    // writes, so a handler that ran does not mean result is set. Running none ends the wait only
    // once the deadline has passed.
    if (ioc.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!result) {
    timedOut = true;
    beast::error_code ignored;
    sock.close(ignored);
    // The cancelled operation still has to call its handler, which refers to the local result, so
    // the context is run on until it has. The loop gives up when a run of up to 5 seconds executes
    // nothing.
    while (!result) {
      if (ioc.stopped()) ioc.restart();
      if (ioc.run_one_for(std::chrono::seconds(5)) == 0) break;
    }
    return beast::error::timeout;
  }
  return *result;
}

Status ConfigurePin(net::ssl::context& ctx, const std::string& fingerprint) {
  auto pin = identity::PinnedClientTLSConfig(fingerprint);
  if (!pin) return Fail(pin.error());
  return identity::ConfigurePinnedClientContext(ctx.native_handle(), *pin);
}

beast::error_code BindAndConnect(net::io_context& ioc, tcp::socket& sock, uint16_t port,
                                 const std::string& sourceIp, std::chrono::milliseconds timeout) {
  beast::error_code ec;
  sock.open(tcp::v4(), ec);
  if (ec) return ec;
  sock.bind(tcp::endpoint(net::ip::make_address_v4(sourceIp), 0), ec);
  if (ec) return ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  bool timedOut = false;
  return RunOne(
      ioc, sock, [&](auto h) { sock.async_connect(ep, std::move(h)); }, timeout, timedOut);
}

}  // namespace

// Everything one connection owns. Members are destroyed in reverse order, so the stream goes
// before the TLS context and the io_context it was built on.
struct TestPeer::State {
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{ioc, ctx};
  beast::flat_buffer buffer;
  bool closed = false;
  int closeCode = 0;
  std::string closeReason;

  tcp::socket& sock() { return beast::get_lowest_layer(ws).socket(); }

  template <class Start>
  beast::error_code Run(Start&& start, std::chrono::milliseconds timeout) {
    bool timedOut = false;
    auto ec = RunOne(ioc, sock(), std::forward<Start>(start), timeout, timedOut);
    // RunOne has closed the socket by now, so the peer cannot be used again even if the server is
    // still there.
    if (timedOut) closed = true;
    return ec;
  }

  // A read error ends the connection for this peer. Code and reason are kept only for a WebSocket
  // close, so a reset or a bare end of the stream leaves 0 and an empty string.
  void NoteError(beast::error_code ec) {
    closed = true;
    if (ec == websocket::error::closed) {
      closeCode = ws.reason().code;
      closeReason = std::string(ws.reason().reason.c_str());
    }
  }
};

TestPeer::TestPeer(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Drops the TCP connection without sending a close frame; a test that wants an orderly end calls
// Close first.
TestPeer::~TestPeer() {
  if (s_) {
    beast::error_code ec;
    s_->sock().close(ec);
  }
}

Result<std::unique_ptr<TestPeer>> TestPeer::Connect(uint16_t port, const std::string& fingerprint,
                                                    const std::string& path, const std::string& sourceIp,
                                                    Refusal* refusal, std::chrono::milliseconds timeout) {
  try {
    auto s = std::make_unique<State>();
    if (auto st = ConfigurePin(s->ctx, fingerprint); !st) return Fail(st.error());
    auto ec = BindAndConnect(s->ioc, s->sock(), port, sourceIp, timeout);
    if (ec) return Fail("connect: " + ec.message());
    ec = s->Run(
        [&](auto h) { s->ws.next_layer().async_handshake(net::ssl::stream_base::client, std::move(h)); },
        timeout);
    if (ec) {
      // A pinning error, when there is one, is returned in place of the general handshake message.
      if (auto why = identity::PinnedHandshakeError(s->ws.next_layer().native_handle())) {
        return Fail(*why);
      }
      return Fail("tls handshake: " + ec.message());
    }
    websocket::response_type res;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ec = s->Run([&](auto h) { s->ws.async_handshake(res, host, path, std::move(h)); }, timeout);
    if (ec) {
      if (refusal) *refusal = Refusal{static_cast<int>(res.result_int()), res.body()};
      return Fail("http " + std::to_string(res.result_int()) + ": " + res.body());
    }
    // Messages up to 64 MiB (64 * 1048576 = 67108864 bytes) are accepted, above Beast's default of
    // 16 MiB; a larger one makes the read fail.
    s->ws.read_message_max(64ull << 20);
    return std::unique_ptr<TestPeer>(new TestPeer(std::move(s)));
  } catch (const std::exception& e) {
    return Fail(std::string("peer: ") + e.what());
  }
}

Status TestPeer::SendText(std::string_view text) {
  if (s_->closed) return Fail("closed");
  s_->ws.text(true);
  auto ec =
      s_->Run([&](auto h) { s_->ws.async_write(net::buffer(text.data(), text.size()), std::move(h)); }, 30s);
  // A failed write marks the peer closed only if it timed out, so after other errors Read can
  // still collect a close frame from the server.
  if (ec) return Fail("write: " + ec.message());
  return Ok();
}

Status TestPeer::SendBinary(std::span<const uint8_t> bytes) {
  if (s_->closed) return Fail("closed");
  s_->ws.binary(true);
  auto ec = s_->Run(
      [&](auto h) { s_->ws.async_write(net::buffer(bytes.data(), bytes.size()), std::move(h)); }, 30s);
  if (ec) return Fail("write: " + ec.message());
  return Ok();
}

Result<TestPeer::Message> TestPeer::Read(std::chrono::milliseconds timeout) {
  if (s_->closed) return Fail("closed");
  // async_read appends to the buffer, so the previous message is dropped first or it would lead
  // the next one.
  s_->buffer.consume(s_->buffer.size());
  auto ec = s_->Run([&](auto h) { s_->ws.async_read(s_->buffer, std::move(h)); }, timeout);
  if (ec) {
    s_->NoteError(ec);
    return Fail("read: " + ec.message());
  }
  return Message{s_->ws.got_text(), beast::buffers_to_string(s_->buffer.data())};
}

// Takes the next message to arrive as the answer without comparing ids, so one the server sent
// earlier on its own would be decoded in its place.
Result<protocol::Envelope> TestPeer::CallRaw(std::string_view text, std::chrono::milliseconds timeout) {
  if (auto st = SendText(text); !st) return Fail(st.error());
  auto msg = Read(timeout);
  if (!msg) return Fail(msg.error());
  if (!msg->text) return Fail("binary reply");
  return protocol::Decode(msg->data);
}

Result<protocol::Envelope> TestPeer::Call(const std::string& type, std::optional<OrderedJson> payload,
                                          std::chrono::milliseconds timeout) {
  auto req = protocol::NewRequest(NewUUIDv4(), type, std::move(payload));
  if (!req) return Fail(req.error());
  auto text = protocol::Encode(*req);
  if (!text) return Fail(text.error());
  return CallRaw(*text, timeout);
}

bool TestPeer::WaitClosed(std::chrono::milliseconds timeout) {
  // One deadline covers all the reads: with 15 s, a message dropped after 4 s leaves 11 s for the
  // next Read.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s_->closed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    (void)Read(left);
  }
  return true;
}

int TestPeer::CloseCode() const {
  return s_->closeCode;
}
std::string TestPeer::CloseReason() const {
  return s_->closeReason;
}
bool TestPeer::Closed() const {
  return s_->closed;
}

void TestPeer::Close() {
  if (s_->closed) return;
  (void)s_->Run([&](auto h) { s_->ws.async_close(websocket::close_code::normal, std::move(h)); }, 5s);
  // Set whatever the outcome and without NoteError, so CloseCode stays 0 after a close started
  // here.
  s_->closed = true;
}

// On success the caller owns the descriptor and has to close it, which WaitSocketClosed does as
// part of its wait.
Result<int> SilentTcp(uint16_t port, const std::string& sourceIp) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceIp.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    // The error text is taken before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return Fail("connect: " + why);
  }
  return fd;
}

bool WaitSocketClosed(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool closed = false;
  char buf[4096];
  while (!closed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal decides nothing: the wait goes on with the time left, computed afresh.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) closed = true;  // EOF or reset; bytes (a TLS alert) are read past
  }
  ::close(fd);
  return closed;
}

struct SilentTls::State {
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  beast::ssl_stream<tcp::socket> stream{ioc, ctx};
};

Result<std::unique_ptr<SilentTls>> SilentTls::Connect(uint16_t port, const std::string& fingerprint) {
  try {
    auto out = std::unique_ptr<SilentTls>(new SilentTls);
    out->s_ = std::make_unique<State>();
    auto& s = *out->s_;
    if (auto st = ConfigurePin(s.ctx, fingerprint); !st) return Fail(st.error());
    auto& sock = s.stream.next_layer();
    if (auto ec = BindAndConnect(s.ioc, sock, port, "127.0.0.1", 15s)) {
      return Fail("connect: " + ec.message());
    }
    bool timedOut = false;
    auto ec = RunOne(
        s.ioc, sock, [&](auto h) { s.stream.async_handshake(net::ssl::stream_base::client, std::move(h)); },
        15s, timedOut);
    if (ec) return Fail("tls handshake: " + ec.message());
    return out;
  } catch (const std::exception& e) {
    return Fail(std::string("silent tls: ") + e.what());
  }
}

SilentTls::~SilentTls() {
  if (s_) {
    beast::error_code ec;
    s_->stream.next_layer().close(ec);
  }
}

bool SilentTls::WaitClosed(std::chrono::milliseconds timeout) {
  char buf[512];
  bool timedOut = false;
  auto ec = RunOne(
      s_->ioc, s_->stream.next_layer(),
      [&](auto h) { s_->stream.async_read_some(net::buffer(buf), std::move(h)); }, timeout, timedOut);
  // A timeout yields an error too, because RunOne closes the socket itself, so timedOut tells it
  // apart from an end caused by the server. Data that arrives without an error also gives false.
  return ec && !timedOut;
}

OrderedJson TransferOnlyHello(const std::string& name) {
  protocol::Hello h;
  h.mode = protocol::kModeTransferOnly;
  h.name = name;
  h.resume = true;
  return protocol::HelloToJson(h);
}

OrderedJson GuestHello(const std::string& invitation, const std::string& name) {
  protocol::Hello h;
  h.mode = protocol::kModeGuest;
  h.invitation = invitation;
  h.name = name;
  return protocol::HelloToJson(h);
}

OrderedJson BindingPayload(const std::string& transferId, const std::string& digest) {
  return protocol::BindingToJson(protocol::Binding{transferId, digest});
}

OrderedJson FileHandshake(const std::string& token, const std::string& transferId,
                          const std::string& digest) {
  return protocol::FileHandshakeToJson(protocol::FileHandshake{
      protocol::kModeGuest, protocol::kRoleTransferClient, token, transferId, digest});
}

std::string FileHandshakeText(const std::string& token, const std::string& transferId,
                              const std::string& digest) {
  return DumpJson(FileHandshake(token, transferId, digest));
}

// Puts the magic, version and kind in bytes 0 to 5, leaves 6 and 7 at zero, then writes the offset
// to bytes 8 to 15 and the payload length to 16 to 19, lowest byte first. No value is checked.
Bytes Frame(uint8_t kind, int64_t offset, std::span<const uint8_t> payload, uint8_t version) {
  Bytes out(protocol::kFrameHeaderSize + payload.size(), 0);
  std::memcpy(out.data(), "QNFT", 4);
  out[4] = version;
  out[5] = kind;
  // An offset of 1048576 (0x100000) puts 0x10 in out[10] and zero in the other seven bytes. The
  // cast to unsigned makes -1 come out as eight 0xff bytes.
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
  const auto len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(len >> (8 * i));
  // An empty span may have a null data pointer, which memcpy must not be given.
  if (!payload.empty()) {
    std::memcpy(out.data() + protocol::kFrameHeaderSize, payload.data(), payload.size());
  }
  return out;
}

}  // namespace quornale::testing
