#pragma once
// A small synchronous TLS WebSocket client for tests that talk to a receiver over 127.0.0.1. It
// pins the receiver's certificate fingerprint like the real send client does, speaks raw text and
// binary messages, and reports how the server closed the connection. Every wait is bounded.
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

class TestPeer {
 public:
  struct Message {
    bool text = false;
    std::string data;
  };
  // How the server answered an upgrade it refused (e.g. 503).
  struct HttpRefusal {
    int status = 0;
    std::string body;
  };

  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // Connects to wss://127.0.0.1:<port><path> pinning fingerprint. On a refused upgrade the error
  // text is "http <status>: <body>" and LastRefusal() tells the details.
  static Result<std::unique_ptr<TestPeer>> Connect(
      uint16_t port, const std::string& fingerprint, const std::string& path,
      std::chrono::milliseconds timeout = std::chrono::seconds(10),
      HttpRefusal* refusal = nullptr);

  Status SendText(std::string_view text);
  Status SendBinary(std::span<const uint8_t> bytes);

  // The next message. Fails when the connection ends (see CloseCode/CloseReason) or on timeout.
  Result<Message> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends a request envelope (fresh id) and reads the reply envelope.
  Result<protocol::Envelope> Call(const std::string& type,
                                  std::optional<OrderedJson> payload = std::nullopt,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Reads until the server closes; returns true when it did within the timeout. Messages that
  // arrive first are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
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

// Builders of protocol payloads for tests.
OrderedJson TransferOnlyHello(const std::string& name);
OrderedJson GuestHello(const std::string& invitation, const std::string& name = "");
OrderedJson BindingPayload(const std::string& transferId, const std::string& digest);
OrderedJson FileHandshake(const std::string& token, const std::string& transferId,
                          const std::string& digest);
Bytes Frame(uint8_t kind, int64_t offset, std::span<const uint8_t> payload = {});

}  // namespace quornale::testing
