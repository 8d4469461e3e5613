#pragma once
// The rules of the transfer stage without widgets: which item is being transferred and how far,
// the overall fraction and the percentage shown, clock durations, and the one-line names of
// queued texts. Shared by the outbound stage (Send tab) and the inbound one (Receive tab).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quornale::desktop {

// One item as the stage shows it.
struct StageItemRow {
  std::string ID;
  std::string Kind;  // "file", "folder" or "text"
  std::string Name;
  int64_t SizeBytes = 0;
  std::string SavedPath;  // empty until known (inbound)
};

enum class ItemTransferState { Waiting = 0, Active = 1, Done = 2 };

struct ItemProgressSnapshot {
  ItemTransferState state = ItemTransferState::Waiting;
  double fraction = 0;  // 0..1
  int pct = 0;          // 0..100

  bool operator==(const ItemProgressSnapshot&) const = default;
};

struct ItemSnapshots {
  std::vector<ItemProgressSnapshot> items;
  int current = 0;  // 1-based number of the item under way (see ComputeItemSnapshots)
  int done = 0;
};

// Walks the rows in order with `confirmed` bytes acknowledged. Completed: every row done. Else a
// row is done once the bytes reach its end (a zero-byte row only once some byte is confirmed);
// the first row after that in the data phase is active, at most 99 %; the rest wait.
ItemSnapshots ComputeItemSnapshots(const std::vector<StageItemRow>& rows, int64_t confirmed, bool completed,
                                   bool dataPhase);

// "mm:ss", or "hh:mm:ss" from one hour on, of the seconds rounded up; negative, infinite and
// not-a-number values count as 0.
std::string FormatClockDuration(double seconds);

// The overall progress: the fraction (1 when completed, else confirmed / total clamped, 0 without
// a total) and the percentage shown, which stays at 99 while the transfer is still active.
struct StageProgress {
  double fraction = 0;
  int shownPct = 0;
};
StageProgress ComputeStageProgress(int64_t confirmed, int64_t total, bool completed, bool active);

// round(100 x f), halves away from zero.
int RoundPercent(double fraction);

// The one-line name of a queued text: line feeds become spaces; longer than 48 bytes, its first
// 48 bytes (at a character boundary) and "…".
std::string TextItemLabel(std::string_view text);

}  // namespace quornale::desktop
