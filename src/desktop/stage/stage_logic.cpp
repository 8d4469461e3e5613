/*
 * Turns byte counts, durations and texts into the values a transfer view displays. The functions
 * keep no state between calls, so each result depends on its arguments alone. Item and overall
 * progress are computed separately from the same confirmed count and meet only in RoundPercent.
 */
#include "desktop/stage/stage_logic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/text.hpp"

namespace quornale::desktop {

int RoundPercent(double fraction) {
  return static_cast<int>(std::round(100.0 * fraction));  // std::round: halves away from zero
}

ItemSnapshots ComputeItemSnapshots(const std::vector<StageItemRow>& rows, int64_t confirmed, bool completed,
                                   bool dataPhase) {
  ItemSnapshots out;
  const int n = static_cast<int>(rows.size());
  if (n == 0) return out;
  if (completed) {
    out.items.assign(rows.size(), {ItemTransferState::Done, 1.0, 100});
    out.current = out.done = n;
    return out;
  }
  out.items.reserve(rows.size());
  int64_t offset = 0;
  int active = 0;
  // Sizes 100, 0 and 50 with 120 confirmed in the data phase: two rows done, the third active at
  // 20/50 = 40 %, current 3.
  for (int i = 0; i < n; ++i) {
    const int64_t size = rows[i].SizeBytes;
    const int64_t end = offset + size;
    // Without the second test a leading empty row would be done before anything was confirmed; in
    // the data phase it is active at 0 % instead.
    if (confirmed >= end && (size > 0 || confirmed > 0)) {
      out.items.push_back({ItemTransferState::Done, 1.0, 100});
      ++out.done;
    } else if (!dataPhase || active != 0 || confirmed < offset) {
      out.items.push_back({ItemTransferState::Waiting, 0.0, 0});
    } else {
      double f = size > 0 ? std::clamp(static_cast<double>(confirmed - offset) / static_cast<double>(size),
                                       0.0, 0.99)
                          : 0.0;
      out.items.push_back({ItemTransferState::Active, f, RoundPercent(f)});
      active = i + 1;
    }
    offset = end;
  }
  // With no active row, the next unfinished one is named, capped at n.
  if (active != 0)
    out.current = active;
  else
    out.current = out.done + 1 <= n ? out.done + 1 : n;
  return out;
}

std::string FormatClockDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Beyond any real transfer; keeps the conversion defined.
  seconds = std::min(seconds, 1e15);
  // Rounding up comes before the split, so 59.2 carries into "01:00".
  const auto s = static_cast<int64_t>(std::ceil(seconds));
  const int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  char buf[64];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(sec));
  else
    std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(m), static_cast<long long>(sec));
  return buf;
}

StageProgress ComputeStageProgress(int64_t confirmed, int64_t total, bool completed, bool active) {
  StageProgress p;
  if (completed)
    p.fraction = 1;
  else if (total >= 1)
    p.fraction = std::clamp(static_cast<double>(confirmed) / static_cast<double>(total), 0.0, 1.0);
  const int p0 = RoundPercent(p.fraction);
  // Only the number is held back: 997 of 1000 rounds to 100 and shows 99, while the fraction stays
  // 0.997.
  p.shownPct = (active && !completed && total >= 1 && p0 >= 100) ? 99 : p0;
  return p;
}

std::string TextItemLabel(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  constexpr size_t kMax = 48;
  // Counted in bytes: 30 two-byte letters make 60 and are cut to 24. The ellipsis comes on top of
  // the limit.
  if (flat.size() <= kMax) return flat;
  std::string out(CutUtf8(flat, static_cast<int64_t>(kMax)));
  out += "…";
  return out;
}

}  // namespace quornale::desktop
