#pragma once
// Admission of senders. Transfer-only hellos are rate limited per source and overall and capped by
// the number of live sessions; guest hellos spend a one-time invitation token that this receiver
// issued. Tokens are kept only as SHA-256 digests.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "receiver/session.hpp"

namespace quornale::receiver {

struct AuthorityLimits {
  std::chrono::milliseconds rateWindow{std::chrono::seconds(60)};
  size_t maxRequestsPerWindow = 12;
  size_t maxRequestsPerSource = 4;
  size_t maxSources = 64;
  size_t maxLiveSessions = 8;
  size_t maxOutstanding = 7;  // invitations plus live sessions before a new invitation
  std::chrono::milliseconds invitationLifetime{std::chrono::seconds(120)};
  size_t maxSenderNameBytes = 128;
  SessionLimits session;
};

class Authority {
 public:
  explicit Authority(Clock now, AuthorityLimits limits = {});

  Result<SessionPtr> OpenTransferOnly(std::string_view sourceKey, std::string_view senderName);
  Result<std::string> IssueInvitation();
  Result<SessionPtr> Redeem(std::string_view token);

  // Introspection for views and tests.
  size_t LiveSessions();
  size_t OutstandingInvitations();

 private:
  void pruneLocked();

  const Clock now_;
  const AuthorityLimits limits_;
  std::mutex mu_;
  // Every time here is monotonic: setting the machine's clock must neither stretch nor cut an
  // invitation's lifetime or a rate window.
  std::unordered_map<std::string, MonoTime> invitations_;  // token digest -> expiry
  std::vector<SessionPtr> sessions_;
  std::deque<MonoTime> recentRequests_;
  std::map<std::string, std::deque<MonoTime>> sources_;
};

// The shared sender-name rule: trimmed not empty; as given at most maxBytes of valid UTF-8 with no
// character below 32 or in 127 to 159.
bool ValidSenderName(std::string_view name, size_t maxBytes = 128);
// SHA-256 of the text's bytes as lowercase hexadecimal.
std::string HashASCIIHex(std::string_view text);

}  // namespace quornale::receiver
