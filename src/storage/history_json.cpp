// The history file's JSON form: the writer and the checked reader of records. A missing or null
// member keeps its default; a member of another type makes the whole record unreadable.
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "storage/history.hpp"

namespace quornale::storage {
namespace {

// Passed with the key to every checked read below, so a record and its items share one label.
constexpr std::string_view kWhat = "history record";

// The ordered JSON type keeps insertion order, so the order of these assignments is the member
// order in the file.
OrderedJson itemToJson(const HistoryItem& it) {
  OrderedJson j = OrderedJson::object();
  j["transferId"] = it.TransferID;
  j["kind"] = it.Kind;
  j["name"] = it.Name;
  j["sizeBytes"] = it.SizeBytes;
  // Leaving out an empty location loses nothing: the reader keeps the default for a missing key,
  // which is the empty string again.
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
  // Created explicitly as an array, so a record without items holds [] and not null.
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

// The first read that fails ends the chain, and the partly filled item is dropped with it.
std::optional<HistoryItem> itemFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  HistoryItem it;
  if (!ReadJsonString(j, "transferId", it.TransferID, kWhat) || !ReadJsonString(j, "kind", it.Kind, kWhat) ||
      !ReadJsonString(j, "name", it.Name, kWhat) || !ReadJsonInt(j, "sizeBytes", it.SizeBytes, kWhat) ||
      !ReadJsonString(j, "savedPath", it.SavedPath, kWhat) ||
      !ReadJsonString(j, "trashedPath", it.TrashedPath, kWhat) ||
      !ReadJsonString(j, "originalDir", it.OriginalDir, kWhat)) {
    return std::nullopt;
  }
  return it;
}

std::optional<HistoryRecord> recordFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  HistoryRecord r;
  std::string state;
  if (!ReadJsonString(j, "id", r.ID, kWhat) || !ReadJsonBool(j, "outbound", r.Outbound, kWhat) ||
      !ReadJsonString(j, "peerName", r.PeerName, kWhat) ||
      !ReadJsonString(j, "sessionId", r.SessionID, kWhat) || !ReadJsonString(j, "state", state, kWhat) ||
      !ReadJsonInt(j, "confirmedBytes", r.ConfirmedBytes, kWhat) ||
      !ReadJsonInt(j, "totalBytes", r.TotalBytes, kWhat) ||
      !ReadJsonInt(j, "updatedAtMilli", r.UpdatedAtMilli, kWhat) ||
      !ReadJsonInt(j, "trashedAtMilli", r.TrashedAtMilli, kWhat) ||
      !ReadJsonString(j, "errorMessage", r.ErrorMessage, kWhat)) {
    return std::nullopt;
  }
  // Any text is accepted here. A missing or unknown state is not active, so OpenHistoryStore
  // leaves it as it is instead of marking it interrupted.
  r.State = HistoryState(std::move(state));
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& ij : *it) {
      auto item = itemFromJson(ij);
      // One bad item refuses the whole record: if the second of three fails, the first is
      // discarded too. OpenHistoryStore then treats the file as damaged but goes on with the next
      // record.
      if (!item) return std::nullopt;
      r.Items.push_back(std::move(*item));
    }
  }
  return r;
}

}  // namespace

OrderedJson HistoryRecordToJson(const HistoryRecord& record) {
  return recordToJson(record);
}

std::optional<HistoryRecord> HistoryRecordFromJson(const Json& value) {
  return recordFromJson(value);
}

std::string EncodeHistoryRecords(const std::vector<HistoryRecord>& records) {
  // Starting from an array matters for an empty history: a default JSON value would be written as
  // null, which OpenHistoryStore takes for damage. Sorting and the record limit are already
  // applied by persistLocked.
  OrderedJson arr = OrderedJson::array();
  for (const auto& r : records) arr.push_back(recordToJson(r));
  return DumpJson(arr, 2);
}

}  // namespace quornale::storage
