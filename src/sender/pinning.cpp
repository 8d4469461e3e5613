/*
 * Builds the TLS context for a send's connections from one expected certificate fingerprint and
 * keeps the derived configuration, so the check made after a handshake applies the same pin that
 * the context was set up with.
 */
#include "sender/pinning.hpp"

#include "identity/tls.hpp"

namespace quornale::sender::detail {

namespace ssl = boost::asio::ssl;

struct PinnedClient::State {
  identity::PinnedClientConfig config;
};

Result<std::shared_ptr<PinnedClient>> PinnedClient::Create(std::string_view expectedCertSha256) {
  auto config = identity::PinnedClientTLSConfig(expectedCertSha256);
  if (!config) return Fail(config.error());
  auto pc = std::shared_ptr<PinnedClient>(new PinnedClient());
  pc->state_ = std::make_shared<State>();
  pc->state_->config = *config;
  // The context's constructor reports failure by throwing; it is turned into an error result here,
  // like the other failures of this function.
  try {
    pc->ctx_ = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return Fail(std::string("tls client context: ") + e.what());
  }
  if (auto st = identity::ConfigurePinnedClientContext(pc->ctx_->native_handle(), *config); !st) {
    return Fail(st.error());
  }
  return pc;
}

Status PinnedClient::Check(SSL* ssl) const {
  return identity::VerifyPinnedPeer(ssl, state_->config);
}

std::optional<Error> PinnedClient::HandshakeError(SSL* ssl) const {
  return identity::PinnedHandshakeError(ssl);
}

}  // namespace quornale::sender::detail
