#pragma once
// The rules of the History tab that need no widgets: search matching, the state badge, the four
// sort orders, the paths a row reveals, whether deleting needs the user's choice, the built-in
// dialog wordings, and the list the tab shows, cached so that typing a search over 300 records
// re-reads nothing from the store and re-lays nothing out.
#include <QString>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "engine/types.hpp"

namespace quornale::desktop {

// Sort options in the order of the sort select.
inline constexpr int kHistorySortCount = 4;
inline constexpr const char* kHistorySortKeys[kHistorySortCount] = {"historySortNewest", "historySortOldest",
                                                                    "historySortLargest", "historySortName"};
// An out-of-range sort index reads as 0 (newest first).
int ClampHistorySort(int idx);

struct HistoryMatch {
  bool matches = false;
  bool insideItems = false;  // found only in an item of a multi-item record
};
// Empty query: every record (not inside items). Otherwise, lower-cased with Unicode rules, the
// peer name containing it matches; else an item name containing it matches, inside the items
// when the record has more than one item.
HistoryMatch HistoryRecordMatchesQuery(const QString& query, const engine::HistoryRecord& record);

struct HistoryBadge {
  int tone = 0;
  QString label;
};
// The state's pill: catalogue label and tone for the six known states; any other state shows its
// own text, untranslated, in the neutral tone.
HistoryBadge HistoryStateBadge(std::string_view lang, const std::string& state);

// Stable sort of `records` by the option (ties by ID ascending). The time is TrashedAtMilli in
// the trash, else UpdatedAtMilli.
void SortHistoryRecords(std::vector<engine::HistoryRecord>& records, int sortIdx, bool trash);

// The lower-cased (Unicode) primary name, compared as UTF-8 bytes for the name sort.
std::string HistorySortName(const engine::HistoryRecord& record);

// Something exists at `path` (a file, folder or a dangling link of the user's).
bool PathExists(const std::string& path);

// The path an item stands for: empty for texts; its saved path when set; for a received record,
// the receive folder joined with the item's name when something exists there; otherwise empty.
std::string ResolveHistoryItemPath(const engine::HistoryRecord& record, const engine::HistoryItem& item,
                                   const std::string& receiveDir);
// The first non-empty resolved path over the items.
std::string HistoryPrimaryPath(const engine::HistoryRecord& record, const std::string& receiveDir);
// A finished received record (not in the trash) with a file still on disk: deleting it asks.
bool RecordHasLiveReceivedFiles(const engine::HistoryRecord& record, const std::string& receiveDir);
// At least one item that is not a text.
bool HistoryRecordHasFiles(const engine::HistoryRecord& record);
// The kind the row's badge shows: "folder" for several items, the first item's kind, else "file".
std::string HistoryShownKind(const engine::HistoryRecord& record);

// The built-in texts of the delete-choice dialog, chosen by the language code.
struct DeleteChoiceWording {
  QString title, body, recordOnly, withFile;
};
DeleteChoiceWording DeleteChoiceWordingFor(std::string_view lang);
// The empty-trash dialog's body with the number of records in the trash.
QString EmptyTrashBodyFor(std::string_view lang, int64_t count);

// What the list shows for one combination of store revision, list, filter, sort and query.
struct HistoryListKey {
  uint64_t revision = 0;
  int view = 0;  // 0 transfers, 1 trash
  int filter = 0;
  int sort = 0;
  QString query;  // trimmed
  std::string receiveDir;
  bool operator==(const HistoryListKey&) const = default;
};

struct HistoryListRow {
  const engine::HistoryRecord* record = nullptr;  // into the model's lists
  bool expandedBySearch = false;
};

class HistoryListModel {
 public:
  // Reads the store again only when the revision moved; filters and sorts again only when the key
  // changed. `revision` must be read before the lists (a change in between is read next time).
  void Update(const HistoryListKey& key, const std::function<std::vector<engine::HistoryRecord>()>& list,
              const std::function<std::vector<engine::HistoryRecord>()>& trashed);

  const std::vector<engine::HistoryRecord>& Transfers() const { return list_; }
  const std::vector<engine::HistoryRecord>& Trash() const { return trash_; }
  // Every record of the shown list, sorted (what the layout holds, in order).
  const std::vector<const engine::HistoryRecord*>& Sorted() const { return sorted_; }
  // The kept records, in order.
  const std::vector<HistoryListRow>& Rows() const { return rows_; }
  // The unfiltered transfer list holds a record that is not active.
  bool HasFinished() const { return hasFinished_; }
  // Primary path per record ID (computed when the store or the receive folder changed).
  const std::string& PrimaryPath(const std::string& id) const;
  // Bumps whenever Sorted() changed (the layout re-lays itself then).
  uint64_t OrderStamp() const { return orderStamp_; }
  // Bumps whenever Rows() changed.
  uint64_t RowsStamp() const { return rowsStamp_; }
  // How many times the store was read, and how many times the list was filtered (benchmarks).
  int StoreReads() const { return storeReads_; }
  int Filters() const { return filters_; }

 private:
  bool read_ = false;
  HistoryListKey key_;
  std::vector<engine::HistoryRecord> list_, trash_;
  std::vector<const engine::HistoryRecord*> sorted_;
  std::vector<HistoryListRow> rows_;
  // Lower-cased peer and item names of Sorted(), in the same order (the search reads these).
  struct Lowered {
    QString peer;
    std::vector<QString> items;
  };
  std::vector<Lowered> lowered_;
  std::vector<std::pair<std::string, std::string>> primary_;  // sorted by ID
  // Per record: what was derived from it, valid while its stamp stays.
  struct Stamp {
    int64_t updated = 0, trashed = 0;
    size_t items = 0, peer = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Cached {
    Stamp stamp;
    bool hasLowered = false, hasPrimary = false;
    Lowered lowered;
    std::string primary;
  };
  std::map<std::string, Cached> cache_;
  std::string primaryDir_;
  bool hasFinished_ = false;
  uint64_t orderStamp_ = 0, rowsStamp_ = 0;
  int storeReads_ = 0, filters_ = 0;
};

}  // namespace quornale::desktop
