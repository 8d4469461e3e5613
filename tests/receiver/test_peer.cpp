/*
 * A blocking WebSocket-over-TLS client for tests, made from asynchronous Boost operations. Connect
 * creates the State, goes through TCP connect, TLS handshake and WebSocket upgrade in that order,
 * and then hands the State to the peer. Network steps go through State::Run, which drives the
 * io_context on the calling thread, so the connection makes no progress between calls. Read
 * records how the connection ended, and the accessors report it afterwards. The free functions at
 * the end build message payloads and raw frames for tests to send.
 */
#include "test_peer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/random.hpp"
#include "identity/tls.hpp"
#include "protocol/frame.hpp"
#include "protocol/messages.hpp"

namespace quornale::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The stream is built from ioc and ctx, so it must be declared after them; it is then also
// destroyed before them.
struct TestPeer::State {
  net::io_context ioc;
  net::ssl::context ctx{net::ssl::context::tls_client};
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws{ioc, ctx};
  beast::flat_buffer buffer;
  bool closed = false;
  int closeCode = 0;
  std::string closeReason;

  // Runs one asynchronous operation to completion or until the timeout, after which the socket
  // is dropped and the operation fails.
  template <class Start>
  beast::error_code Run(Start&& start, std::chrono::milliseconds timeout) {
    // The completion handler writes to this local, which is why the timeout path keeps running the
    // context after closing the socket instead of returning right away.
    std::optional<beast::error_code> result;
    // The trailing parameter pack swallows extra results such as a byte count, so one handler fits
    // connects, handshakes, reads and writes.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!result) {
      // An io_context that has run out of work stays stopped, and its run functions return 0 at
      // once until it is restarted.
      if (ioc.stopped()) ioc.restart();
      // A single operation may need many handlers, hence the loop. A return of 0 can also mean
      // that the context ran out of work, so the deadline is checked separately before giving up.
      if (ioc.run_one_until(deadline) == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (!result) {
      beast::error_code ignored;
      // Closing the socket makes the pending operation finish with an error, which the loop below
      // waits for.
      beast::get_lowest_layer(ws).socket().close(ignored);
      while (!result) {
        if (ioc.stopped()) ioc.restart();
        if (ioc.run_one_for(std::chrono::seconds(5)) == 0) break;
      }
      closed = true;
      // Replaces the abort error caused by closing the socket. After a timeout the peer is
      // finished, so a short timeout on one operation ends the whole connection.
      return beast::error::timeout;
    }
    return *result;
  }

  // The code and reason are taken only when a WebSocket close ended the read; after other errors
  // they keep their values, initially 0 and empty.
  void NoteClose(beast::error_code ec) {
    closed = true;
    if (ec == websocket::error::closed) {
      closeCode = ws.reason().code;
      closeReason = std::string(ws.reason().reason.c_str());
    }
  }
};

TestPeer::TestPeer(std::unique_ptr<State> s) : s_(std::move(s)) {}
TestPeer::~TestPeer() {
  // Drops the TCP connection without a WebSocket close handshake; a test that wants an orderly end
  // calls Close first.
  if (s_ && !s_->closed) {
    beast::error_code ec;
    beast::get_lowest_layer(s_->ws).socket().close(ec);
  }
}

Result<std::unique_ptr<TestPeer>> TestPeer::Connect(uint16_t port, const std::string& fingerprint,
                                                    const std::string& path,
                                                    std::chrono::milliseconds timeout,
                                                    HttpRefusal* refusal) {
  auto s = std::make_unique<State>();
  auto pin = identity::PinnedClientTLSConfig(fingerprint);
  if (!pin) return Fail(pin.error());
  if (auto st = identity::ConfigurePinnedClientContext(s->ctx.native_handle(), *pin); !st) {
    return Fail(st.error());
  }
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  // The timeout applies to each of the three stages separately, so a slow Connect can last nearly
  // three times as long as the value passed.
  auto ec = s->Run(
      [&](auto h) { beast::get_lowest_layer(s->ws).socket().async_connect(ep, std::move(h)); },
      timeout);
  if (ec) return Fail("connect: " + ec.message());
  ec = s->Run(
      [&](auto h) {
        s->ws.next_layer().async_handshake(net::ssl::stream_base::client, std::move(h));
      },
      timeout);
  if (ec) {
    // A specific reason from the pin check, when there is one, is reported in place of the general
    // handshake error.
    if (auto why = identity::PinnedHandshakeError(s->ws.next_layer().native_handle())) {
      return Fail(*why);
    }
    return Fail("tls handshake: " + ec.message());
  }
  websocket::response_type res;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ec = s->Run([&](auto h) { s->ws.async_handshake(res, host, path, std::move(h)); }, timeout);
  if (ec) {
    // Filled for a failure of this stage only and left untouched by earlier ones. The response
    // carries the server's status and body only if an HTTP answer arrived.
    if (refusal) *refusal = HttpRefusal{static_cast<int>(res.result_int()), res.body()};
    return Fail("http " + std::to_string(res.result_int()) + ": " + res.body());
  }
  // 64 << 20 is 67,108,864 bytes (64 MiB), above Beast's default of 16 MiB; a larger incoming
  // message makes the read fail.
  s->ws.read_message_max(64ull << 20);
  return std::unique_ptr<TestPeer>(new TestPeer(std::move(s)));
}

Status TestPeer::SendText(std::string_view text) {
  // The text or binary mode stays set on the stream, so each send method sets its own before
  // writing.
  s_->ws.text(true);
  auto ec = s_->Run(
      [&](auto h) { s_->ws.async_write(net::buffer(text.data(), text.size()), std::move(h)); },
      std::chrono::seconds(30));
  if (ec) return Fail("write: " + ec.message());
  return Ok();
}

Status TestPeer::SendBinary(std::span<const uint8_t> bytes) {
  s_->ws.binary(true);
  auto ec = s_->Run(
      [&](auto h) { s_->ws.async_write(net::buffer(bytes.data(), bytes.size()), std::move(h)); },
      std::chrono::seconds(30));
  if (ec) return Fail("write: " + ec.message());
  return Ok();
}

// Returns the next whole message as a copy, so a later Read cannot change it. Any failure, a
// timeout included, marks the peer closed, and further calls then fail at once.
Result<TestPeer::Message> TestPeer::Read(std::chrono::milliseconds timeout) {
  if (s_->closed) return Fail("closed");
  // async_read appends to the buffer, so without this the previous message would be returned in
  // front of the new one.
  s_->buffer.consume(s_->buffer.size());
  auto ec = s_->Run([&](auto h) { s_->ws.async_read(s_->buffer, std::move(h)); }, timeout);
  if (ec) {
    s_->NoteClose(ec);
    return Fail("read: " + ec.message());
  }
  return Message{s_->ws.got_text(), beast::buffers_to_string(s_->buffer.data())};
}

// Sends one request and takes the very next message as its reply, without comparing ids. A message
// the server sent on its own beforehand would be returned instead, so tests must read such
// messages first.
Result<protocol::Envelope> TestPeer::Call(const std::string& type,
                                          std::optional<OrderedJson> payload,
                                          std::chrono::milliseconds timeout) {
  auto req = protocol::NewRequest(NewUUIDv4(), type, std::move(payload));
  if (!req) return Fail(req.error());
  auto text = protocol::Encode(*req);
  if (!text) return Fail(text.error());
  if (auto st = SendText(*text); !st) return Fail(st.error());
  auto msg = Read(timeout);
  if (!msg) return Fail(msg.error());
  if (!msg->text) return Fail("binary reply");
  return protocol::Decode(msg->data);
}

// Reads and discards messages until the peer is marked closed. One deadline covers the whole wait:
// each Read gets only the time left, so a steady flow of messages cannot prolong it.
bool TestPeer::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s_->closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast to milliseconds truncates, so a remainder of 0.9 ms counts as 0 and ends the wait.
    if (left.count() <= 0) return false;
    auto m = Read(left);
    if (!m && !s_->closed) return false;
  }
  return true;
}

int TestPeer::CloseCode() const { return s_->closeCode; }
std::string TestPeer::CloseReason() const { return s_->closeReason; }
bool TestPeer::Closed() const { return s_->closed; }

// The result of the handshake is ignored and the peer is marked closed either way, so a second
// Close does nothing. The close code is not recorded here, since only Read does that.
void TestPeer::Close() {
  if (s_->closed) return;
  (void)s_->Run(
      [&](auto h) { s_->ws.async_close(websocket::close_code::normal, std::move(h)); },
      std::chrono::seconds(5));
  s_->closed = true;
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
  // The fields are filled by position, and the last three are all strings, so swapping two of them
  // would still compile.
  return protocol::FileHandshakeToJson(protocol::FileHandshake{
      protocol::kModeGuest, protocol::kRoleTransferClient, token, transferId, digest});
}

Bytes Frame(uint8_t kind, int64_t offset, std::span<const uint8_t> payload) {
  // Built by hand so that tests can also make frames the encoder refuses.
  Bytes out(protocol::kFrameHeaderSize + payload.size(), 0);
  // The header bytes not written below, 6 and 7 and those from 20 on, stay zero from the
  // initialisation.
  std::memcpy(out.data(), "QNFT", 4);
  out[4] = 1;
  out[5] = kind;
  // Lowest byte first: offset 5 gives out[8] = 5 and seven zeros. Converting to unsigned before
  // shifting turns -1 into eight 0xFF bytes, which is how a negative offset gets into a frame.
  for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
  // The length always matches the payload given; a test that wants a mismatch alters the returned
  // bytes, for instance by appending one.
  const auto len = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[16 + i] = static_cast<uint8_t>(len >> (8 * i));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + protocol::kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

}  // namespace quornale::testing
