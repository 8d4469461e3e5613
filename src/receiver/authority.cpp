#include "receiver/authority.hpp"

#include <algorithm>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"

namespace quornale::receiver {
namespace {

Error RateLimited() {
  return Error::Rpc("RATE_LIMITED", "Temporary request limit reached; try again later");
}
Error InvitationInvalid() {
  return Error::Rpc("UNAUTHORIZED", "Invitation is invalid, expired or already used");
}

// Decodes one UTF-8 sequence at s[i] (the text is known to be valid UTF-8).
char32_t decodeAt(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + k < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  if (!IsValidUtf8(s)) return TrimSpace(s);
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!isUnicodeSpace(decodeAt(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    if (!isUnicodeSpace(decodeAt(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

bool ValidSenderName(std::string_view name, size_t maxBytes) {
  if (name.size() > maxBytes || !IsValidUtf8(name)) return false;
  if (TrimUnicodeSpace(name).empty()) return false;
  for (size_t i = 0; i < name.size();) {
    const char32_t c = decodeAt(name, i);
    if (c < 32 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

std::string HashASCIIHex(std::string_view text) { return Sha256Hex(text); }

Authority::Authority(Clock now, AuthorityLimits limits)
    : now_(std::move(now)), limits_(limits) {}

void Authority::pruneLocked() {
  const TimePoint t = now_();
  std::erase_if(invitations_, [&](const auto& kv) { return kv.second <= t; });
  std::erase_if(sessions_, [](const SessionPtr& s) { return s->Terminal(); });
}

Result<SessionPtr> Authority::OpenTransferOnly(std::string_view sourceKey,
                                               std::string_view senderName) {
  std::lock_guard lock(mu_);
  pruneLocked();
  if (!ValidSenderName(senderName, limits_.maxSenderNameBytes)) {
    return Fail(Error::Rpc("INVALID_ENVELOPE", "Invalid sender name"));
  }
  const TimePoint t = now_();
  const TimePoint cutoff = t - limits_.rateWindow;
  while (!recentRequests_.empty() && recentRequests_.front() <= cutoff) {
    recentRequests_.pop_front();
  }
  for (auto it = sources_.begin(); it != sources_.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    it = times.empty() ? sources_.erase(it) : std::next(it);
  }
  const std::string key(sourceKey);
  auto src = sources_.find(key);
  if (recentRequests_.size() >= limits_.maxRequestsPerWindow) return Fail(RateLimited());
  if (src != sources_.end() && src->second.size() >= limits_.maxRequestsPerSource) {
    return Fail(RateLimited());
  }
  if (src == sources_.end() && sources_.size() >= limits_.maxSources) return Fail(RateLimited());
  if (sessions_.size() >= limits_.maxLiveSessions) return Fail(RateLimited());

  recentRequests_.push_back(t);
  sources_[key].push_back(t);
  auto session =
      std::make_shared<Session>(NewUUIDv4(), std::string(senderName), now_, limits_.session);
  sessions_.push_back(session);
  return session;
}

Result<std::string> Authority::IssueInvitation() {
  std::lock_guard lock(mu_);
  pruneLocked();
  if (invitations_.size() + sessions_.size() > limits_.maxOutstanding) {
    return Fail(Error::Rpc("RATE_LIMITED", "Too many temporary sessions"));
  }
  std::string token = NewToken();
  invitations_[HashASCIIHex(token)] = now_() + limits_.invitationLifetime;
  return token;
}

Result<SessionPtr> Authority::Redeem(std::string_view token) {
  std::lock_guard lock(mu_);
  pruneLocked();
  if (!IsLowerHex(token, 64)) return Fail(InvitationInvalid());
  auto it = invitations_.find(HashASCIIHex(token));
  if (it == invitations_.end()) return Fail(InvitationInvalid());
  const TimePoint expiry = it->second;
  invitations_.erase(it);
  if (!(now_() < expiry)) return Fail(InvitationInvalid());
  auto session = std::make_shared<Session>(NewUUIDv4(), "Nearby device", now_, limits_.session);
  sessions_.push_back(session);
  return session;
}

size_t Authority::LiveSessions() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return sessions_.size();
}

size_t Authority::OutstandingInvitations() {
  std::lock_guard lock(mu_);
  pruneLocked();
  return invitations_.size();
}

}  // namespace quornale::receiver
