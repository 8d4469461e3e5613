// The send client's connection closing while the receiver is still sending: the close frame with
// its status and reason must reach the receiver, and none of the receiver's writes may fail.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "identity/tls.hpp"
#include "sender/wsclient.hpp"
#include "support/burner.hpp"

namespace quornale::sender {
namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using quornale::testing::CpuBurner;

// What the receiver side saw.
struct Seen {
  std::string writeError;  // the first failed write, if any
  std::string readError;   // how the read after the writes ended, unless by a close frame
  int code = 0;
  std::string reason;
};

TEST(WsClientClose, CloseReachesAReceiverThatIsStillSending) {
  auto id = identity::LoadOrCreateTLSIdentity("");
  ASSERT_TRUE(id.has_value());
  net::io_context ioc;
  net::ssl::context tls(net::ssl::context::tls_server);
  ASSERT_TRUE(identity::ConfigureServerContext(tls.native_handle(), *id).has_value());
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();

  std::promise<void> upgraded;
  std::promise<Seen> seen;
  std::thread server([&] {
    Seen s;
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    websocket::stream<net::ssl::stream<tcp::socket>> ws(std::move(sock), tls);
    if (!ec) ws.next_layer().handshake(net::ssl::stream_base::server, ec);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    if (!ec) http::read(ws.next_layer(), buf, req, ec);
    if (!ec) ws.accept(req, ec);
    upgraded.set_value();
    if (ec) {
      s.writeError = "upgrade: " + ec.message();
      return seen.set_value(s);
    }
    // One 8 MiB message in 64 KiB pieces, written in a tight loop without reading.
    const std::string piece(64 * 1024, 'r');
    ws.binary(true);
    for (int i = 0; i < 128 && s.writeError.empty(); ++i) {
      ws.write_some(i == 127, net::buffer(piece), ec);
      if (ec) s.writeError = "piece " + std::to_string(i) + ": " + ec.message();
    }
    if (s.writeError.empty()) {
      buf.consume(buf.size());
      ws.read(buf, ec);
      if (ec == websocket::error::closed) {
        s.code = ws.reason().code;
        s.reason = std::string(ws.reason().reason.c_str());
      } else {
        s.readError = ec ? ec.message() : "a message instead of the close";
      }
    }
    seen.set_value(s);
  });

  // However the test ends, the server thread is unblocked and joined.
  struct Joiner {
    tcp::acceptor& acceptor;
    std::thread& server;
    ~Joiner() {
      ::shutdown(acceptor.native_handle(), SHUT_RDWR);
      if (server.joinable()) server.join();
    }
  } joiner{acceptor, server};

  CpuBurner burner;
  auto runtime = IoRuntime::Start(1);
  auto transport = detail::WsTransport::Create(*runtime, id->CertSHA256Hex, 10s);
  ASSERT_TRUE(transport.has_value()) << transport.error().Text();
  // The connection's operations are awaited on the transport's strand.
  auto onStrand = [&](auto op) {
    return net::co_spawn((*transport)->executor(), std::move(op), net::use_future).get();
  };
  auto conn = onStrand(detail::WsConn::Open(*transport, nullptr, "127.0.0.1", port, "/ws",
                                            std::chrono::steady_clock::now() + 20s, 1 << 20));
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();
  upgraded.get_future().wait();
  onStrand((*conn)->Close(1000, "done", 10s));

  auto result = seen.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  const Seen s = result.get();
  EXPECT_EQ(s.writeError, "");
  EXPECT_EQ(s.readError, "");
  EXPECT_EQ(s.code, 1000);
  EXPECT_EQ(s.reason, "done");
}

}  // namespace
}  // namespace quornale::sender
