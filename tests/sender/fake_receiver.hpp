#pragma once
// A scripted receiver for the send client's tests: a real TLS 1.3 WebSocket server on loopback
// whose answers can be bent in ways the real receiver never produces (wrong digests, odd grants,
// bad acknowledgements, missing END_ACK). It records what the sender sent.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "identity/tls.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manifest.hpp"
#include "protocol/messages.hpp"

namespace quornale::sender::testing {

struct FakeScript {
  // Hello.
  std::optional<protocol::RPCError> helloError;
  std::optional<std::string> helloScope = std::string("TRANSFER_ONLY");  // nullopt: member left out
  bool helloFolders = true;
  // Status: states answered in turn; the last one repeats.
  std::vector<std::string> statusStates = {"APPROVED"};
  bool statusWrongDigest = false;
  bool holdStatus = false;  // never answer a status request
  // Grant, changed after it is built from the offer.
  std::function<void(protocol::Grant&)> editGrant;
  // File handshake reply, changed after it is built.
  std::function<void(protocol::FileHandshakeReply&)> editHandshakeReply;
  // Acknowledgements: by default every 2 MiB and at the end, like the real receiver.
  // FailAtEnd: a receiver whose disk failed behind its reading closes at END with 1008 and a reason.
  enum class AckMode { Normal, RepeatFirstAck, TextAck, NoEndAck, WrongEndAck, FailAtEnd };
  AckMode ackMode = AckMode::Normal;
};

struct DataFrameSeen {
  int64_t offset;
  std::string payload;
};

class FakeReceiver {
 public:
  // listenHost "127.0.0.1" or "::1".
  FakeReceiver(const identity::TLSIdentity& identity, FakeScript script,
               std::string listenHost = "127.0.0.1");
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  uint16_t Port() const;

  // Recorded traffic (copies).
  std::vector<protocol::Envelope> Requests() const;
  std::vector<DataFrameSeen> Frames() const;
  std::optional<protocol::FileHandshake> Handshake() const;
  bool GotEnd() const;
  // Waits until a request of this type arrived (bounded).
  bool WaitRequest(const std::string& type, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quornale::sender::testing
