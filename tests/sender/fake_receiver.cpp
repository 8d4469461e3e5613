/*
 * Runs one thread that accepts connections and one more for each connection, all using blocking
 * calls. After the TLS handshake and upgrade, the request path picks the conversation: "/ws"
 * answers requests and "/file" takes the data frames. The two meet in the state behind one mutex,
 * where the control side stores the offer and the file side reads its size, so the offer must
 * arrive before the file connection for the final acknowledgement to fall at the right byte. Tests
 * read copies of the same state while the server runs.
 */
#include "sender/fake_receiver.hpp"

#include <sys/socket.h>

#include <list>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/random.hpp"
#include "protocol/frame.hpp"

namespace quornale::sender::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Ws = websocket::stream<ssl::stream<tcp::socket>>;

// The script is filled in before the accept thread starts and only read afterwards, so it needs no
// lock. The recorded fields are shared by the connection threads and the test's thread.
struct FakeReceiver::Impl {
  FakeScript script;
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;
  std::atomic<bool> stopping{false};

  // Guards the lists, records and counters declared below it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> connThreads;
  // Plain descriptor numbers of live connections, kept so the destructor can shut them down; the
  // sockets themselves belong to their threads.
  std::vector<int> fds;
  std::vector<protocol::Envelope> requests;
  std::vector<DataFrameSeen> frames;
  std::optional<protocol::FileHandshake> handshake;
  std::optional<protocol::Manifest> offer;
  std::string offerDigest;
  std::string token;
  bool gotEnd = false;
  // Counts over all connections, so a sender that reconnects carries on through the scripted
  // states and does not begin again.
  size_t statusCount = 0;

  void acceptLoop() {
    for (;;) {
      tcp::socket sock(ioc);
      beast::error_code ec;
      acceptor.accept(sock, ec);
      if (ec || stopping) return;
      std::lock_guard lock(mu);
      // Listed before its thread exists, so the entry is there by the time the thread's Unlist
      // removes it.
      fds.push_back(sock.native_handle());
      connThreads.emplace_back([this, s = std::move(sock)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket sock) {
    // Read before the move, since the moved-from socket no longer holds the descriptor.
    int fd = sock.native_handle();
    Ws ws(std::move(sock), tls);
    // Declared after the stream, so it runs first: the descriptor leaves the list before it is
    // closed and can never be shut down by the destructor after the number was reused.
    struct Unlist {
      Impl* self;
      int fd;
      ~Unlist() {
        std::lock_guard lock(self->mu);
        std::erase(self->fds, fd);
      }
    } unlist{this, fd};
    beast::error_code ec;
    ws.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    // The upgrade request is read by hand, not inside accept, so that its path is available for
    // choosing the conversation below.
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    ws.read_message_max(2 << 20);
    ws.accept(req, ec);
    if (ec) return;
    std::string target(req.target());
    if (target == "/ws") {
      control(ws);
    } else if (target == "/file") {
      file(ws);
    }
  }

  // Returns false on any read error, a normal close included, which is how the loops below learn
  // that the sender has gone.
  static bool readMsg(Ws& ws, std::string& out, bool& binary) {
    beast::flat_buffer b;
    beast::error_code ec;
    ws.read(b, ec);
    if (ec) return false;
    binary = ws.got_binary();
    out = beast::buffers_to_string(b.data());
    return true;
  }
  // A failed write is not reported; the caller's next read fails on a broken connection and ends
  // the loop.
  static void writeText(Ws& ws, const std::string& s) {
    beast::error_code ec;
    // The message type stays set on the stream, so each helper sets it again because one
    // connection may send both kinds.
    ws.text(true);
    ws.write(net::buffer(s), ec);
  }
  static void writeBinary(Ws& ws, const Bytes& b) {
    beast::error_code ec;
    ws.binary(true);
    ws.write(net::buffer(b), ec);
  }
  static void reply(Ws& ws, const protocol::Envelope& req, std::optional<OrderedJson> payload) {
    auto env = protocol::NewOKResponse(req.id, std::move(payload));
    writeText(ws, *protocol::Encode(*env));
  }

  // Records each decoded request before answering it, so a test can wait for one that the script
  // leaves unanswered. Types not handled below are recorded and get no reply.
  void control(Ws& ws) {
    for (;;) {
      std::string msg;
      bool binary = false;
      if (!readMsg(ws, msg, binary)) return;
      auto env = protocol::Decode(msg);
      if (!env) return;
      size_t statusNo = 0;
      {
        std::lock_guard lock(mu);
        requests.push_back(*env);
        if (env->type == protocol::kTypeStatus) statusNo = statusCount++;
      }
      // Notified after the lock is released, so a waiter can take the mutex at once.
      cv.notify_all();
      if (env->type == protocol::kTypeHello) {
        if (script.helloError) {
          writeText(ws, *protocol::Encode(protocol::NewErrorResponse(env->id, script.helloError->code,
                                                                     script.helloError->message)));
          continue;
        }
        OrderedJson r = OrderedJson::object();
        r["mode"] = protocol::kModeTransferOnly;
        if (script.helloScope) r["scope"] = *script.helloScope;
        r["sessionId"] = NewUUIDv4();
        r["folders"] = script.helloFolders;
        reply(ws, *env, r);
      } else if (env->type == protocol::kTypeOffer) {
        auto m = protocol::ParseManifest(env->payload);
        // Computed from the manifest as received, not echoed from the sender, so a sender
        // comparing digests checks real agreement. An offer that does not parse gives an empty
        // digest.
        std::string digest = m ? m->Digest().value_or("") : "";
        {
          std::lock_guard lock(mu);
          if (m) offer = *m;
          offerDigest = digest;
        }
        reply(ws, *env, protocol::OfferReplyToJson({digest, "AWAITING_APPROVAL"}));
      } else if (env->type == protocol::kTypeStatus) {
        if (script.holdStatus) continue;
        const auto& states = script.statusStates;
        // With two states, requests 0, 1 and 2 read entries 0, 1 and 1. The list must hold at
        // least one state.
        std::string state = states[std::min(statusNo, states.size() - 1)];
        std::string digest;
        {
          std::lock_guard lock(mu);
          digest = offerDigest;
        }
        if (script.statusWrongDigest) digest = std::string(64, '0');
        reply(ws, *env, protocol::StatusReplyToJson({state, digest, 0}));
      } else if (env->type == protocol::kTypeStart) {
        protocol::Grant g;
        {
          std::lock_guard lock(mu);
          token = RandomHex(32);
          // A start that comes before any offer gets an empty transfer id and digest.
          g = {protocol::kModeGuest, token, offer ? offer->transferId : "",
               offerDigest,          0,     protocol::kChunkSize};
        }
        // Runs after the lock is released, so the callback may call the receiver's own accessors
        // without deadlock.
        if (script.editGrant) script.editGrant(g);
        reply(ws, *env, protocol::GrantToJson(g));
      } else if (env->type == protocol::kTypeCancel) {
        reply(ws, *env, protocol::CancelReplyToJson({"CANCELLED"}));
      }
    }
  }

  // Reads one handshake, replies, then takes frames until the connection ends or a frame does not
  // decode.
  void file(Ws& ws) {
    std::string msg;
    bool binary = false;
    if (!readMsg(ws, msg, binary)) return;
    auto hs = protocol::ParseFileHandshake(msg);
    int64_t total = 0;
    int64_t accepted = 0;
    {
      std::lock_guard lock(mu);
      if (hs) handshake = *hs;
      if (offer) total = offer->sizeBytes;
    }
    protocol::FileHandshakeReply r{true, 0, protocol::kChunkSize};
    if (script.editHandshakeReply) script.editHandshakeReply(r);
    // Taken after the script's edit, so a changed offset counts as already received: with 1000
    // accepted, the total is reached after total - 1000 further bytes.
    accepted = r.acceptedOffset;
    writeText(ws, DumpJson(protocol::FileHandshakeReplyToJson(r)));
    int64_t received = accepted;
    int64_t lastAck = accepted;
    bool firstAckSent = false;
    for (;;) {
      if (!readMsg(ws, msg, binary)) return;
      auto f = protocol::DecodeFrame(msg);
      if (!f) return;
      if (f->kind == protocol::FrameKind::Data) {
        {
          std::lock_guard lock(mu);
          frames.push_back({f->offset, std::string(f->payload.begin(), f->payload.end())});
        }
        received += static_cast<int64_t>(f->payload.size());
        // Acknowledges once enough bytes have gathered since the last acknowledgement, or at the
        // exact end. With 2 MiB steps, a 5 MiB file and chunks that divide the step evenly, that
        // is at 2, 4 and 5 MiB.
        if (received - lastAck >= protocol::kAckEveryBytes || received == total) {
          if (script.ackMode == FakeScript::AckMode::TextAck) {
            writeText(ws, "ack");
            // Leaves lastAck where it was, so every later data frame is answered with the text as
            // well.
            continue;
          }
          int64_t off = received;
          // The offset never moves past the first acknowledgement, so once another step has
          // gathered, each further frame brings the same number again.
          if (script.ackMode == FakeScript::AckMode::RepeatFirstAck && firstAckSent) off = lastAck;
          writeBinary(ws, *protocol::EncodeFrame(protocol::FrameKind::Ack, off));
          firstAckSent = true;
          lastAck = off;
        }
      } else if (f->kind == protocol::FrameKind::End) {
        {
          std::lock_guard lock(mu);
          gotEnd = true;
        }
        // Keeps reading so the connection stays open, leaving the sender to give up by its own
        // time limit.
        if (script.ackMode == FakeScript::AckMode::NoEndAck) continue;
        if (script.ackMode == FakeScript::AckMode::FailAtEnd) {
          beast::error_code ec;
          ws.close(websocket::close_reason(websocket::close_code::policy_error, "disk write error"), ec);
          return;
        }
        // One byte past the offset in the END frame, the smallest mismatch a sender could miss.
        int64_t off = f->offset + (script.ackMode == FakeScript::AckMode::WrongEndAck ? 1 : 0);
        writeBinary(ws, *protocol::EncodeFrame(protocol::FrameKind::EndAck, off));
      }
    }
  }
};

FakeReceiver::FakeReceiver(const identity::TLSIdentity& identity, FakeScript script, std::string listenHost)
    : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  (void)identity::ConfigureServerContext(impl_->tls.native_handle(), identity);
  // Port 0 lets the system choose a free port, which Port() then reads back, so tests running side
  // by side do not collide.
  tcp::endpoint ep(net::ip::make_address(listenHost), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Started last because the thread uses the script, the TLS context and the listening socket. A
  // client may connect as soon as the constructor returns, since the system queues it until accept
  // runs.
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FakeReceiver::~FakeReceiver() {
  impl_->stopping = true;
  // Wakes the blocked accept; the acceptor is closed only after its thread has ended.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended no connection can be added, so the lists handled below are
  // complete.
  impl_->acceptThread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::list<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // Unblocks connection threads stuck in a read.
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    // Moved out so the joins happen without the lock; each ending thread needs it to unlist its
    // descriptor and would otherwise deadlock.
    threads.swap(impl_->connThreads);
  }
  for (auto& t : threads) t.join();
}

uint16_t FakeReceiver::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::vector<protocol::Envelope> FakeReceiver::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::vector<DataFrameSeen> FakeReceiver::Frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}
std::optional<protocol::FileHandshake> FakeReceiver::Handshake() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshake;
}
bool FakeReceiver::GotEnd() const {
  std::lock_guard lock(impl_->mu);
  return impl_->gotEnd;
}
bool FakeReceiver::WaitRequest(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // The predicate is tested before waiting, so a request recorded earlier counts at once; the
  // result is false only if none has come by the timeout.
  return impl_->cv.wait_for(lock, timeout, [&] {
    for (const auto& r : impl_->requests) {
      if (r.type == type) return true;
    }
    return false;
  });
}

}  // namespace quornale::sender::testing
