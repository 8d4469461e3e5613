#pragma once
// The test client of the receiver and reliability tests: a synchronous TLS 1.3 WebSocket client
// that pins the receiver's certificate fingerprint like the real send client does, may bind any
// loopback source address (so that one test can look like many devices), sends raw text or binary
// messages and reports exactly how the server refused or closed. Every wait is bounded. Also raw
// helpers for peers that connect and then say nothing, and builders of protocol payloads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "protocol/envelope.hpp"

namespace quornale::testing {

using namespace std::chrono_literals;

class TestPeer {
 public:
  struct Message {
    bool text = false;
    std::string data;
  };
  // The HTTP answer to a refused upgrade.
  struct Refusal {
    int status = 0;
    std::string body;
  };

  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // wss://127.0.0.1:<port><path> from the local address sourceIp (any 127.x.y.z). A refused
  // upgrade fails with "http <status>: <body>" and fills refusal; a failed pin check fails with
  // the pinning error.
  static Result<std::unique_ptr<TestPeer>> Connect(uint16_t port, const std::string& fingerprint,
                                                   const std::string& path,
                                                   const std::string& sourceIp = "127.0.0.1",
                                                   Refusal* refusal = nullptr,
                                                   std::chrono::milliseconds timeout = 15s);

  Status SendText(std::string_view text);
  Status SendBinary(std::span<const uint8_t> bytes);
  // The next message. Fails when the connection ends (see CloseCode/CloseReason) or on timeout.
  Result<Message> Read(std::chrono::milliseconds timeout = 15s);
  // A request envelope with a fresh id and its reply.
  Result<protocol::Envelope> Call(const std::string& type, std::optional<OrderedJson> payload = std::nullopt,
                                  std::chrono::milliseconds timeout = 15s);
  // A raw text and the envelope that answers it.
  Result<protocol::Envelope> CallRaw(std::string_view text, std::chrono::milliseconds timeout = 15s);

  // Reads until the server closes (true) or the timeout passes (false); messages that arrive first
  // are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = 15s);
  // The close frame received from the server (0 / "" when none came).
  int CloseCode() const;
  std::string CloseReason() const;
  bool Closed() const;
  // Sends a normal close and waits briefly for the answer.
  void Close();

 private:
  struct State;
  explicit TestPeer(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// A TCP connection that never starts TLS. Returns the socket.
Result<int> SilentTcp(uint16_t port, const std::string& sourceIp = "127.0.0.1");
// A connection that completes TLS and then never sends an HTTP request. Owns its socket.
class SilentTls {
 public:
  static Result<std::unique_ptr<SilentTls>> Connect(uint16_t port, const std::string& fingerprint);
  ~SilentTls();
  // True when the server ends the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// True when the server ends the raw socket within the timeout (EOF or reset). Closes fd.
bool WaitSocketClosed(int fd, std::chrono::milliseconds timeout);

// Payload builders.
OrderedJson TransferOnlyHello(const std::string& name);
OrderedJson GuestHello(const std::string& invitation, const std::string& name = "");
OrderedJson BindingPayload(const std::string& transferId, const std::string& digest);
OrderedJson FileHandshake(const std::string& token, const std::string& transferId, const std::string& digest);
std::string FileHandshakeText(const std::string& token, const std::string& transferId,
                              const std::string& digest);
// A frame built by hand, so that tests can make frames the encoder refuses.
Bytes Frame(uint8_t kind, int64_t offset, std::span<const uint8_t> payload = {}, uint8_t version = 1);

}  // namespace quornale::testing
