#pragma once
// The protocol walk that the receiver and reliability tests share: connecting TestPeers to a
// running receiver and taking a sender through hello, offer, approval, start and the file
// handshake, checking every answer on the way. A fixture derives from it and says which receiver.
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/envelope.hpp"
#include "protocol/manifest.hpp"
#include "receiver/receiver.hpp"
#include "test_peer.hpp"

namespace quornale::testing {

class ReceiverWalk {
 public:
  virtual ~ReceiverWalk() = default;

  // "/ws" and "/file" on the receiver, pinned to its certificate.
  std::unique_ptr<TestPeer> Control(const std::string& sourceIp = "127.0.0.1");
  std::unique_ptr<TestPeer> Data();
  // hello (transfer-only); returns the session id.
  std::string Hello(TestPeer& peer, const std::string& name = "Test Mac");
  // offer; returns the digest.
  std::string Offer(TestPeer& peer, const protocol::Manifest& m);
  // start; returns the file token.
  std::string Start(TestPeer& peer, const protocol::Manifest& m, const std::string& digest);
  // hello + offer + approve + start; returns the token and fills sessionId/digest.
  std::string Prepare(TestPeer& control, const protocol::Manifest& m, std::string& sessionId,
                      std::string& digest,
                      receiver::ConflictDecision decision = receiver::ConflictDecision::KeepBoth);
  // Opens "/file" and completes the file handshake with the token; returns the peer after the
  // handshake reply.
  std::unique_ptr<TestPeer> OpenData(const std::string& token, const protocol::Manifest& m,
                                     const std::string& digest);

 protected:
  // The receiver walked against.
  virtual receiver::Receiver& WalkedReceiver() = 0;
  virtual const std::string& WalkedFingerprint() const = 0;
};

// A refusal on the control channel: the exact code and message of the error envelope.
struct RpcRefusal {
  std::string code;
  std::string message;
};
// Expects r to be a response refusing with exactly want; `what` names the case in failures.
void ExpectRefused(const Result<protocol::Envelope>& r, const RpcRefusal& want, const std::string& what = "");

}  // namespace quornale::testing
