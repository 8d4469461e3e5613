#pragma once
// The transfer history: one record per sent or received transfer, kept in
// "didizevuvavez-history.json" of the configuration folder, and the trash vault "trash" into which
// deleting a finished received transfer moves its saved files for 30 days.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace quornale::storage {

inline constexpr const char* kHistoryFileName = "didizevuvavez-history.json";
inline constexpr const char* kTrashDirName = "trash";
inline constexpr const char* kInterruptedAtOpenMessage =
    "App closed before transfer finished. Send again with a new approval.";
inline constexpr const char* kErrTrashActive = "cannot move an active transfer record to trash";
inline constexpr const char* kErrDeleteActive = "cannot delete an active transfer record";
inline constexpr const char* kSharedTextName = "Shared text";

inline constexpr size_t kMaxHistoryRecords = 300;
inline constexpr std::chrono::milliseconds kTrashMaxAge = std::chrono::hours(24 * 30);
// A running transfer's progress reaches the history file at most this often (memory: at once).
inline constexpr std::chrono::milliseconds kProgressPersistInterval = std::chrono::seconds(2);

// A record's state, a text. "WAITING" and "RUNNING" are active; every other value (also one not
// listed here) counts as finished.
struct HistoryState {
  std::string Value;

  HistoryState() = default;
  HistoryState(std::string v) : Value(std::move(v)) {}  // NOLINT(implicit)
  HistoryState(const char* v) : Value(v) {}             // NOLINT(implicit)

  bool Active() const { return Value == "WAITING" || Value == "RUNNING"; }
  const std::string& str() const { return Value; }

  friend bool operator==(const HistoryState& a, const HistoryState& b) { return a.Value == b.Value; }
  friend bool operator==(const HistoryState& a, std::string_view b) { return a.Value == b; }
  friend bool operator==(const HistoryState& a, const std::string& b) { return a.Value == b; }
  friend bool operator==(const HistoryState& a, const char* b) { return a.Value == b; }
  friend std::ostream& operator<<(std::ostream& os, const HistoryState& s);

  static const HistoryState Waiting;
  static const HistoryState Running;
  static const HistoryState Completed;
  static const HistoryState Interrupted;
  static const HistoryState Failed;
  static const HistoryState Rejected;
  static const HistoryState Cancelled;
};
inline const HistoryState HistoryState::Waiting{"WAITING"};
inline const HistoryState HistoryState::Running{"RUNNING"};
inline const HistoryState HistoryState::Completed{"COMPLETED"};
inline const HistoryState HistoryState::Interrupted{"INTERRUPTED"};
inline const HistoryState HistoryState::Failed{"FAILED"};
inline const HistoryState HistoryState::Rejected{"REJECTED"};
inline const HistoryState HistoryState::Cancelled{"CANCELLED"};

struct HistoryItem {
  std::string TransferID;   // "transferId"
  std::string Kind;         // "kind": "file", "folder" or "text"
  std::string Name;         // "name"; always "Shared text" for a text
  int64_t SizeBytes = 0;    // "sizeBytes"
  std::string SavedPath;    // "savedPath", omitted when empty
  std::string TrashedPath;  // "trashedPath", omitted when empty
  std::string OriginalDir;  // "originalDir", omitted when empty

  friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};

struct HistoryRecord {
  std::string ID;                  // "id"
  bool Outbound = false;           // "outbound"
  std::string PeerName;            // "peerName"
  std::string SessionID;           // "sessionId"
  std::vector<HistoryItem> Items;  // "items"
  HistoryState State;              // "state"
  int64_t ConfirmedBytes = 0;      // "confirmedBytes"
  int64_t TotalBytes = 0;          // "totalBytes"
  int64_t UpdatedAtMilli = 0;      // "updatedAtMilli"
  int64_t TrashedAtMilli = 0;      // "trashedAtMilli", omitted when 0; > 0 means in the trash
  std::string ErrorMessage;        // "errorMessage", omitted when empty

  bool InTrash() const { return TrashedAtMilli > 0; }
  // Whole days left before the purge: 0 when not in the trash or expired, else 1..30.
  int64_t DaysRemainingInTrash(TimePoint now) const;
  // The first item's name when there is one and it is not empty; otherwise PeerName.
  std::string PrimaryName() const;

  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

// The history file's bytes for these records, in the given order: a JSON array with two-space
// indentation, members in declared order, optional members left out when empty.
std::string EncodeHistoryRecords(const std::vector<HistoryRecord>& records);
// One record as the history file holds it, and back through the file's own checked reader (nullopt
// for a value the file reader would refuse). Other programs receive records in this form.
nlohmann::ordered_json HistoryRecordToJson(const HistoryRecord& record);
std::optional<HistoryRecord> HistoryRecordFromJson(const nlohmann::json& value);

struct HistoryOptions {
  Clock clock = SystemClock();
  size_t maxRecords = kMaxHistoryRecords;
  std::chrono::milliseconds trashMaxAge = kTrashMaxAge;
};

class HistoryStore {
 public:
  // Use OpenHistoryStore.
  HistoryStore(std::string path, std::string trashDir, HistoryOptions options);
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Inserts or replaces the record with the same ID. A finished record never becomes active
  // again; a record in the trash stays there (and keeps its items' vault locations).
  Status Save(const HistoryRecord& record);

  // Records not in the trash, newest UpdatedAtMilli first (ties by ascending ID).
  std::vector<HistoryRecord> List() const;
  // Records in the trash, newest TrashedAtMilli first (ties by ascending ID).
  std::vector<HistoryRecord> ListTrashed() const;
  // A copy of one record.
  std::optional<HistoryRecord> Get(std::string_view id) const;

  // Moves a finished received record's files into the vault (moved true), or forgets the record
  // (moved false). Both results stand together: when the history file cannot be written after
  // the files moved, moved is true and the write's error is returned.
  Status DeleteOrTrash(std::string_view id, bool& moved);
  // The same as one result: a write that failed after the files moved is an error whose text
  // says that they moved.
  Result<bool> DeleteOrTrash(std::string_view id);
  Status MoveAllFinishedToTrash();
  // A record whose files cannot all go back stays in the trash (the rest do go back) and the
  // result is the first such failure; a later restore tries again.
  Status Restore(std::string_view id);
  Status RestoreAll();
  Status DeleteRecordOnly(std::string_view id);
  Status ClearFinishedRecordsOnly();
  Status Delete(std::string_view id);
  Status EmptyTrash();
  void PurgeExpiredTrash(TimePoint now, std::chrono::milliseconds maxAge);

  const std::string& Path() const { return path_; }
  const std::string& TrashDir() const { return trashDir_; }

  // Called after every change of the records (a save, a move to or from the trash, a purge) with
  // the saved record (null for other changes) and the new revision. It runs with the store's
  // lock held, on the thread that made the change: it must only queue work, never call back
  // into the store.
  using ChangeListener = std::function<void(const HistoryRecord* saved, uint64_t revision)>;
  void SetChangeListener(ChangeListener listener);
  // Grows by one with every change; lets a view skip re-reading an unchanged store.
  uint64_t Revision() const;

 private:
  friend std::shared_ptr<HistoryStore> OpenHistoryStore(const std::string&, HistoryOptions);

  int64_t nowMilli() const;
  // syncFolder false: a rewrite that only carries progress of a transfer that is still running.
  Status persistLocked(bool syncFolder = true);
  // The file side of the changes that move files. They work on a copy of the record with only
  // opMu_ held, so that readers (a window listing the history) never wait for a copy across file
  // systems; the caller writes the outcome back under mu_.
  bool moveIntoVault(HistoryRecord& rec, bool segmentTaken) const;
  Status moveOutOfVault(HistoryRecord& rec) const;
  void removeVaultFiles(const HistoryRecord& rec, bool segmentTaken) const;
  bool segmentTakenLocked(const HistoryRecord& rec) const;
  Status trashOne(const std::string& id, bool& moved);
  Status restoreRecords(const std::vector<std::string>& ids);
  // Counts a change and tells the listener; persistLocked does it before it writes.
  void noteChangeLocked();
  void purgeLocked(TimePoint now, std::chrono::milliseconds maxAge, bool sweepStrays);
  bool insideVault(const std::string& path) const;

  std::mutex opMu_;  // one file-moving change at a time; held across the file work, before mu_
  mutable std::mutex mu_;
  std::string path_;
  std::string trashDir_;
  std::map<std::string, HistoryRecord> records_;
  ChangeListener listener_;
  uint64_t revision_ = 0;
  const HistoryRecord* justSaved_ = nullptr;  // set by Save for the listener
  // When the file was last rewritten for a running transfer's progress alone (monotonic).
  std::optional<MonoTime> progressPersistedAt_;
  HistoryOptions options_;
};

// Opens the store of the configuration folder dir; never fails. A missing, unreadable or invalid
// file starts an empty history. Active records left by a previous run become "INTERRUPTED"; the
// trash is purged of records 30 days old or older. With an empty dir the store lives in memory.
std::shared_ptr<HistoryStore> OpenHistoryStore(const std::string& dir, HistoryOptions options = {});

// Helpers of the vault, public for their tests.
// The vault folder name of a record ID: every character other than A-Z a-z 0-9 - _ becomes "_";
// empty becomes "item".
std::string sanitizeVaultSegment(std::string_view id);
// folder/name, or folder/"stem (n).ext" for the first n in 1..999 at which nothing exists, or
// folder/"stem-<unix nanoseconds>.ext" after that.
std::string uniqueRestorePath(std::string_view folder, std::string_view name);

}  // namespace quornale::storage
