#pragma once
// The pinned TLS client configuration of one send (internal to the sender; includes Boost.Asio SSL).
// The configuration and the check itself come from the identity module.
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"

namespace quornale::sender::detail {

class PinnedClient {
 public:
  // Fails with "invalid expected certificate SHA-256 hex" or "invalid certificate pin".
  static Result<std::shared_ptr<PinnedClient>> Create(std::string_view expectedCertSha256);
  std::shared_ptr<boost::asio::ssl::context> context() const { return ctx_; }
  // The check after every handshake: TLS 1.3, a leaf certificate, inside its validity period, and the
  // pinned fingerprint.
  Status Check(SSL* ssl) const;
  // Why the pin check failed inside a handshake on this connection, if it did.
  std::optional<Error> HandshakeError(SSL* ssl) const;

 private:
  PinnedClient() = default;
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
};

}  // namespace quornale::sender::detail
