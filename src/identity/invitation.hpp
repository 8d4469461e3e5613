#pragma once
// Connection invitations: "quornale-guest-v1:" followed by the unpadded URL-safe Base64 of a compact
// JSON object naming the receiver's control address, its certificate fingerprint and a one-time
// invitation token.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace quornale::identity {

inline constexpr std::string_view kInvitationPrefix = "quornale-guest-v1:";
inline constexpr size_t kMaxInvitationBytes = 4096;
inline constexpr int64_t kInvitationLifetimeMillis = 120'000;

struct ParsedInvitation {
  std::string Host;               // without square brackets
  int Port = 0;                   // 1..65535
  std::string URL;                // the address text as written, e.g. "wss://10.0.0.5:4000/ws"
  std::string CertificateSHA256;  // 64 lowercase hex digits
  std::string Invitation;         // the token, 64 lowercase hex digits
};

// The control address "wss://host:port/ws" (IPv6 hosts in square brackets).
std::string JoinHostPort(std::string_view host, int port);

// Errors: "invalid host or port for invitation", "invalid certificate pin or token".
// "expiresAtMillis" is the clock's time plus 120 seconds.
Result<std::string> FormatInvitation(std::string_view host, int port, std::string_view certSHA256,
                                     std::string_view token, const Clock& clock = SystemClock());

// Checks in order, each with its own message: "invalid connection code", "invalid connection code
// encoding", "invalid connection code base64", "invalid connection code payload", "unsupported
// connection code version", "invalid connection code endpoint", "invalid connection code port",
// "invalid connection code credentials". "expiresAtMillis" is not examined.
Result<ParsedInvitation> ParseInvitation(std::string_view text);

}  // namespace quornale::identity
