/*
 * Decides which senders get a session, either by rate and count limits or by spending an
 * invitation. Every public method of Authority takes mu_ and prunes first, so counts and lookups
 * leave out expired invitations and ended sessions. Both ways in add to the same session list,
 * which the limits for new requests and new invitations read.
 */
#include "receiver/authority.hpp"

#include <algorithm>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"

namespace quornale::receiver {
namespace {

Error RateLimited() {
  return Error::Rpc("RATE_LIMITED", "Temporary request limit reached; try again later");
}
Error InvitationInvalid() {
  return Error::Rpc("UNAUTHORIZED", "Invitation is invalid, expired or already used");
}

}  // namespace

bool ValidSenderName(std::string_view name, size_t maxBytes) {
  if (name.size() > maxBytes || !IsValidUtf8(name)) return false;
  if (TrimUnicodeSpace(name).empty()) return false;
  for (size_t i = 0; i < name.size();) {
    const int32_t c = NextCodePoint(name, i);
    // NextCodePoint moves i forward. The lower bound also refuses a negative result.
    if (c < 32 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

std::string HashASCIIHex(std::string_view text) {
  return Sha256Hex(text);
}

Authority::Authority(Clock now, AuthorityLimits limits) : now_(std::move(now)), limits_(limits) {}

// The caller must hold mu_. Dropping a session here releases only this list's share of it; other
// holders keep theirs.
void Authority::pruneLocked() {
  const MonoTime t = now_.Mono();
  std::erase_if(invitations_, [&](const auto& kv) { return kv.second <= t; });
  std::erase_if(sessions_, [](const SessionPtr& s) { return s->Terminal(); });
}

Result<SessionPtr> Authority::OpenTransferOnly(std::string_view sourceKey, std::string_view senderName) {
  std::lock_guard lock(mu_);
  pruneLocked();
  if (!ValidSenderName(senderName, limits_.maxSenderNameBytes)) {
    return Fail(Error::Rpc("INVALID_ENVELOPE", "Invalid sender name"));
  }
  const MonoTime t = now_.Mono();
  const MonoTime cutoff = t - limits_.rateWindow;
  // Times are appended under the lock from a monotonic clock, so the oldest is in front. With a
  // 60-second window, a request made at second 0 stops counting at exactly second 60.
  while (!recentRequests_.empty() && recentRequests_.front() <= cutoff) {
    recentRequests_.pop_front();
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    // Sources with no recent request are removed, so they do not use up maxSources.
    it = times.empty() ? sources_.erase(it) : std::next(it);
  }
  const std::string key(sourceKey);
  auto src = sources_.find(key);
  // All limits are checked before anything is recorded, so a refused request uses up no quota. By
  // default a source's fifth request within the window fails, while another source may still be
  // admitted.
  if (recentRequests_.size() >= limits_.maxRequestsPerWindow) return Fail(RateLimited());
  if (src != sources_.end() && src->second.size() >= limits_.maxRequestsPerSource) {
    return Fail(RateLimited());
  }
  if (src == sources_.end() && sources_.size() >= limits_.maxSources) return Fail(RateLimited());
  if (sessions_.size() >= limits_.maxLiveSessions) return Fail(RateLimited());

  recentRequests_.push_back(t);
  sources_[key].push_back(t);
  auto session = std::make_shared<Session>(NewUUIDv4(), std::string(senderName), now_, limits_.session);
  sessions_.push_back(session);
  return session;
}

Result<std::string> Authority::IssueInvitation() {
  std::lock_guard lock(mu_);
  pruneLocked();
  // Counted before the new invitation is added: at the default of 7, a sum of 7 still passes and
  // becomes 8.
  if (invitations_.size() + sessions_.size() > limits_.maxOutstanding) {
    return Fail(Error::Rpc("RATE_LIMITED", "Too many temporary sessions"));
  }
  auto token = NewToken();
  if (!token) return Fail(token.error());
  // Only the digest is stored, so the token cannot be handed out again after this return.
  invitations_[HashASCIIHex(*token)] = now_.Mono() + limits_.invitationLifetime;
  return token;
}

Result<SessionPtr> Authority::Redeem(std::string_view token) {
  std::lock_guard lock(mu_);
  pruneLocked();
  if (!IsLowerHex(token, 64)) return Fail(InvitationInvalid());
  auto it = invitations_.find(HashASCIIHex(token));
  if (it == invitations_.end()) return Fail(InvitationInvalid());
  // Copied first, because erasing invalidates the iterator.
  const MonoTime expiry = it->second;
  // Erased before the expiry test, so the token is spent whatever follows. The session takes the
  // invitation's place in the sum that IssueInvitation checks.
  invitations_.erase(it);
  // The clock is read again because time may have passed the expiry since the prune.
  if (!(now_.Mono() < expiry)) return Fail(InvitationInvalid());
  auto session = std::make_shared<Session>(NewUUIDv4(), "Nearby device", now_, limits_.session);
  sessions_.push_back(session);
  return session;
}

size_t Authority::LiveSessions() {
  std::lock_guard lock(mu_);
  // Pruning changes the lists, so this count is not a const operation.
  pruneLocked();
  return sessions_.size();
}

size_t Authority::OutstandingInvitations() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return invitations_.size();
}

}  // namespace quornale::receiver
