// Housekeeping around the protocol handlers: settings, read-only views, the user's side actions,
// the expiry sweep, finishing receive records exactly once, the history writes and shutdown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/log.hpp"
#include "common/random.hpp"
#include "common/rate.hpp"
#include "receiver/receiver_impl.hpp"
#include "receiver/server.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::receiver {

using storage::HistoryState;

std::vector<protocol::Manifest> ManifestItems(const protocol::Manifest& m) {
  if (m.kind == protocol::kKindBatch) return m.items;
  return {m};
}

ConflictDecision ParseConflictDecision(std::string_view text) {
  if (text == "REPLACE") return ConflictDecision::Replace;
  if (text == "CANCEL") return ConflictDecision::Cancel;
  return ConflictDecision::KeepBoth;
}

std::string_view ConflictDecisionName(ConflictDecision d) {
  switch (d) {
    case ConflictDecision::Replace:
      return "REPLACE";
    case ConflictDecision::Cancel:
      return "CANCEL";
    case ConflictDecision::KeepBoth:
      break;
  }
  return "KEEP_BOTH";
}

ReceiverImpl::ReceiverImpl(const identity::TLSIdentity& identity, std::string receiveDir,
                           std::shared_ptr<storage::HistoryStore> history, ChangeCallback onChange,
                           IncomingCallback onIncoming, ReceiverOptions options)
    : identity_(identity),
      opts_(std::move(options)),
      clock_(opts_.clock ? opts_.clock : SystemClock()),
      authority_(clock_, opts_.authority),
      history_(std::move(history)),
      onChange_(std::move(onChange)),
      onIncoming_(std::move(onIncoming)),
      receiveDir_(std::move(receiveDir)) {}

ReceiverImpl::~ReceiverImpl() {
  Close();
}

void ReceiverImpl::notifyChange() {
  if (onChange_) onChange_();
}

bool ReceiverImpl::tryAcquireConnection() {
  const int32_t n = activeConns_.fetch_add(1) + 1;
  if (n > static_cast<int32_t>(opts_.maxConnections)) {
    activeConns_.fetch_sub(1);
    return false;
  }
  return true;
}

void ReceiverImpl::releaseConnection() {
  activeConns_.fetch_sub(1);
}

// ---------------------------------------------------------------------------------------------
// Settings

Status ReceiverImpl::SetReceiveDir(const std::string& folder) {
  if (auto st = storage::MkdirAll(folder, 0755); !st) return st;
  {
    std::lock_guard lock(mu_);
    receiveDir_ = folder;
  }
  RemoveLeftoverStaging(
      folder, [this](const std::string& path) { return isLiveStaging(path); }, testHooks.beforeStagingScan);
  notifyChange();
  return Ok();
}

std::string ReceiverImpl::ReceiveDir() const {
  std::lock_guard lock(mu_);
  return receiveDir_;
}

void ReceiverImpl::SetTrustedAutoSave(bool on) {
  {
    std::lock_guard lock(mu_);
    trustedAutoSave_ = on;
  }
  notifyChange();
}

bool ReceiverImpl::TrustedAutoSave() const {
  std::lock_guard lock(mu_);
  return trustedAutoSave_;
}

void ReceiverImpl::SetTrustedPeerChecker(TrustedPeerChecker checker) {
  std::lock_guard lock(mu_);
  checker_ = std::move(checker);
}

Result<std::string> ReceiverImpl::IssueInvitation() {
  expireSessions();
  return authority_.IssueInvitation();
}

// ---------------------------------------------------------------------------------------------
// Views

// Views only read: expiry and clean-up belong to the watchdog, which tells the change callback.
std::vector<PendingOffer> ReceiverImpl::PendingOffers() {
  std::string dir;
  std::vector<BindingPtr> waiting;
  {
    std::lock_guard lock(mu_);
    dir = receiveDir_;
    for (const auto& [id, b] : bindings_) {
      if (b->session->State() == SessionState::AwaitingApproval) waiting.push_back(b);
    }
  }
  std::vector<PendingOffer> out;
  for (const auto& b : waiting) {
    auto [conflicts, canReplaceAll] = InspectConflicts(dir, b->manifest);
    PendingOffer o;
    o.SessionID = b->session->SessionID();
    o.SenderName = b->session->SenderName();
    o.SenderCertSHA256 = b->session->SenderCertSHA256();
    o.Manifest = b->manifest;
    o.ManifestSHA256 = b->digest;
    o.Conflicts = std::move(conflicts);
    o.CanReplaceAll = canReplaceAll;
    o.ReceivedAt = b->receivedAt;
    o.ExpiresAt = b->session->ApprovalDeadline();
    out.push_back(std::move(o));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PendingOffer& a, const PendingOffer& b) { return a.ReceivedAt < b.ReceivedAt; });
  return out;
}

ReceiveSessionView ReceiverImpl::snapshotView(const BindingPtr& b, const HistoryState& state,
                                              const std::string& message) {
  std::lock_guard lock(b->mu);
  ReceiveSessionView v;
  v.SessionID = b->session->SessionID();
  v.HistoryID = b->historyID;
  v.SenderName = std::string(TrimUnicodeSpace(b->session->SenderName()));
  v.Manifest = b->manifest;
  v.State = state;
  v.ConfirmedBytes = state == HistoryState::Completed ? b->manifest.sizeBytes : b->acceptedOff;
  v.TotalBytes = b->manifest.sizeBytes;
  v.SpeedBps = b->speedBps;
  v.StartedAt = b->approved ? b->approvedAt : b->receivedAt;
  v.SavedPaths = b->savedPaths;
  v.ReceiveDir = b->receiveDir;
  v.ErrorMessage = message;
  return v;
}

std::vector<ReceiveSessionView> ReceiverImpl::ActiveReceiveSessions() {
  std::vector<BindingPtr> running;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : bindings_) {
      if (b->session->State() != SessionState::Approved) continue;
      std::lock_guard blk(b->mu);
      if (!b->revoked) running.push_back(b);
    }
  }
  std::vector<ReceiveSessionView> out;
  for (const auto& b : running) out.push_back(snapshotView(b, HistoryState::Running, ""));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.StartedAt < b.StartedAt; });
  return out;
}

std::optional<ReceiveSessionView> ReceiverImpl::CompletedReceiveSummary() {
  std::lock_guard lock(mu_);
  return recentSummary_;
}

std::vector<ReceivedText> ReceiverImpl::ReceivedTexts() {
  std::lock_guard lock(mu_);
  const MonoTime cutoff = clock_.Mono() - opts_.textRetention;
  std::vector<ReceivedText> out;
  for (const auto& t : texts_) {
    if (t.second > cutoff) out.push_back(t.first);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Actions

void ReceiverImpl::Reject(std::string_view sessionId) {
  BindingPtr b;
  {
    std::lock_guard lock(mu_);
    auto it = bindings_.find(std::string(sessionId));
    if (it != bindings_.end()) b = it->second;
  }
  if (!b) return;
  // A session past its approval (approved, expired) cannot be declined any more; the binding goes
  // all the same.
  if (auto st = b->session->Reject(); !st) log::Debug("receiver", "reject: {}", st.error());
  revokeBinding(b, std::nullopt);
  notifyChange();
}

void ReceiverImpl::CancelTransfer(std::string_view id) {
  BindingPtr b;
  {
    std::lock_guard lock(mu_);
    for (const auto& [sid, candidate] : bindings_) {
      if (sid == id || candidate->manifest.transferId == id || candidate->historyID == id) {
        b = candidate;
        break;
      }
    }
  }
  if (!b) return;
  b->session->Cancel();
  revokeBinding(b, std::nullopt);
  notifyChange();
}

void ReceiverImpl::DismissText(std::string_view textId) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(texts_, [&](const auto& t) { return t.first.ID == textId; });
  }
  notifyChange();
}

void ReceiverImpl::DismissReceiveSummary() {
  {
    std::lock_guard lock(mu_);
    recentSummary_.reset();
  }
  notifyChange();
}

// ---------------------------------------------------------------------------------------------
// Sweep and shutdown

void ReceiverImpl::expireSessions() {
  std::vector<BindingPtr> revoke;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    const MonoTime cutoff = clock_.Mono() - opts_.textRetention;
    changed = std::erase_if(texts_, [&](const auto& t) { return t.second <= cutoff; }) > 0;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      const SessionPtr& s = it->second;
      auto bit = bindings_.find(it->first);
      BindingPtr b = bit == bindings_.end() ? nullptr : bit->second;
      const SessionState st = s->State();
      if (b && !IsLive(st) && st != SessionState::Completed) {
        std::lock_guard blk(b->mu);
        if (!b->revoked) revoke.push_back(b);
      }
      if (s->Reclaimable()) {
        if (b) {
          revoke.push_back(b);
          bindings_.erase(bit);
        }
        it = sessions_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  for (const auto& b : revoke) {
    revokeBinding(b, std::nullopt);
    changed = true;
  }
  if (changed) notifyChange();
}

void ReceiverImpl::watchdogLoop() {
  std::unique_lock lock(stopMu_);
  while (!stopped_.load()) {
    stopCv_.wait_for(lock, opts_.watchdogInterval);
    if (stopped_.load()) break;
    lock.unlock();
    expireSessions();
    lock.lock();
  }
}

void ReceiverImpl::Close() {
  std::lock_guard closeLock(closeMu_);
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(stopMu_);
    stopped_.store(true);
  }
  stopCv_.notify_all();
  if (server_) server_->StopAccepting();
  if (testHooks.afterStopSignal) testHooks.afterStopSignal();

  std::vector<BindingPtr> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, b] : bindings_) all.push_back(b);
  }
  for (const auto& b : all) {
    b->session->Close();
    revokeBinding(b, std::string(kMsgReceiverStopped));
  }
  if (server_) server_->Shutdown();
  if (watchdog_.joinable()) watchdog_.join();
}

// ---------------------------------------------------------------------------------------------
// Finishing receive records

bool ReceiverImpl::attachCancel(const BindingPtr& b, std::function<void()> cancel) {
  std::lock_guard lock(b->mu);
  if (b->revoked) return false;
  b->cancelData = std::move(cancel);
  return true;
}

void ReceiverImpl::detachCancel(const BindingPtr& b) {
  std::lock_guard lock(b->mu);
  b->cancelData = nullptr;
}

bool ReceiverImpl::revokeBinding(const BindingPtr& b, std::optional<std::string> message, bool writeHistory) {
  std::string tokenHash;
  std::function<void()> cancel;
  int64_t off = 0;
  {
    std::lock_guard lock(b->mu);
    if (b->revoked) return false;
    b->revoked = true;
    tokenHash = std::move(b->tokenHash);
    b->tokenHash.clear();
    cancel = std::move(b->cancelData);
    b->cancelData = nullptr;
    off = b->acceptedOff;
  }
  if (!tokenHash.empty()) {
    std::lock_guard lock(mu_);
    auto it = dataTokens_.find(tokenHash);
    if (it != dataTokens_.end() && it->second == b) dataTokens_.erase(it);
  }
  if (cancel) cancel();
  if (!writeHistory) return true;
  HistoryState state = HistoryState::Interrupted;
  switch (b->session->State()) {
    case SessionState::Rejected:
      state = HistoryState::Rejected;
      break;
    case SessionState::Cancelled:
      state = HistoryState::Cancelled;
      break;
    case SessionState::Completed:
      state = HistoryState::Completed;
      break;
    default:
      break;
  }
  // The message explains why a transfer did not finish. A session that already ended its own way
  // (completed, declined, cancelled) keeps its record clean: a receive that completed a few
  // seconds before the receiver stops is not "Receiver stopped".
  std::string msg;
  if (state == HistoryState::Interrupted) msg = message.value_or(kMsgInterruptedOrExpired);
  saveHistory(b, state, off, msg);
  return true;
}

void ReceiverImpl::failDataBinding(const BindingPtr& b, bool interrupted) {
  int64_t off = 0;
  {
    std::lock_guard lock(b->mu);
    off = b->acceptedOff;
  }
  const std::string msg = interrupted ? kMsgInterruptedChannel : kMsgFailedUpload;
  // The session closes before the record is written: whoever reads the ended record (a user, a
  // test, the sender polling status) must not still find the transfer open.
  b->session->Close();
  const bool revokedHere = revokeBinding(b, msg, /*writeHistory=*/false);
  // The channel's own outcome replaces what an earlier revocation recorded when that only said
  // the transfer stopped (the control connection ended): the channel knows better how far it got
  // and why. A cancel is different: it is why the channel ended, so its record stands, whichever
  // of the two threads gets here first. At shutdown exactly one ended record is written:
  // "Receiver stopped" when the receiver's Close revoked the binding first, this failure when the
  // channel got there first (Close's revocation then writes nothing).
  const bool cancelled = !revokedHere && b->session->State() == SessionState::Cancelled;
  if (!cancelled && (revokedHere || !stopping())) {
    saveHistory(b, interrupted ? HistoryState::Interrupted : HistoryState::Failed, off, msg);
  }
  notifyChange();
}

void ReceiverImpl::saveHistory(const BindingPtr& b, const HistoryState& state, int64_t confirmed,
                               const std::string& message) {
  if (!history_) return;
  storage::HistoryRecord rec;
  {
    std::lock_guard lock(b->mu);
    rec.ID = b->historyID;
    rec.Outbound = false;
    rec.PeerName = std::string(TrimUnicodeSpace(b->session->SenderName()));
    rec.SessionID = b->session->SessionID();
    for (const auto& item : ManifestItems(b->manifest)) {
      storage::HistoryItem hi;
      hi.TransferID = item.transferId;
      hi.Kind = item.kind;
      hi.Name = item.kind == protocol::kKindText ? storage::kSharedTextName : item.name;
      hi.SizeBytes = item.sizeBytes;
      if (auto it = b->savedPaths.find(item.transferId); it != b->savedPaths.end()) {
        hi.SavedPath = it->second;
      }
      rec.Items.push_back(std::move(hi));
    }
    rec.State = state;
    rec.ConfirmedBytes = state == HistoryState::Completed ? b->manifest.sizeBytes : confirmed;
    rec.TotalBytes = b->manifest.sizeBytes;
    rec.UpdatedAtMilli = ToMillis(clock_());
    rec.ErrorMessage = message;
  }
  // History is a record of the transfer, not part of it: a failed save does not stop the receive.
  if (auto st = history_->Save(rec); !st) log::Warn("receiver", "history not saved: {}", st.error());
}

bool ReceiverImpl::recordProgress(const BindingPtr& b, int64_t received) {
  const MonoTime t = clock_.Mono();
  std::lock_guard lock(b->mu);
  b->acceptedOff = received;
  const auto elapsed = t - b->lastSampleAt;
  if (elapsed >= std::chrono::milliseconds(200)) {
    if (received >= b->lastSampleOff) {
      const double secs = std::chrono::duration<double>(elapsed).count();
      const double rate = static_cast<double>(received - b->lastSampleOff) / secs;
      b->speedBps = SmoothRate(b->speedBps, rate, 0.35);
    }
    b->lastSampleAt = t;
    b->lastSampleOff = received;
  }
  if (t - b->lastUINotify >= opts_.notifyInterval) {
    b->lastUINotify = t;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Staging folders

// A staging folder is registered in the same step that creates it and forgotten only after it
// is gone, both under the receiver's lock, and the leftover sweep asks the registry about each
// folder at the moment it examines it. So a folder that exists and is not registered belongs to
// no running upload, and it can never become one's: a new upload's mkdir of an existing name
// fails. No folder created while the sweep runs can be mistaken for a leftover.

Result<std::string> ReceiverImpl::createStagingDir(const std::string& receiveDir) {
  std::lock_guard lock(mu_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = storage::JoinPath(receiveDir, std::string(kStagingPrefix) + RandomHex(8));
    if (::mkdir(path.c_str(), 0700) == 0) {
      activeStaging_.insert(path);
      return path;
    }
    if (errno != EEXIST) return Fail(Error::Os(errno, "mkdir " + path));
  }
  return Fail(Error::Os(EEXIST, "mkdir staging"));
}

void ReceiverImpl::releaseStagingDir(const std::string& path) {
  std::lock_guard lock(mu_);
  activeStaging_.erase(path);
}

bool ReceiverImpl::isLiveStaging(const std::string& path) const {
  std::lock_guard lock(mu_);
  return activeStaging_.contains(path);
}

std::vector<std::string> RemoveLeftoverStaging(const std::string& dir,
                                               const std::function<bool(const std::string&)>& isLive,
                                               const std::function<void()>& beforeScan) {
  std::vector<std::string> removed;
  if (beforeScan) beforeScan();
  auto names = storage::ListNames(dir);
  if (!names) return removed;
  const std::string_view prefix(kStagingPrefix);
  const uid_t me = ::geteuid();
  for (const auto& name : *names) {
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) continue;
    const std::string path = storage::JoinPath(dir, name);
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0) continue;
    if (!S_ISDIR(sb.st_mode) || sb.st_uid != me || (sb.st_mode & 07777) != 0700) continue;
    // Asked now, for this folder, not from a list taken before the scan.
    if (isLive && isLive(path)) continue;
    if (storage::RemoveAll(path)) removed.push_back(path);
  }
  return removed;
}

}  // namespace quornale::receiver
