// The transfer history store: the records in memory, their file, and the saves of running and
// finished transfers. The file's JSON form is in history_json.cpp, the trash vault in
// history_vault.cpp.
#include "storage/history.hpp"

#include <algorithm>
#include <ostream>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::storage {

namespace {

constexpr const char* kDamagedSuffix = ".damaged";

}  // namespace

std::ostream& operator<<(std::ostream& os, const HistoryState& s) {
  return os << s.Value;
}

int64_t HistoryRecord::DaysRemainingInTrash(TimePoint now) const {
  if (TrashedAtMilli <= 0) return 0;
  const int64_t maxAge = kTrashMaxAge.count();
  const int64_t remaining = maxAge - (ToMillis(now) - TrashedAtMilli);
  if (remaining <= 0) return 0;
  // Remaining hours divided by 24, rounded up: the same as whole days rounded up.
  constexpr int64_t dayMs = 24 * 3'600'000LL;
  int64_t days = (remaining + dayMs - 1) / dayMs;
  return std::clamp<int64_t>(days, 1, 30);
}

std::string HistoryRecord::PrimaryName() const {
  if (!Items.empty() && !Items.front().Name.empty()) return Items.front().Name;
  return PeerName;
}

HistoryStore::HistoryStore(std::string path, std::string trashDir, HistoryOptions options)
    : path_(std::move(path)), trashDir_(std::move(trashDir)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemClock();
}

int64_t HistoryStore::nowMilli() const {
  return ToMillis(options_.clock());
}

std::shared_ptr<HistoryStore> OpenHistoryStore(const std::string& dir, HistoryOptions options) {
  if (dir.empty()) return std::make_shared<HistoryStore>("", "", std::move(options));
  std::string clean = CleanPath(dir);
  auto store = std::make_shared<HistoryStore>(JoinPath(clean, kHistoryFileName),
                                              JoinPath(clean, kTrashDirName), std::move(options));
  // Without the vault folder the store still works; moving into the trash then fails where it
  // is asked for, with its own error.
  if (auto st = MkdirAll(store->trashDir_, 0700); !st) {
    log::Warn("history", "trash folder not created: {}", st.error());
  }

  // Damage (unreadable content, a record of the wrong shape, a repeated ID) never costs the
  // records that can be read, and the vault is not swept of folders whose records may have been
  // in the damaged part. A copy of the damaged file is kept beside it.
  bool damaged = false;
  auto bytes = ReadFile(store->path_);
  if (bytes && bytes->empty()) {
    // The store never writes an empty file (an empty history is "[]"): this one was cut short.
    damaged = true;
  } else if (bytes) {
    auto parsed = ParseJson(*bytes);
    if (!parsed || !parsed->is_array()) {
      damaged = true;
    } else {
      for (const auto& j : *parsed) {
        auto rec = HistoryRecordFromJson(j);
        if (!rec) {
          damaged = true;
          continue;
        }
        if (store->records_.contains(rec->ID)) damaged = true;
        store->records_[rec->ID] = std::move(*rec);
      }
    }
    if (damaged) {
      if (auto st = WriteFileAtomic(store->path_ + kDamagedSuffix, *bytes, 0600); !st) {
        log::Warn("history", "copy of the damaged history file not kept: {}", st.error());
      }
    }
  } else if (!bytes && !IsNotExistError(bytes.error())) {
    damaged = true;
  }

  std::lock_guard lock(store->mu_);
  bool recovered = false;
  const int64_t now = store->nowMilli();
  for (auto& [id, rec] : store->records_) {
    if (rec.State.Active()) {
      rec.State = HistoryState::Interrupted;
      rec.ErrorMessage = kInterruptedAtOpenMessage;
      rec.UpdatedAtMilli = now;
      recovered = true;
    }
  }
  if (recovered) {
    // The next save writes the same records; until then the file still shows them running.
    if (auto st = store->persistLocked(); !st) {
      log::Warn("history", "interrupted transfers not saved: {}", st.error());
    }
  }
  store->purgeLocked(store->options_.clock(), store->options_.trashMaxAge, !damaged);
  return store;
}

void HistoryStore::SetChangeListener(ChangeListener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

uint64_t HistoryStore::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

void HistoryStore::noteChangeLocked() {
  ++revision_;
  if (listener_) listener_(justSaved_, revision_);
  justSaved_ = nullptr;
}

Status HistoryStore::persistLocked(bool syncFolder) {
  // Every change of the records ends here, so this is where listeners hear of it.
  noteChangeLocked();
  if (path_.empty()) return Ok();
  std::vector<const HistoryRecord*> all;
  all.reserve(records_.size());
  for (const auto& [id, r] : records_) all.push_back(&r);
  auto newestFirst = [](const HistoryRecord* a, const HistoryRecord* b) {
    if (a->UpdatedAtMilli != b->UpdatedAtMilli) return a->UpdatedAtMilli > b->UpdatedAtMilli;
    return a->ID < b->ID;
  };
  std::sort(all.begin(), all.end(), newestFirst);
  if (all.size() > options_.maxRecords) {
    // Records whose files lie in the vault keep their place first: dropping one would orphan its
    // files, and the next start would sweep them away before their 30 days are up.
    auto holdsVault = [](const HistoryRecord* r) {
      return r->InTrash() && std::any_of(r->Items.begin(), r->Items.end(),
                                         [](const HistoryItem& it) { return !it.TrashedPath.empty(); });
    };
    std::stable_partition(all.begin(), all.end(), holdsVault);
    all.resize(options_.maxRecords);
    std::sort(all.begin(), all.end(), newestFirst);
  }
  std::vector<HistoryRecord> out;
  out.reserve(all.size());
  for (const auto* r : all) out.push_back(*r);
  return WriteFileAtomic(path_, EncodeHistoryRecords(out), 0600, syncFolder);
}

Status HistoryStore::Save(const HistoryRecord& incoming) {
  std::lock_guard lock(mu_);
  HistoryRecord rec = incoming;
  auto existing = records_.find(rec.ID);
  // A running transfer's writer saves at every step of its progress (the receiver before every
  // acknowledgement). Losing such an update in a crash costs nothing: recovery turns any active
  // record into "INTERRUPTED" alike. So it skips the folder flush and waits for the disk once, not
  // twice; the record's creation and its outcome are flushed in full.
  const bool progressOnly =
      existing != records_.end() && existing->second.State.Active() && rec.State.Active();
  if (existing != records_.end()) {
    const HistoryRecord& stored = existing->second;
    if (!stored.State.Active() && rec.State.Active()) return Ok();
    if (rec.TrashedAtMilli <= 0 && stored.InTrash()) rec.TrashedAtMilli = stored.TrashedAtMilli;
    if (rec.InTrash() && stored.InTrash()) {
      // A late update from a writer knows nothing of the vault. Carry each stored item's vault
      // location over to the matching new item; if any cannot be matched, keep the stored items.
      bool matched = true;
      std::vector<HistoryItem> items = rec.Items;
      for (size_t i = 0; i < stored.Items.size(); ++i) {
        const HistoryItem& old = stored.Items[i];
        if (old.TrashedPath.empty()) continue;
        if (i >= items.size() || items[i].TransferID != old.TransferID) {
          matched = false;
          break;
        }
        if (items[i].TrashedPath.empty()) {
          items[i].TrashedPath = old.TrashedPath;
          items[i].OriginalDir = old.OriginalDir;
          items[i].SavedPath.clear();
        }
      }
      rec.Items = matched ? std::move(items) : stored.Items;
    }
  }
  if (rec.UpdatedAtMilli == 0) rec.UpdatedAtMilli = nowMilli();
  for (auto& it : rec.Items) {
    if (it.Kind == "text") {
      it.Name = kSharedTextName;
      it.SavedPath.clear();
    }
  }
  if (rec.TotalBytes == 0) {
    int64_t sum = 0;
    for (const auto& it : rec.Items) sum += it.SizeBytes;
    rec.TotalBytes = sum;
  }
  auto& slot = records_[rec.ID];
  slot = std::move(rec);
  justSaved_ = &slot;
  if (progressOnly) {
    // Progress is rewritten at most every kProgressPersistInterval: a 1 GiB receive saves at
    // every acknowledgement, and rewriting the whole history each time costs more than the
    // transfer's own disk writes. Readers in this process see every step at once.
    const MonoTime now = options_.clock.Mono();
    if (progressPersistedAt_ && now - *progressPersistedAt_ < kProgressPersistInterval) {
      noteChangeLocked();
      return Ok();
    }
    progressPersistedAt_ = now;
  }
  return persistLocked(!progressOnly);
}

std::vector<HistoryRecord> HistoryStore::List() const {
  std::lock_guard lock(mu_);
  std::vector<HistoryRecord> out;
  for (const auto& [id, r] : records_) {
    if (!r.InTrash()) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
    if (a.UpdatedAtMilli != b.UpdatedAtMilli) return a.UpdatedAtMilli > b.UpdatedAtMilli;
    return a.ID < b.ID;
  });
  return out;
}

std::vector<HistoryRecord> HistoryStore::ListTrashed() const {
  std::lock_guard lock(mu_);
  std::vector<HistoryRecord> out;
  for (const auto& [id, r] : records_) {
    if (r.InTrash()) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
    if (a.TrashedAtMilli != b.TrashedAtMilli) return a.TrashedAtMilli > b.TrashedAtMilli;
    return a.ID < b.ID;
  });
  return out;
}

std::optional<HistoryRecord> HistoryStore::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(id));
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

Status HistoryStore::DeleteRecordOnly(std::string_view id) {
  std::lock_guard op(opMu_);
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(id));
  if (it == records_.end() || it->second.State.Active() || it->second.InTrash()) return Ok();
  records_.erase(it);
  return persistLocked();
}

Status HistoryStore::ClearFinishedRecordsOnly() {
  std::lock_guard op(opMu_);
  std::lock_guard lock(mu_);
  bool any = false;
  for (auto it = records_.begin(); it != records_.end();) {
    if (!it->second.State.Active() && !it->second.InTrash()) {
      it = records_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  if (!any) return Ok();
  return persistLocked();
}

}  // namespace quornale::storage
