#pragma once
// The device's TLS identity (self-signed ECDSA P-256 certificate and key kept as two PEM files),
// the TLS 1.3 server and pinned client configurations, and the signed sender proof with its
// replay guard.
//
// OpenSSL and Boost types stay out of this header. Callers that use boost::asio::ssl pass
// `context.native_handle()` (an SSL_CTX*) and `stream.native_handle()` (an SSL*), which convert to
// the forward-declared ssl_ctx_st / ssl_st pointers below.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "common/sha256.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace quornale::identity {

inline constexpr std::string_view kCertFileName = "didizevuvavez-cert.pem";
inline constexpr std::string_view kKeyFileName = "didizevuvavez-key.pem";

// Certificate profile and load rules. Defaults are the product's constants; tests shorten or
// move them through the options instead of waiting.
struct IdentityOptions {
  Clock clock = SystemClock();
  std::chrono::seconds backdate{300};                // not-before = now - backdate
  std::chrono::seconds validity{365LL * 24 * 3600};  // not-after = now + validity
  std::chrono::seconds nearExpiry{7LL * 24 * 3600};  // reload refuses a cert this close to its end
};

// An opaque private key (an OpenSSL EVP_PKEY underneath).
class PrivateKey;

struct TLSCertificate {
  std::vector<Bytes> Chain;               // DER certificates, leaf first
  std::shared_ptr<const PrivateKey> Key;  // never null in an identity made by this module
};

// Four proof members of "device.hello": "senderCert", "senderTs", "senderNonce", "senderSig".
struct SenderProof {
  std::string senderCert;   // leaf DER in standard Base64
  int64_t senderTs = 0;     // milliseconds since the Unix epoch
  std::string senderNonce;  // 32 lowercase hex digits
  std::string senderSig;    // ASN.1 DER ECDSA signature in standard Base64
};

// Immutable after creation; copies share the key. Safe to read from any thread.
struct TLSIdentity {
  TLSCertificate Certificate;
  std::string CertSHA256Hex;  // SHA-256 of the leaf DER, 64 lowercase hex digits
  Sha256Digest CertSHA256Raw{};
  std::string CertPEM;  // the PEM texts the identity was read from or written as
  std::string KeyPEM;

  // Signs a sender proof bound to the receiver's fingerprint. Errors: "missing sender TLS
  // certificate", "sender private key is not ECDSA", "invalid receiver certificate SHA-256".
  Result<SenderProof> SignSenderProof(std::string_view receiverFingerprint, TimePoint now) const;
};

// Same as the member, but a null identity fails with "missing sender TLS certificate".
Result<SenderProof> SignSenderProof(const TLSIdentity* identity, std::string_view receiverFingerprint,
                                    TimePoint now);

struct IdentityPEM {
  std::string certPEM;  // one "CERTIFICATE" block
  std::string keyPEM;   // one "EC PRIVATE KEY" block (SEC 1)
};

// Loads the pair from configDir, or creates, writes (dir 0700, files 0600) and returns a new one.
// Any load failure is silent; only a failure to create a certificate is returned. An empty
// configDir never touches the disk.
Result<TLSIdentity> LoadOrCreateTLSIdentity(const std::filesystem::path& configDir,
                                            const IdentityOptions& options = {});

// Reads the two files and applies the near-expiry rule ("certificate near expiry").
Result<TLSIdentity> loadIdentityFiles(const std::filesystem::path& configDir,
                                      const IdentityOptions& options = {});
// PEM pair to identity: key must match the certificate; "empty certificate chain" when no
// certificate. Accepts any private key type OpenSSL reads (so foreign identities can be loaded).
Result<TLSIdentity> parseIdentityPEM(std::string_view certPEM, std::string_view keyPEM);
// A new self-signed P-256 certificate with the product profile, valid from now-backdate to
// now+validity.
Result<IdentityPEM> generateSelfSignedP256(const IdentityOptions& options = {});
// Same profile with explicit bounds (tests make expired or not-yet-valid certificates with it).
Result<IdentityPEM> generateSelfSignedP256Between(TimePoint notBefore, TimePoint notAfter);

// True for exactly 64 lowercase hex digits.
bool IsWellFormedFingerprint(std::string_view fingerprint);

// ---------------------------------------------------------------------------------------------
// Server side: the receiver's TLS configuration (identity's certificate only, TLS 1.3 only, no
// client certificate requested).
Status ConfigureServerContext(ssl_ctx_st* ctx, const TLSIdentity& identity);
// True when the connection negotiated TLS 1.3.
bool IsTLS13(const ssl_st* ssl);

// ---------------------------------------------------------------------------------------------
// Client side: pinning the receiver's certificate fingerprint.
struct PinnedClientConfig {
  std::string expectedHex;  // as given, 64 lowercase hex digits
  Sha256Digest pin{};
  Clock clock = SystemClock();  // for the leaf's validity window
};

// Errors: "invalid expected certificate SHA-256 hex", "invalid certificate pin".
Result<PinnedClientConfig> PinnedClientTLSConfig(std::string_view expectedHex, Clock clock = SystemClock());

// TLS 1.3 only, chain and host-name verification off, and the pin check installed so that it runs
// inside every handshake on this context: a failing check aborts the handshake. The context keeps
// its own copy of the pin. After a failed handshake, PinnedHandshakeError tells why.
Status ConfigurePinnedClientContext(ssl_ctx_st* ctx, const PinnedClientConfig& config);

// The post-handshake check, in order, with these texts:
//   "connection did not negotiate TLS 1.3", "missing peer leaf certificate",
//   "peer certificate expired or not yet valid", "receiver certificate SHA-256 mismatch".
// Only the leaf is examined; the fingerprint compare is constant time.
Status VerifyPinnedPeer(const ssl_st* ssl, const PinnedClientConfig& config);
Status VerifyPinnedPeer(const ssl_st* ssl, std::string_view expectedFingerprintHex,
                        Clock clock = SystemClock());

// The pin check's error recorded on this connection during its handshake, if it failed there.
std::optional<Error> PinnedHandshakeError(const ssl_st* ssl);

// SHA-256 of the peer's leaf certificate, or empty when it sent none.
std::string PeerLeafSHA256Hex(const ssl_st* ssl);

// ---------------------------------------------------------------------------------------------
// Sender proof.

inline constexpr std::string_view kSenderProofLabel = "Quornale Sender Identity v1";
inline constexpr int64_t kSenderProofMaxSkewMillis = 900'000;

// The signed text: label, lowercased fingerprint, decimal timestamp, nonce, joined by "\n".
std::string formatSenderProofMessage(std::string_view receiverFingerprint, int64_t tsMillis,
                                     std::string_view nonce);

struct ReplayGuardOptions {
  size_t capacity = 512;
  std::chrono::milliseconds memory{960'000};  // 16 minutes
};

class SenderReplayGuard {
 public:
  explicit SenderReplayGuard(ReplayGuardOptions options = {});
  // True (and remembered) when this fingerprint+nonce is new; false for a replay.
  bool Accept(std::string_view senderFingerprint, std::string_view nonce, TimePoint now);
  size_t Size() const;

 private:
  ReplayGuardOptions options_;
  mutable std::mutex mu;
  std::map<std::string, TimePoint, std::less<>> seen;
};

// Returns the sender's fingerprint (SHA-256 of the decoded certificate, lowercase hex) when the
// proof holds, nullopt otherwise (no reason is given). A null guard skips the replay step.
std::optional<std::string> VerifySenderProof(std::string_view receiverFingerprint, const SenderProof& proof,
                                             TimePoint now, SenderReplayGuard* guard);

}  // namespace quornale::identity
