/*
 * Runs one sender's session as a state machine behind a single mutex: an offer fixes a manifest
 * and its digest, an approval naming that digest admits data, and a commit with matching size and
 * hash completes it. No timer is involved: expiry takes effect when a call refreshes the state
 * under the lock, before it decides anything. Once a session has left the live states, nothing
 * here brings it back.
 */
#include "receiver/session.hpp"

namespace quornale::receiver {

bool IsLive(SessionState s) {
  return s == SessionState::AwaitingOffer || s == SessionState::AwaitingApproval ||
         s == SessionState::Approved;
}

Error PermissionDenied() {
  return Error::Rpc("PERMISSION_DENIED", "Temporary transfer permission denied");
}

Session::Session(std::string sessionId, std::string senderName, Clock now, SessionLimits limits)
    : id_(std::move(sessionId)), now_(std::move(now)), limits_(limits), senderName_(std::move(senderName)) {
  // One clock reading serves both deadlines: with the default limits, a session created at 1000 s
  // must be approved before 1120 s and ends at 1600 s.
  const MonoTime t = now_.Mono();
  expiresAt_ = t + limits_.lifetime;
  approvalDeadline_ = t + limits_.approvalWindow;
}

std::string Session::SenderName() const {
  std::lock_guard lock(mu_);
  return senderName_;
}

void Session::SetSenderName(std::string name) {
  std::lock_guard lock(mu_);
  senderName_ = std::move(name);
}

std::string Session::SenderCertSHA256() const {
  std::lock_guard lock(mu_);
  return senderCert_;
}

void Session::SetSenderCertSHA256(std::string fingerprint) {
  std::lock_guard lock(mu_);
  senderCert_ = std::move(fingerprint);
}

// The caller must hold mu_. An approved session is exempt from the approval deadline but not from
// the lifetime.
void Session::refreshLocked() {
  const MonoTime t = now_.Mono();
  if (IsLive(state_) && t >= expiresAt_) {
    state_ = SessionState::Expired;
  } else if ((state_ == SessionState::AwaitingOffer || state_ == SessionState::AwaitingApproval) &&
             t >= approvalDeadline_) {
    state_ = SessionState::Expired;
  }
  // Stamped once, by the first refresh that finds the session ended: cancelled at 10 s and next
  // queried at 25 s, it counts its grace from 25 s.
  if (!IsLive(state_) && !terminalAt_) terminalAt_ = t;
}

// The caller must hold mu_. Empty arguments never match.
bool Session::offerMatchesLocked(std::string_view transferId, std::string_view digest) const {
  if (!manifest_ || transferId.empty() || digest.empty()) return false;
  return manifest_->transferId == transferId && digest_ == digest;
}

SessionState Session::State() {
  std::lock_guard lock(mu_);
  refreshLocked();
  return state_;
}

bool Session::Terminal() {
  std::lock_guard lock(mu_);
  refreshLocked();
  return !IsLive(state_);
}

bool Session::Reclaimable() {
  std::lock_guard lock(mu_);
  refreshLocked();
  switch (state_) {
    // Expired and closed sessions can go at once; the other ended states wait out the grace,
    // measured from the stamp the refresh has set.
    case SessionState::Expired:
    case SessionState::Closed:
      return true;
    case SessionState::Rejected:
    case SessionState::Cancelled:
    case SessionState::Completed:
      return terminalAt_ && now_.Mono() - *terminalAt_ >= limits_.reclaimGrace;
    default:
      return false;
  }
}

Result<std::string> Session::Offer(const protocol::Manifest& manifest) {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (!IsLive(state_)) return Fail(PermissionDenied());
  auto digest = protocol::Digest(manifest);
  if (!digest) return Fail(Error::Rpc("INVALID_ENVELOPE", "Invalid transfer manifest"));
  // Repeating the same offer returns the stored digest and leaves the state alone, even after
  // approval; a different manifest is refused and the first one stays.
  if (!digest_.empty()) {
    if (*digest != digest_) {
      return Fail(Error::Rpc("TRANSFER_METADATA_MISMATCH", "Offer changed"));
    }
    return digest_;
  }
  manifest_ = manifest;
  digest_ = *digest;
  state_ = SessionState::AwaitingApproval;
  return digest_;
}

Status Session::Approve(std::string_view digest) {
  std::lock_guard lock(mu_);
  refreshLocked();
  // A second approval is refused too, since the first has already moved the state on.
  if (state_ != SessionState::AwaitingApproval || digest_.empty() || digest != digest_) {
    return Fail(PermissionDenied());
  }
  state_ = SessionState::Approved;
  return Ok();
}

Status Session::Reject() {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (!IsLive(state_)) return Fail(PermissionDenied());
  state_ = SessionState::Rejected;
  return Ok();
}

// Does nothing once the session has ended, so a completed transfer stays completed.
void Session::Cancel() {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (IsLive(state_)) state_ = SessionState::Cancelled;
}

void Session::Close() {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (IsLive(state_)) state_ = SessionState::Closed;
}

Status Session::Authorize(std::string_view operation, std::string_view transferId, std::string_view digest) {
  std::lock_guard lock(mu_);
  refreshLocked();
  // Unknown operations stay denied. A status query ignores liveness, so a sender holding the right
  // id and digest can still learn how an ended session turned out.
  bool allowed = false;
  if (operation == "transfer.status") {
    allowed = offerMatchesLocked(transferId, digest);
  } else if (operation == "file.offer") {
    allowed = IsLive(state_);
  } else if (operation == "transfer.cancel") {
    allowed = IsLive(state_) && offerMatchesLocked(transferId, digest);
  } else if (operation == "transfer.start") {
    allowed = state_ == SessionState::Approved && offerMatchesLocked(transferId, digest);
  }
  if (!allowed) return Fail(PermissionDenied());
  return Ok();
}

// Checks the deadlines on each call, so a transfer outliving the session's lifetime is refused at
// its next check.
Status Session::RequireData(std::string_view transferId, std::string_view digest) {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (state_ != SessionState::Approved || !offerMatchesLocked(transferId, digest)) {
    return Fail(PermissionDenied());
  }
  return Ok();
}

Status Session::Committed(int64_t receivedSize, std::string_view rootSha256) {
  std::lock_guard lock(mu_);
  refreshLocked();
  if (state_ != SessionState::Approved || !manifest_) return Fail(PermissionDenied());
  if (receivedSize == manifest_->sizeBytes && rootSha256 == manifest_->sha256) {
    state_ = SessionState::Completed;
    return Ok();
  }
  // A mismatch ends the session, so a second commit cannot succeed.
  state_ = SessionState::Closed;
  return Fail(Error::Rpc("TRANSFER_METADATA_MISMATCH", "Received content does not match the offer"));
}

std::optional<protocol::Manifest> Session::OfferedManifest() const {
  std::lock_guard lock(mu_);
  return manifest_;
}

std::string Session::ManifestDigest() const {
  std::lock_guard lock(mu_);
  return digest_;
}

// With 40 s left at 12:00:00 this gives 12:00:40; once the deadline has passed, the result lies in
// the past.
TimePoint Session::ApprovalDeadline() const {
  std::lock_guard lock(mu_);
  // The deadline runs on the monotonic clock; shown as the wall time at which it falls now.
  return now_() + std::chrono::duration_cast<TimePoint::duration>(approvalDeadline_ - now_.Mono());
}

}  // namespace quornale::receiver
