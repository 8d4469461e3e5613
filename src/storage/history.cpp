// The transfer history store and its trash vault.
#include "storage/history.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::storage {

namespace {

constexpr const char* kDamagedSuffix = ".damaged";
constexpr size_t kCopyBuffer = 1 << 20;

// ---------------------------------------------------------------------------------------------
// JSON

OrderedJson itemToJson(const HistoryItem& it) {
  OrderedJson j = OrderedJson::object();
  j["transferId"] = it.TransferID;
  j["kind"] = it.Kind;
  j["name"] = it.Name;
  j["sizeBytes"] = it.SizeBytes;
  PutIfNotEmpty(j, "savedPath", it.SavedPath);
  PutIfNotEmpty(j, "trashedPath", it.TrashedPath);
  PutIfNotEmpty(j, "originalDir", it.OriginalDir);
  return j;
}

OrderedJson recordToJson(const HistoryRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.ID;
  j["outbound"] = r.Outbound;
  j["peerName"] = r.PeerName;
  j["sessionId"] = r.SessionID;
  OrderedJson items = OrderedJson::array();
  for (const auto& it : r.Items) items.push_back(itemToJson(it));
  j["items"] = std::move(items);
  j["state"] = r.State.Value;
  j["confirmedBytes"] = r.ConfirmedBytes;
  j["totalBytes"] = r.TotalBytes;
  j["updatedAtMilli"] = r.UpdatedAtMilli;
  PutIfNonZero(j, "trashedAtMilli", r.TrashedAtMilli);
  PutIfNotEmpty(j, "errorMessage", r.ErrorMessage);
  return j;
}

// Typed member readers: a missing or null member keeps the default; a member of another type
// makes the whole object unreadable.
bool readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return true;
  }
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

bool readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

std::optional<HistoryItem> itemFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  HistoryItem it;
  if (!readString(j, "transferId", it.TransferID) || !readString(j, "kind", it.Kind) ||
      !readString(j, "name", it.Name) || !readInt(j, "sizeBytes", it.SizeBytes) ||
      !readString(j, "savedPath", it.SavedPath) || !readString(j, "trashedPath", it.TrashedPath) ||
      !readString(j, "originalDir", it.OriginalDir)) {
    return std::nullopt;
  }
  return it;
}

std::optional<HistoryRecord> recordFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  HistoryRecord r;
  std::string state;
  if (!readString(j, "id", r.ID) || !readBool(j, "outbound", r.Outbound) ||
      !readString(j, "peerName", r.PeerName) || !readString(j, "sessionId", r.SessionID) ||
      !readString(j, "state", state) || !readInt(j, "confirmedBytes", r.ConfirmedBytes) ||
      !readInt(j, "totalBytes", r.TotalBytes) || !readInt(j, "updatedAtMilli", r.UpdatedAtMilli) ||
      !readInt(j, "trashedAtMilli", r.TrashedAtMilli) || !readString(j, "errorMessage", r.ErrorMessage)) {
    return std::nullopt;
  }
  r.State = HistoryState(std::move(state));
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& ij : *it) {
      auto item = itemFromJson(ij);
      if (!item) return std::nullopt;
      r.Items.push_back(std::move(*item));
    }
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// Moving and copying

bool lexists(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0;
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

Status copyTree(const std::string& source, const std::string& target, const std::string& rel);

// Copies the entry at source to target (which does not exist yet) without following links.
Status copyEntry(const std::string& source, const std::string& target, const std::string& rel) {
  struct stat sb {};
  if (::lstat(source.c_str(), &sb) != 0) return Fail(Error::Os(errno, "lstat " + source));
  if (S_ISDIR(sb.st_mode)) {
    if (auto r = MkdirAll(target, 0755); !r) return r;
    return copyTree(source, target, rel);
  }
  if (S_ISLNK(sb.st_mode)) {
    // A link is moved as the link it is, never as the content it points to.
    std::string dest(static_cast<size_t>(sb.st_size > 0 ? sb.st_size : 0) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(source.c_str(), dest.data(), dest.size());
      if (n < 0) return Fail(Error::Os(errno, "readlink " + source));
      if (static_cast<size_t>(n) < dest.size()) {
        dest.resize(static_cast<size_t>(n));
        break;
      }
      dest.resize(dest.size() * 2);
    }
    if (::symlink(dest.c_str(), target.c_str()) != 0) return Fail(Error::Os(errno, "symlink " + target));
    return Ok();
  }
  if (!S_ISREG(sb.st_mode)) return Fail(std::string(kErrSpecialFilePrefix) + (rel.empty() ? source : rel));
  return copySingleFile(source, target, sb.st_mode);
}

Status copyTree(const std::string& source, const std::string& target, const std::string& rel) {
  DIR* d = ::opendir(source.c_str());
  if (d == nullptr) return Fail(Error::Os(errno, "open " + source));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(Error::Os(err, "readdirent " + source));
      break;
    }
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto r = copyEntry(source + "/" + n, target + "/" + n, rel.empty() ? n : rel + "/" + n); !r) return r;
  }
  return Ok();
}

struct MoveOutcome {
  Status status = Ok();
  // The content is complete at the target. After a cross-volume copy this can be true while
  // status reports that the source could not be deleted: the caller must then treat the target
  // as the item's place, or it would lose track of the only complete copy.
  bool landed = false;
};

MoveOutcome moveFileOrDirEx(const std::string& source, const std::string& target) {
  MoveOutcome out;
  // A no-replace rename: the targets of the store are fresh names, and something that appeared
  // there meanwhile belongs to the user.
  auto r = RenameNoReplace(source, target);
  if (r) {
    out.landed = true;
    return out;
  }
  if (r.error().FindOsError() != EXDEV) {
    out.status = r;
    return out;
  }
  struct stat sb {};
  if (::lstat(source.c_str(), &sb) != 0) {
    out.status = Fail(Error::Os(errno, "lstat " + source));
    return out;
  }
  // Copy under a temporary name beside the target, so a half-done copy never shows at the target
  // and can be removed without touching anything that was there before.
  std::string tmp = JoinPath(DirName(target), ".quornale-move-" + randomHexToken(6));
  Status copied = copyEntry(source, tmp, "");
  if (copied) copied = SyncDir(DirName(tmp));
  if (copied) copied = RenameNoReplace(tmp, target);
  if (!copied) {
    (void)RemoveAll(tmp);
    out.status = copied;
    return out;
  }
  (void)SyncDir(DirName(target));
  out.landed = true;
  out.status = RemoveAll(source);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

OrderedJson HistoryRecordToJson(const HistoryRecord& record) { return recordToJson(record); }

std::optional<HistoryRecord> HistoryRecordFromJson(const Json& value) { return recordFromJson(value); }

std::string EncodeHistoryRecords(const std::vector<HistoryRecord>& records) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& r : records) arr.push_back(recordToJson(r));
  return DumpJson(arr, 2);
}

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

Status copySingleFile(const std::string& source, const std::string& target, mode_t perm) {
  // O_NONBLOCK keeps a pipe that appeared at the source from blocking the open.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return Fail(Error::Os(errno, "open " + source));
  struct stat sb {};
  if (::fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    int err = errno;
    ::close(in);
    if (!S_ISREG(sb.st_mode)) return Fail(std::string(kErrSpecialFilePrefix) + source);
    return Fail(Error::Os(err, "stat " + source));
  }
  (void)::fcntl(in, F_SETFL, 0);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(Error::Os(err, "open " + target));
  }
  auto fail = [&](int err, std::string_view op, const std::string& path) {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    return Fail(Error::Os(err, std::string(op) + " " + path));
  };
  (void)::fchmod(out, perm & 0777);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "read", source);
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno, "write", target);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (::fsync(out) != 0) return fail(errno, "sync", target);
  ::close(in);
  if (::close(out) != 0) return Fail(Error::Os(errno, "close " + target));
  return Ok();
}

Status moveFileOrDir(const std::string& source, const std::string& target) {
  return moveFileOrDirEx(source, target).status;
}

std::ostream& operator<<(std::ostream& os, const HistoryState& s) { return os << s.Value; }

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

// ---------------------------------------------------------------------------------------------
// Store

HistoryStore::HistoryStore(std::string path, std::string trashDir, HistoryOptions options)
    : path_(std::move(path)), trashDir_(std::move(trashDir)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = SystemClock();
}

int64_t HistoryStore::nowMilli() const { return ToMillis(options_.clock()); }

bool HistoryStore::insideVault(const std::string& path) const {
  return !vaultSegmentOf(trashDir_, path).empty();
}

std::shared_ptr<HistoryStore> OpenHistoryStore(const std::string& dir, HistoryOptions options) {
  if (dir.empty()) return std::make_shared<HistoryStore>("", "", std::move(options));
  std::string clean = CleanPath(dir);
  auto store = std::make_shared<HistoryStore>(JoinPath(clean, kHistoryFileName), JoinPath(clean, kTrashDirName),
                                              std::move(options));
  (void)MkdirAll(store->trashDir_, 0700);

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
        auto rec = recordFromJson(j);
        if (!rec) {
          damaged = true;
          continue;
        }
        if (store->records_.contains(rec->ID)) damaged = true;
        store->records_[rec->ID] = std::move(*rec);
      }
    }
    if (damaged) (void)WriteFileAtomic(store->path_ + kDamagedSuffix, *bytes, 0600);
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
  if (recovered) (void)store->persistLocked();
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
      return r->InTrash() &&
             std::any_of(r->Items.begin(), r->Items.end(), [](const HistoryItem& it) { return !it.TrashedPath.empty(); });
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

// True when another record than `id` keeps an item inside the vault folder `segment`. Record IDs
// are UUIDs in practice, but two IDs that clean to the same folder name must not wipe each other.
static bool segmentUsedByOther(const std::map<std::string, HistoryRecord>& records, const std::string& vault,
                               const std::string& segment, const std::string& id) {
  for (const auto& [otherId, r] : records) {
    if (otherId == id) continue;
    for (const auto& it : r.Items) {
      if (!it.TrashedPath.empty() && vaultSegmentOf(vault, it.TrashedPath) == segment) return true;
    }
  }
  return false;
}

bool HistoryStore::segmentTakenLocked(const HistoryRecord& rec) const {
  return !trashDir_.empty() &&
         segmentUsedByOther(records_, trashDir_, sanitizeVaultSegment(rec.ID), rec.ID);
}

// The files moved while writers could still save the record (a late update of a finished
// transfer): that update keeps its fields, the item locations come from the move. If the items no
// longer line up, the moved copy wins, since it alone knows where the files are.
static void carryItemLocations(const HistoryRecord& moved, HistoryRecord& stored) {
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
    (void)RemoveAll(target);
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

bool HistoryStore::moveOutOfVault(HistoryRecord& rec) const {
  bool allBack = true;
  for (auto& item : rec.Items) {
    if (item.TrashedPath.empty()) continue;
    struct stat sb {};
    if (::lstat(item.TrashedPath.c_str(), &sb) != 0 && errno == ENOENT) {
      item.TrashedPath.clear();
      item.OriginalDir.clear();
      continue;
    }
    std::string dir = item.OriginalDir.empty() ? DirName(item.TrashedPath) : item.OriginalDir;
    (void)MkdirAll(dir, 0755);
    std::string name = item.Name.empty() ? BaseName(item.TrashedPath) : item.Name;
    // The record's name came from a peer: only a plain single name chooses where a file lands.
    if (!ValidateSingleName(BaseName(name))) name = BaseName(item.TrashedPath);
    std::string target = uniqueRestorePath(dir, name);
    MoveOutcome mv = moveFileOrDirEx(item.TrashedPath, target);
    if (!mv.landed) {
      // The file stays in the vault, reachable through TrashedPath; the record stays in the trash
      // so that its vault folder is kept and a later restore can try again.
      allBack = false;
      continue;
    }
    item.SavedPath = target;
    item.TrashedPath.clear();
    item.OriginalDir.clear();
  }
  return allBack;
}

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
  std::vector<bool> allBack;
  for (auto& rec : copies) allBack.push_back(moveOutOfVault(rec));
  std::vector<std::string> emptiedSegments;
  Status st = Ok();
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < copies.size(); ++i) {
      auto it = records_.find(copies[i].ID);
      if (it == records_.end()) it = records_.emplace(copies[i].ID, copies[i]).first;
      carryItemLocations(copies[i], it->second);
      if (!allBack[i]) continue;
      it->second.TrashedAtMilli = 0;
      if (!trashDir_.empty() && !segmentTakenLocked(it->second)) {
        emptiedSegments.push_back(sanitizeVaultSegment(it->second.ID));
      }
    }
    st = persistLocked();
  }
  for (const auto& segment : emptiedSegments) (void)RemoveAll(JoinPath(trashDir_, segment));
  return st;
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

void HistoryStore::removeVaultFiles(const HistoryRecord& rec, bool segmentTaken) const {
  for (const auto& item : rec.Items) {
    // Only what lies in the vault is ours to delete; a path elsewhere (a damaged or hand-edited
    // file) would point at the user's own files.
    if (!item.TrashedPath.empty() && insideVault(item.TrashedPath)) (void)RemoveAll(item.TrashedPath);
  }
  if (!trashDir_.empty() && !segmentTaken) (void)RemoveAll(JoinPath(trashDir_, sanitizeVaultSegment(rec.ID)));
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
      (void)RemoveAll(trashDir_);
    } else if (DIR* d = ::opendir(trashDir_.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* de = ::readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != ".." && !keep.contains(std::string(n))) names.emplace_back(n);
      }
      ::closedir(d);
      for (const auto& n : names) (void)RemoveAll(JoinPath(trashDir_, n));
    }
    (void)MkdirAll(trashDir_, 0700);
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
    if (DIR* d = ::opendir(trashDir_.c_str())) {
      std::vector<std::string> names;
      while (struct dirent* de = ::readdir(d)) {
        std::string_view n = de->d_name;
        if (n != "." && n != ".." && !keep.contains(std::string(n))) names.emplace_back(n);
      }
      ::closedir(d);
      // A vault folder without a record may still hold the only copy of files whose record was lost
      // to a damaged history file, so it gets the same 30 days as any trashed transfer, counted from
      // the folder's last change.
      for (const auto& n : names) {
        const std::string path = JoinPath(trashDir_, n);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        const int64_t changedMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        if (nowMs - changedMs >= maxAge.count()) (void)RemoveAll(path);
      }
    }
  }
  if (!gone.empty()) (void)persistLocked();
}

}  // namespace quornale::storage
