// The trash vault of the history: moving a deleted transfer's saved files into "trash/<record>/",
// restoring them, and deleting them for good when the trash is emptied or their 30 days are up.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "storage/fsatomic.hpp"
#include "storage/history.hpp"

namespace quornale::storage {
namespace {

bool lexists(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0;
}

// Removes what the vault no longer needs. What cannot be removed now is left for the next sweep
// (a folder without a record goes after the trash's age).
void discard(const std::string& path) {
  if (auto st = RemoveAll(path); !st) log::Warn("history", "trash not emptied: {}", st.error());
}

// The first element of path below vault ("<segment>"), or empty when path is not inside it.
std::string vaultSegmentOf(const std::string& vault, const std::string& path) {
  if (vault.empty()) return {};
  std::string p = CleanPath(path);
  std::string prefix = vault == "/" ? "/" : vault + "/";
  if (!p.starts_with(prefix) || p.size() == prefix.size()) return {};
  std::string rest = p.substr(prefix.size());
  size_t slash = rest.find('/');
  return slash == std::string::npos ? rest : rest.substr(0, slash);
}

// True when another record than `id` keeps an item inside the vault folder `segment`. Record IDs
// are UUIDs in practice, but two IDs that clean to the same folder name must not wipe each other.
bool segmentUsedByOther(const std::map<std::string, HistoryRecord>& records, const std::string& vault,
                        const std::string& segment, const std::string& id) {
  for (const auto& [otherId, r] : records) {
    if (otherId == id) continue;
    for (const auto& it : r.Items) {
      if (!it.TrashedPath.empty() && vaultSegmentOf(vault, it.TrashedPath) == segment) return true;
    }
  }
  return false;
}

// The files moved while writers could still save the record (a late update of a finished
// transfer): that update keeps its fields, the item locations come from the move. If the items no
// longer line up, the moved copy wins, since it alone knows where the files are.
void carryItemLocations(const HistoryRecord& moved, HistoryRecord& stored) {
  bool same = moved.Items.size() == stored.Items.size();
  for (size_t i = 0; same && i < moved.Items.size(); ++i) {
    same = moved.Items[i].TransferID == stored.Items[i].TransferID;
  }
  if (!same) {
    stored.Items = moved.Items;
    return;
  }
  for (size_t i = 0; i < moved.Items.size(); ++i) {
    stored.Items[i].SavedPath = moved.Items[i].SavedPath;
    stored.Items[i].TrashedPath = moved.Items[i].TrashedPath;
    stored.Items[i].OriginalDir = moved.Items[i].OriginalDir;
  }
}

}  // namespace

std::string sanitizeVaultSegment(std::string_view id) {
  std::string out;
  size_t i = 0;
  while (i < id.size()) {
    auto c = static_cast<unsigned char>(id[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: skip a whole UTF-8 sequence (an invalid byte counts as one).
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xF4) {
      size_t want = c < 0xE0 ? 2 : (c < 0xF0 ? 3 : 4);
      if (i + want <= id.size() && IsValidUtf8(id.substr(i, want))) len = want;
    }
    out += '_';
    i += len;
  }
  if (out.empty()) return "item";
  return out;
}

std::string uniqueRestorePath(std::string_view folder, std::string_view name) {
  std::string base = BaseName(name);
  std::string stem = base;
  std::string ext;
  if (size_t dot = base.rfind('.'); dot != std::string::npos) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  for (int n = 0; n <= 999; ++n) {
    std::string candidate = n == 0 ? base : stem + " (" + std::to_string(n) + ")" + ext;
    std::string path = JoinPath(folder, candidate);
    struct stat sb {};
    if (::lstat(path.c_str(), &sb) != 0 && errno == ENOENT) return path;
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return JoinPath(folder, stem + "-" + std::to_string(nanos) + ext);
}

bool HistoryStore::insideVault(const std::string& path) const {
  return !vaultSegmentOf(trashDir_, path).empty();
}

bool HistoryStore::segmentTakenLocked(const HistoryRecord& rec) const {
  return !trashDir_.empty() && segmentUsedByOther(records_, trashDir_, sanitizeVaultSegment(rec.ID), rec.ID);
}

bool HistoryStore::moveIntoVault(HistoryRecord& rec, bool segmentTaken) const {
  if (rec.Outbound || trashDir_.empty() || segmentTaken) return false;
  const std::string segment = sanitizeVaultSegment(rec.ID);
  bool moved = false;
  for (size_t i = 0; i < rec.Items.size(); ++i) {
    HistoryItem& item = rec.Items[i];
    if (item.SavedPath.empty() || !lexists(item.SavedPath)) continue;
    // The history file is UTF-8 JSON: a path it cannot hold exactly would be lost on the next
    // start together with the file it points to, so such an item stays where it is.
    if (!IsValidUtf8(item.SavedPath) || !IsValidUtf8(trashDir_)) continue;
    const std::string itemDir = JoinPath(JoinPath(trashDir_, segment), std::to_string(i));
    if (!MkdirAll(itemDir, 0700)) continue;
    const std::string target = JoinPath(itemDir, BaseName(item.SavedPath));
    discard(target);
    MoveOutcome mv = moveFileOrDirEx(item.SavedPath, target);
    if (!mv.landed) continue;
    item.OriginalDir = DirName(item.SavedPath);
    item.TrashedPath = target;
    item.SavedPath.clear();
    moved = true;
  }
  return moved;
}

Status HistoryStore::trashOne(const std::string& id, bool& moved) {
  HistoryRecord rec;
  bool segmentTaken = false;
  {
    std::lock_guard lock(mu_);
    auto found = records_.find(id);
    // Unknown records and records already in the trash change nothing.
    if (found == records_.end()) return Ok();
    if (found->second.State.Active()) return Fail(kErrTrashActive);
    if (found->second.InTrash()) {
      moved = true;
      return Ok();
    }
    rec = found->second;
    segmentTaken = segmentTakenLocked(rec);
  }
  const bool any = moveIntoVault(rec, segmentTaken);
  std::lock_guard lock(mu_);
  auto found = records_.find(id);
  if (any) {
    if (found == records_.end()) found = records_.emplace(id, rec).first;
    carryItemLocations(rec, found->second);
    found->second.TrashedAtMilli = std::max<int64_t>(nowMilli(), 1);
  } else if (found != records_.end()) {
    records_.erase(found);
  }
  // The files have moved (or the record is gone) whatever the write below says: the caller
  // learns both, so that it never reports a failure after the files went into the trash.
  moved = any;
  return persistLocked();
}

Status HistoryStore::DeleteOrTrash(std::string_view id, bool& moved) {
  moved = false;
  std::lock_guard op(opMu_);
  return trashOne(std::string(id), moved);
}

Result<bool> HistoryStore::DeleteOrTrash(std::string_view id) {
  bool moved = false;
  if (auto st = DeleteOrTrash(id, moved); !st) {
    if (moved) return Fail(st.error().Wrap("moved to the trash, but the history could not be saved"));
    return Fail(st.error());
  }
  return moved;
}

Status HistoryStore::MoveAllFinishedToTrash() {
  std::lock_guard op(opMu_);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : records_) {
      if (!r.State.Active() && !r.InTrash()) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    bool moved = false;
    if (auto st = trashOne(id, moved); !st) return st;
  }
  return Ok();
}

Status HistoryStore::moveOutOfVault(HistoryRecord& rec) const {
  Status first = Ok();
  for (auto& item : rec.Items) {
    if (item.TrashedPath.empty()) continue;
    struct stat sb {};
    if (::lstat(item.TrashedPath.c_str(), &sb) != 0 && errno == ENOENT) {
      item.TrashedPath.clear();
      item.OriginalDir.clear();
      continue;
    }
    std::string dir = item.OriginalDir.empty() ? DirName(item.TrashedPath) : item.OriginalDir;
    // Without its folder the move below fails, and the item stays in the vault; this is the cause
    // then.
    Status made = MkdirAll(dir, 0755);
    std::string name = item.Name.empty() ? BaseName(item.TrashedPath) : item.Name;
    // The record's name came from a peer: only a plain single name chooses where a file lands.
    if (!ValidateSingleName(BaseName(name))) name = BaseName(item.TrashedPath);
    std::string target = uniqueRestorePath(dir, name);
    MoveOutcome mv = moveFileOrDirEx(item.TrashedPath, target);
    if (!mv.landed) {
      // The file stays in the vault, reachable through TrashedPath; the record stays in the trash
      // so that its vault folder is kept and a later restore can try again.
      if (first) {
        const std::string what = "could not move \"" + name + "\" back out of the trash; it stays there";
        // The folder that could not be made explains more than the move that failed after it.
        const Status& cause = !made ? made : mv.status;
        first = cause ? Fail(what) : Fail(cause.error().Wrap(what));
      }
      continue;
    }
    item.SavedPath = target;
    item.TrashedPath.clear();
    item.OriginalDir.clear();
  }
  return first;
}

// A record whose files did not all come back stays in the trash with what did come back
// recorded, and the first failure is the result: the caller must not report a restore.
Status HistoryStore::restoreRecords(const std::vector<std::string>& ids) {
  std::vector<HistoryRecord> copies;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      auto it = records_.find(id);
      if (it != records_.end() && it->second.InTrash()) copies.push_back(it->second);
    }
  }
  if (copies.empty()) return Ok();
  std::vector<Status> moved;
  for (auto& rec : copies) moved.push_back(moveOutOfVault(rec));
  std::vector<std::string> emptiedSegments;
  Status st = Ok();
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < copies.size(); ++i) {
      auto it = records_.find(copies[i].ID);
      if (it == records_.end()) it = records_.emplace(copies[i].ID, copies[i]).first;
      carryItemLocations(copies[i], it->second);
      if (!moved[i]) continue;
      it->second.TrashedAtMilli = 0;
      if (!trashDir_.empty() && !segmentTakenLocked(it->second)) {
        emptiedSegments.push_back(sanitizeVaultSegment(it->second.ID));
      }
    }
    st = persistLocked();
  }
  for (const auto& segment : emptiedSegments) discard(JoinPath(trashDir_, segment));
  if (!st) return st;
  for (const auto& m : moved)
    if (!m) return m;
  return Ok();
}

Status HistoryStore::Restore(std::string_view id) {
  std::lock_guard op(opMu_);
  return restoreRecords({std::string(id)});
}

Status HistoryStore::RestoreAll() {
  std::lock_guard op(opMu_);
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : records_) {
      if (r.InTrash()) ids.push_back(id);
    }
  }
  return restoreRecords(ids);
}

void HistoryStore::removeVaultFiles(const HistoryRecord& rec, bool segmentTaken) const {
  for (const auto& item : rec.Items) {
    // Only what lies in the vault is ours to delete; a path elsewhere (a damaged or hand-edited
    // file) would point at the user's own files.
    if (!item.TrashedPath.empty() && insideVault(item.TrashedPath)) discard(item.TrashedPath);
  }
  if (!trashDir_.empty() && !segmentTaken) discard(JoinPath(trashDir_, sanitizeVaultSegment(rec.ID)));
}

Status HistoryStore::Delete(std::string_view id) {
  std::lock_guard op(opMu_);
  HistoryRecord rec;
  bool segmentTaken = false;
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(std::string(id));
    if (it == records_.end()) return Ok();
    if (it->second.State.Active()) return Fail(kErrDeleteActive);
    rec = it->second;
    segmentTaken = segmentTakenLocked(rec);
  }
  removeVaultFiles(rec, segmentTaken);
  std::lock_guard lock(mu_);
  records_.erase(rec.ID);
  return persistLocked();
}

Status HistoryStore::EmptyTrash() {
  std::lock_guard op(opMu_);
  std::vector<HistoryRecord> gone;
  // Vault folders that records outside the trash still point into (after a partly failed
  // restore) survive the wipe.
  std::set<std::string> keep;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : records_) {
      if (r.InTrash() && !r.State.Active()) {
        gone.push_back(r);
        continue;
      }
      for (const auto& item : r.Items) {
        if (auto seg = vaultSegmentOf(trashDir_, item.TrashedPath); !seg.empty()) keep.insert(seg);
      }
    }
  }
  for (const auto& rec : gone) removeVaultFiles(rec, keep.contains(sanitizeVaultSegment(rec.ID)));
  if (!trashDir_.empty()) {
    if (keep.empty()) {
      discard(trashDir_);
    } else if (auto names = ListNames(trashDir_)) {
      for (const auto& n : *names) {
        if (!keep.contains(n)) discard(JoinPath(trashDir_, n));
      }
    }
    if (auto st = MkdirAll(trashDir_, 0700); !st) {
      log::Warn("history", "trash folder not created: {}", st.error());
    }
  }
  if (gone.empty()) return Ok();
  std::lock_guard lock(mu_);
  for (const auto& rec : gone) records_.erase(rec.ID);
  return persistLocked();
}

void HistoryStore::PurgeExpiredTrash(TimePoint now, std::chrono::milliseconds maxAge) {
  std::lock_guard op(opMu_);
  std::lock_guard lock(mu_);
  purgeLocked(now, maxAge, true);
}

void HistoryStore::purgeLocked(TimePoint now, std::chrono::milliseconds maxAge, bool sweepStrays) {
  const int64_t nowMs = ToMillis(now);
  std::vector<HistoryRecord> gone;
  for (auto it = records_.begin(); it != records_.end();) {
    const HistoryRecord& r = it->second;
    if (r.InTrash() && !r.State.Active()) {
      bool empty = std::none_of(r.Items.begin(), r.Items.end(),
                                [](const HistoryItem& item) { return !item.TrashedPath.empty(); });
      if (empty || nowMs - r.TrashedAtMilli >= maxAge.count()) {
        gone.push_back(std::move(it->second));
        it = records_.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (const auto& rec : gone) removeVaultFiles(rec, segmentTakenLocked(rec));
  if (!trashDir_.empty() && sweepStrays) {
    std::set<std::string> keep;
    for (const auto& [id, r] : records_) {
      if (r.InTrash()) keep.insert(sanitizeVaultSegment(r.ID));
      for (const auto& item : r.Items) {
        if (auto seg = vaultSegmentOf(trashDir_, item.TrashedPath); !seg.empty()) keep.insert(seg);
      }
    }
    if (auto names = ListNames(trashDir_)) {
      // A vault folder without a record may still hold the only copy of files whose record was lost
      // to a damaged history file, so it gets the same 30 days as any trashed transfer, counted from
      // the folder's last change.
      for (const auto& n : *names) {
        if (keep.contains(n)) continue;
        const std::string path = JoinPath(trashDir_, n);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const int64_t changedMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        if (nowMs - changedMs >= maxAge.count()) discard(path);
      }
    }
  }
  // Records kept in the file after their files are gone are purged again on the next start.
  if (!gone.empty()) {
    if (auto st = persistLocked(); !st) log::Warn("history", "purge not saved: {}", st.error());
  }
}

}  // namespace quornale::storage
