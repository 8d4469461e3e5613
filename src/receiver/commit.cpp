// Name conflicts, the user's approval and the commit that moves verified items from staging into
// the receive folder as one unit: everything lands, or every step is undone.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>

#include "common/log.hpp"
#include "protocol/envelope.hpp"
#include "receiver/receiver_impl.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::receiver {

using storage::HistoryState;

std::pair<std::vector<ConflictItem>, bool> InspectConflicts(const std::string& receiveDir,
                                                            const protocol::Manifest& manifest) {
  std::vector<ConflictItem> conflicts;
  bool canReplaceAll = true;
  std::set<std::string> seen;
  for (const auto& item : ManifestItems(manifest)) {
    if (item.kind == protocol::kKindText) continue;
    const bool seenBefore = !seen.insert(item.name).second;
    auto info = storage::InspectTarget(receiveDir, item.name);
    if (!info) continue;
    if (!info->Exists && !seenBefore) continue;
    ConflictItem c;
    c.ItemID = item.itemId;
    c.Name = item.name;
    c.IsDirectory = info->IsDir || item.kind == protocol::kKindFolder;
    c.SizeBytes = info->SizeBytes;
    c.CanSafelyReplace = item.kind == protocol::kKindFile && info->Exists && info->Regular && !seenBefore;
    canReplaceAll = canReplaceAll && c.CanSafelyReplace;
    conflicts.push_back(std::move(c));
  }
  return {std::move(conflicts), canReplaceAll};
}

Status ReceiverImpl::Approve(std::string_view sessionId, std::string_view digest, ConflictDecision decision) {
  if (decision == ConflictDecision::Cancel) {
    Reject(sessionId);
    return Ok();
  }
  BindingPtr b;
  std::string dir;
  {
    std::lock_guard lock(mu_);
    auto it = bindings_.find(std::string(sessionId));
    if (it != bindings_.end()) b = it->second;
    dir = receiveDir_;
  }
  if (!b) return protocol::FailRpc(protocol::kCodePermissionDenied, protocol::kMsgOfferUnavailable);
  {
    // The folder work runs under the binding's lock so that a concurrent status request waits.
    std::lock_guard lock(b->mu);
    if (b->session->State() != SessionState::AwaitingApproval || digest != b->digest) {
      return protocol::FailRpc(protocol::kCodePermissionDenied, protocol::kMsgOfferStateChanged);
    }
    if (decision == ConflictDecision::Replace) {
      if (!InspectConflicts(dir, b->manifest).second) {
        return protocol::FailRpc(protocol::kCodeFileAlreadyExists, protocol::kMsgCannotReplace);
      }
    } else {
      decision = ConflictDecision::KeepBoth;
    }
    if (auto st = storage::MkdirAll(dir, 0755); !st) return st;
    // The session's own refusal (it may have expired since the check above) is the answer.
    if (auto st = b->session->Approve(digest); !st) return st;
    const MonoTime t = clock_.Mono();
    b->approved = true;
    b->approvedAt = clock_();
    b->approvedMono = t;
    b->lastSampleAt = t;
    b->lastSampleOff = 0;
    b->speedBps = 0;
    b->receiveDir = dir;
    b->decision = decision;
  }
  {
    std::lock_guard lock(mu_);
    recentSummary_.reset();
  }
  saveHistory(b, HistoryState::Running, 0, "");
  notifyChange();
  return Ok();
}

// The free-name check and the rename are two steps, so the rename refuses to overwrite: when
// something appeared at the chosen name in between, the next free name is taken instead.
Result<std::string> PlaceUnderFreeName(const std::string& src, const std::string& dir,
                                       const std::string& name, std::set<std::string> taken,
                                       const std::function<void(const std::string&)>& beforeRename) {
  for (;;) {
    auto path = storage::KeepBothPath(dir, name, taken);
    if (!path) return Fail(path.error());
    if (beforeRename) beforeRename(*path);
    auto st = storage::RenameNoReplace(src, *path);
    if (st) return *path;
    if (!storage::IsExistsError(st.error())) return Fail(st.error());
    taken.insert(*path);
  }
}

Status ReceiverImpl::commitVerifiedSinks(const BindingPtr& b, const std::string& receiveDir,
                                         ConflictDecision decision, const std::vector<StagedItem>& items,
                                         int64_t receivedTotal, std::string_view rootHex) {
  if (auto st = b->session->RequireData(b->manifest.transferId, b->digest); !st) return st;

  std::set<std::string> reserved;
  std::vector<std::string> placed;
  std::vector<storage::BackupHandle> replaced;
  std::map<std::string, std::string> paths;

  // What cannot be undone stays where it is; the log says what and why.
  auto rollback = [&] {
    for (const auto& p : placed) {
      if (auto st = storage::RemoveAll(p); !st) {
        log::Warn("receiver", "commit rollback left {}: {}", p, st.error());
      }
    }
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it) {
      if (auto st = it->Restore(); !st) {
        log::Warn("receiver", "commit rollback did not restore {}: {}", it->TargetPath, st.error());
      }
    }
  };

  bool placedContent = false;
  for (const auto& item : items) {
    const protocol::Manifest& e = *item.entry;
    if (e.kind == protocol::kKindText) continue;
    placedContent = true;
    Result<std::string> target = std::string();
    // The staging file is private (0600) while it fills. It takes its final mode before it is
    // placed, so the file never appears in the receive folder with the staging mode and ends
    // up the same whichever conflict choice places it.
    if (e.kind == protocol::kKindFile && ::chmod(item.stagedPath.c_str(), 0644) != 0) {
      log::Warn("receiver", "staged {} keeps its private mode: {}", e.name, std::strerror(errno));
    }
    if (e.kind == protocol::kKindFile && decision == ConflictDecision::Replace) {
      if (auto st = storage::ValidateSingleName(e.name); !st) {
        rollback();
        return st;
      }
      const std::string path = storage::JoinPath(receiveDir, e.name);
      auto handle = storage::SafeReplaceFile(item.stagedPath, path);
      if (!handle) {
        rollback();
        return Fail(handle.error());
      }
      replaced.push_back(*handle);
      // A replacement onto a name that was free has no backup to restore; undoing it means
      // removing the new file.
      if (handle->BackupPath.empty()) placed.push_back(path);
      target = path;
    } else {
      target = PlaceUnderFreeName(item.stagedPath, receiveDir, e.name, reserved);
      if (!target) {
        rollback();
        return Fail(target.error());
      }
      placed.push_back(*target);
    }
    reserved.insert(*target);
    paths[e.transferId] = *target;
  }

  if (auto st = b->session->Committed(receivedTotal, rootHex); !st) {
    rollback();
    return st;
  }
  // The commit stands from here: a backup left over or a folder not synced is only reported.
  for (auto& h : replaced) {
    if (auto st = h.Cleanup(); !st) log::Warn("receiver", "backup not removed: {}", st.error());
  }
  if (placedContent && opts_.syncOnCommit) {
    if (auto st = storage::SyncDir(receiveDir); !st) {
      log::Warn("receiver", "receive folder not synced: {}", st.error());
    }
  }

  const TimePoint t = clock_();
  const MonoTime tMono = clock_.Mono();
  const std::string sender = b->session->SenderName();
  {
    std::lock_guard lock(mu_);
    for (const auto& item : items) {
      if (item.entry->kind != protocol::kKindText) continue;
      texts_.emplace_back(ReceivedText{item.entry->transferId, sender, item.text, t}, tMono);
    }
  }
  {
    std::lock_guard lock(b->mu);
    for (const auto& [id, path] : paths) b->savedPaths[id] = path;
    b->acceptedOff = receivedTotal;
  }
  if (placedContent) {
    ReceiveSessionView summary = snapshotView(b, HistoryState::Completed, "");
    summary.CompletedAt = t;
    MonoTime started;
    {
      std::lock_guard lock(b->mu);
      started = b->approvedMono;
    }
    const double secs = std::chrono::duration<double>(tMono - started).count();
    if (secs > 0.05 && receivedTotal > 0) summary.SpeedBps = static_cast<double>(receivedTotal) / secs;
    std::lock_guard lock(mu_);
    recentSummary_ = std::move(summary);
  }
  saveHistory(b, HistoryState::Completed, receivedTotal, "");
  return Ok();
}

}  // namespace quornale::receiver
