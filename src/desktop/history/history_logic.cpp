/*
 * Turns stored history records into the sorted, filtered rows of the History tab, and answers
 * smaller questions about them: badge, file path, dialog text. The free functions take their data
 * as arguments and keep no state. The model's Update compares a new key with the last one and
 * redoes the affected stages, in the order read, sort, paths, filter. Rows point into the model's
 * own record lists, and the search reads lower-cased names held beside them by index, so a later
 * stage relies on the earlier ones being current.
 */
#include "desktop/history/history_logic.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

QString lowerOf(const std::string& s) {
  return QString::fromStdString(s).toLower();
}

// The search on lower-cased texts: the peer name first, then the items.
HistoryMatch matchLowered(const QString& q, const QString& peer, const std::vector<QString>& items) {
  if (q.isEmpty()) return {true, false};
  if (peer.contains(q)) return {true, false};
  for (const QString& name : items)
    if (name.contains(q)) return {true, items.size() > 1};
  return {};
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Needs a lower-cased code. The parts match anywhere in it, so "zh-hant-tw" counts through "hant"
// and "zh-tw" by itself, while "zh-cn" does not.
bool traditionalChinese(const std::string& l) {
  const bool hk = l.find("zh-hk") != std::string::npos || l.find("hant-hk") != std::string::npos;
  return hk || l.find("hant") != std::string::npos || l.find("zh-tw") != std::string::npos;
}

}  // namespace

int ClampHistorySort(int idx) {
  return idx < 0 || idx >= kHistorySortCount ? 0 : idx;
}

HistoryMatch HistoryRecordMatchesQuery(const QString& query, const engine::HistoryRecord& record) {
  const QString q = query.toLower();
  if (q.isEmpty()) return {true, false};
  std::vector<QString> items;
  items.reserve(record.Items.size());
  for (const auto& it : record.Items) items.push_back(lowerOf(it.Name));
  return matchLowered(q, lowerOf(record.PeerName), items);
}

HistoryBadge HistoryStateBadge(std::string_view lang, const std::string& state) {
  struct Known {
    const char* state;
    const char* key;
    int tone;
  };
  static constexpr Known kKnown[] = {
      {"WAITING", "historyStateWaiting", 1},     {"RUNNING", "historyStateRunning", 1},
      {"COMPLETED", "historyStateCompleted", 3}, {"INTERRUPTED", "historyStateInterrupted", 4},
      {"FAILED", "historyStateFailed", 5},       {"REJECTED", "historyStateRejected", 5},
  };
  // The match is exact and case-sensitive, so "completed" falls through to tone 0 with its own
  // text.
  for (const Known& k : kKnown)
    if (state == k.state) return {k.tone, QString::fromStdString(locales::Format(lang, k.key))};
  return {0, QString::fromStdString(state)};
}

std::string HistorySortName(const engine::HistoryRecord& record) {
  return lowerOf(record.PrimaryName()).toStdString();
}

void SortHistoryRecords(std::vector<engine::HistoryRecord>& records, int sortIdx, bool trash) {
  const int s = ClampHistorySort(sortIdx);
  auto timeOf = [trash](const engine::HistoryRecord& r) {
    return trash ? r.TrashedAtMilli : r.UpdatedAtMilli;
  };
  if (s == 3) {
    // Lower-case each name once, not once per comparison.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i) keys.emplace_back(HistorySortName(records[i]), i);
    // The comparator reads IDs through indexes into records, so the records must stay in place
    // until the sort is done; they are moved out afterwards.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return records[a.second].ID < records[b.second].ID;
    });
    std::vector<engine::HistoryRecord> out;
    out.reserve(records.size());
    for (const auto& k : keys) out.push_back(std::move(records[k.second]));
    records = std::move(out);
    return;
  }
  std::stable_sort(records.begin(), records.end(),
                   [&](const engine::HistoryRecord& a, const engine::HistoryRecord& b) {
                     switch (s) {
                       case 1:
                         if (timeOf(a) != timeOf(b)) return timeOf(a) < timeOf(b);
                         break;
                       case 2:
                         if (a.TotalBytes != b.TotalBytes) return a.TotalBytes > b.TotalBytes;
                         break;
                       default:
                         if (timeOf(a) != timeOf(b)) return timeOf(a) > timeOf(b);
                         break;
                     }
                     // Equal times or sizes fall to the ID, so with distinct IDs the order does
                     // not depend on how the store returned the records.
                     return a.ID < b.ID;
                   });
}

// lstat looks at the link itself instead of its target, which is why a dangling link counts as
// existing. A call that fails for another reason, such as a parent folder that may not be
// searched, also reads as nothing there.
bool PathExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ResolveHistoryItemPath(const engine::HistoryRecord& record, const engine::HistoryItem& item,
                                   const std::string& receiveDir) {
  if (item.Kind == engine::kKindText) return {};
  // A saved path is returned without a look at the disk, so callers that need the file itself must
  // test it; the joined path below is tested here.
  if (!item.SavedPath.empty()) return item.SavedPath;
  if (record.Outbound || item.Name.empty() || receiveDir.empty()) return {};
  // A name from the record is joined as one path element only: a name holding separators or
  // ".." never points outside the receive folder.
  const std::filesystem::path name(item.Name);
  if (item.Name.find('/') != std::string::npos || item.Name == "." || item.Name == "..") return {};
  const std::string candidate = (std::filesystem::path(receiveDir) / name).string();
  return PathExists(candidate) ? candidate : std::string();
}

std::string HistoryPrimaryPath(const engine::HistoryRecord& record, const std::string& receiveDir) {
  for (const auto& item : record.Items) {
    std::string p = ResolveHistoryItemPath(record, item, receiveDir);
    if (!p.empty()) return p;
  }
  return {};
}

bool RecordHasLiveReceivedFiles(const engine::HistoryRecord& record, const std::string& receiveDir) {
  if (record.Outbound || record.InTrash() || record.State.Active()) return false;
  for (const auto& item : record.Items) {
    const std::string p = ResolveHistoryItemPath(record, item, receiveDir);
    if (!p.empty() && PathExists(p)) return true;
  }
  return false;
}

bool HistoryRecordHasFiles(const engine::HistoryRecord& record) {
  return std::any_of(record.Items.begin(), record.Items.end(),
                     [](const engine::HistoryItem& i) { return i.Kind != engine::kKindText; });
}

std::string HistoryShownKind(const engine::HistoryRecord& record) {
  // The count decides before the kind, so two text items show as a folder.
  if (record.Items.size() >= 2) return std::string(engine::kKindFolder);
  if (record.Items.empty()) return std::string(engine::kKindFile);
  return record.Items.front().Kind;
}

// The tests run from narrow to broad because the codes overlap: "zh-hant-hk" also passes the
// traditional test and the "zh" prefix. So "zh-TW" gets the second wording, "zh-CN" the third, and
// a code that matches nothing, such as "fr", the last English one.
DeleteChoiceWording DeleteChoiceWordingFor(std::string_view lang) {
  const std::string l = lowerAscii(lang);
  const bool hk = l.find("zh-hk") != std::string::npos || l.find("hant-hk") != std::string::npos;
  const bool traditional = traditionalChinese(l);
  if (hk)
    return {QStringLiteral("刪除紀錄"), QStringLiteral("僅刪除紀錄，還是連同接收檔案移入廢紙簍？"),
            QStringLiteral("僅刪除紀錄"), QStringLiteral("連同檔案移入廢紙簍")};
  if (traditional)
    return {QStringLiteral("刪除紀錄"), QStringLiteral("僅刪除紀錄，還是連同接收檔案移入垃圾桶？"),
            QStringLiteral("僅刪除紀錄"), QStringLiteral("連同檔案移入垃圾桶")};
  if (l.starts_with("zh"))
    return {QStringLiteral("删除记录"), QStringLiteral("仅删除记录，还是连同接收文件移入回收站？"),
            QStringLiteral("仅删除记录"), QStringLiteral("连同文件移入回收站")};
  if (l == "en-gb" || l == "en-au")
    return {QStringLiteral("Delete Record"),
            QStringLiteral("Remove the record only, or move the file to Bin?"),
            QStringLiteral("Delete Record Only"), QStringLiteral("Move File to Bin")};
  return {QStringLiteral("Delete Record"),
          QStringLiteral("Remove the record only, or move the file to Trash?"),
          QStringLiteral("Delete Record Only"), QStringLiteral("Move File to Trash")};
}

QString EmptyTrashBodyFor(std::string_view lang, int64_t count) {
  const std::string l = lowerAscii(lang);
  const QString n = QString::number(count);
  if (traditionalChinese(l)) return QStringLiteral("將永久刪除 %1 個項目，無法復原。").arg(n);
  if (l.starts_with("zh")) return QStringLiteral("将永久删除 %1 个项目，不可恢复。").arg(n);
  return QStringLiteral("Permanently delete %1 item(s)? This cannot be undone.").arg(n);
}

// The flags build on one another: a reread implies a resort, and a resort implies a refilter,
// while paths depend on the store and the receive folder alone. Typing a letter thus runs just the
// filter, changing the sort runs sort and filter, and changing the folder resolves paths but
// leaves rows and stamps alone.
void HistoryListModel::Update(const HistoryListKey& key,
                              const std::function<std::vector<engine::HistoryRecord>()>& list,
                              const std::function<std::vector<engine::HistoryRecord>()>& trashed) {
  const bool reread = !read_ || key.revision != key_.revision;
  const bool resort = reread || key.view != key_.view || key.sort != key_.sort;
  const bool refilter = resort || key.filter != key_.filter || key.query != key_.query;
  const bool paths = reread || key.receiveDir != key_.receiveDir;
  if (!refilter && !paths) return;
  if (reread) {
    list_ = list();
    trash_ = trashed();
    ++storeReads_;
    hasFinished_ = std::any_of(list_.begin(), list_.end(),
                               [](const engine::HistoryRecord& r) { return !r.State.Active(); });
    // The store keeps its own order; the shown order is ours.
    SortHistoryRecords(list_, 0, false);
    SortHistoryRecords(trash_, 0, true);
  }
  read_ = true;
  key_ = key;
  std::vector<engine::HistoryRecord>& source = key.view == 1 ? trash_ : list_;
  if (resort) {
    // Sorting the records themselves keeps every pointer below valid until the next resort.
    SortHistoryRecords(list_, key.view == 1 ? 0 : key.sort, false);
    SortHistoryRecords(trash_, key.view == 1 ? key.sort : 0, true);
    // Sorting moves records about, so the old pointers no longer name the same records. sorted_ is
    // rebuilt here and rows_ in the filter stage, which a resort brings with it.
    sorted_.clear();
    sorted_.reserve(source.size());
    for (const auto& r : source) sorted_.push_back(&r);
    // Lower-cased names per record, kept while the record's stamp stays (a running transfer's
    // progress changes the store many times a second; its names do not change).
    std::map<std::string, Cached> kept;
    lowered_.clear();
    lowered_.reserve(source.size());
    for (const auto& r : source) {
      // The counts stand beside the times so that an added item or a peer name of another length
      // also makes the entry stale.
      const Stamp stamp{r.UpdatedAtMilli, r.TrashedAtMilli, r.Items.size(), r.PeerName.size()};
      auto it = cache_.find(r.ID);
      Cached c;
      if (it != cache_.end() && it->second.stamp == stamp && it->second.hasLowered) {
        c = std::move(it->second);
      } else {
        if (it != cache_.end()) c = std::move(it->second);
        c.stamp = stamp;
        c.lowered.peer = lowerOf(r.PeerName);
        c.lowered.items.clear();
        for (const auto& item : r.Items) c.lowered.items.push_back(lowerOf(item.Name));
        c.hasLowered = true;
        // Marks the path for another lookup. When this pass resolves no paths, as on a plain
        // switch of list, primary_ still holds the earlier result.
        c.hasPrimary = false;
      }
      // Pushed in the order of sorted_, since the filter pairs the two by index.
      lowered_.push_back(c.lowered);
      kept.emplace(r.ID, std::move(c));
    }
    // The other list's records keep theirs; records that left the store drop theirs.
    const auto& other = &source == &list_ ? trash_ : list_;
    // An ID already in kept had its entry moved out of cache_ above, so it must not be taken from
    // there again.
    for (const auto& r : other)
      if (auto it = cache_.find(r.ID); it != cache_.end() && !kept.contains(r.ID))
        kept.emplace(r.ID, std::move(it->second));
    cache_ = std::move(kept);
    ++orderStamp_;
  }
  if (paths) {
    // Resolving a path may look at the disk: only for records that changed (or all of them when
    // the receive folder changed).
    const bool dirChanged = key.receiveDir != primaryDir_;
    primaryDir_ = key.receiveDir;
    primary_.clear();
    // Covers both lists, so switching between transfers and trash needs no path lookup.
    for (const auto* set : {&list_, &trash_}) {
      for (const auto& r : *set) {
        const Stamp stamp{r.UpdatedAtMilli, r.TrashedAtMilli, r.Items.size(), r.PeerName.size()};
        Cached& c = cache_[r.ID];
        if (c.stamp != stamp) {
          c = Cached{};
          c.stamp = stamp;
        }
        if (!c.hasPrimary || dirChanged) {
          c.primary = HistoryPrimaryPath(r, key.receiveDir);
          c.hasPrimary = true;
        }
        primary_.emplace_back(r.ID, c.primary);
      }
    }
    // PrimaryPath does a binary search by ID and needs this order.
    std::sort(primary_.begin(), primary_.end());
  }
  if (refilter) {
    const QString q = key.query.toLower();
    rows_.clear();
    for (size_t i = 0; i < sorted_.size(); ++i) {
      const engine::HistoryRecord& r = *sorted_[i];
      // The direction filter applies to transfers alone: 1 drops outbound records, 2 drops
      // received ones, and in the trash both tests are skipped.
      if (key.view != 1 && key.filter == 1 && r.Outbound) continue;
      if (key.view != 1 && key.filter == 2 && !r.Outbound) continue;
      const HistoryMatch m = matchLowered(q, lowered_[i].peer, lowered_[i].items);
      if (!m.matches) continue;
      rows_.push_back({&r, m.insideItems});
    }
    ++filters_;
    ++rowsStamp_;
  }
}

// The probe pairs the ID with the smallest string, so lower_bound lands on the first entry of that
// ID. An unknown ID gets a shared empty string. A reference into primary_ holds until an Update
// that resolves paths again.
const std::string& HistoryListModel::PrimaryPath(const std::string& id) const {
  static const std::string kNone;
  auto it = std::lower_bound(primary_.begin(), primary_.end(), std::make_pair(id, std::string()));
  return it != primary_.end() && it->first == id ? it->second : kNone;
}

}  // namespace quornale::desktop
