/*
 * Lays items out in rows that wrap at the available width, and can push a second group to the far
 * end when one row holds everything. The work is in arrange, which breaks the items into lines and
 * then walks the lines; heightForWidth runs it as a dry run and setGeometry runs it to place the
 * items, so measured height and real layout agree. Items that report themselves empty, such as
 * hidden widgets, take neither space nor gap.
 */
#include "desktop/kit/flow_layout.hpp"

#include <QStyle>
#include <QWidget>
#include <algorithm>

namespace quornale::desktop {

FlowLayout::FlowLayout(int hGap, int vGap, Align align, QWidget* parent)
    : QLayout(parent), hGap_(hGap), vGap_(vGap), align_(align) {
  setContentsMargins(0, 0, 0, 0);
}

// The layout owns its items, and takeAt hands each one over to be deleted. The widgets inside them
// are not deleted by this.
FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::setSplit(int index) {
  if (index == split_) return;
  // An index into items_, hidden items included, at which the second group begins. Zero or less
  // means no split.
  split_ = index;
  invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) {
  items_.append(item);
}

QLayoutItem* FlowLayout::itemAt(int index) const {
  return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

int FlowLayout::heightForWidth(int width) const {
  return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::sizeHint() const {
  // One line of everything: the width it would like; the height comes from heightForWidth.
  int w = 0, h = 0, n = 0;
  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize s = item->sizeHint();
    // The gap is added from the second shown item on: widths 50, 60 and 70 with a gap of 8 make
    // 196.
    w += s.width() + (n++ ? hGap_ : 0);
    h = std::max(h, s.height());
  }
  const QMargins m = contentsMargins();
  return {w + m.left() + m.right(), h + m.top() + m.bottom()};
}

// Wide enough for the widest single item, since the others can wrap below it.
QSize FlowLayout::minimumSize() const {
  QSize s;
  for (QLayoutItem* item : items_)
    if (!item->isEmpty()) s = s.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return s + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QRect area = rect.marginsRemoved(contentsMargins());
  const int width = std::max(1, area.width());
  struct Line {
    std::vector<std::pair<QLayoutItem*, QSize>> items;
    int width = 0, height = 0;
    int firstIndex = 0;
  };
  std::vector<Line> lines(1);
  for (int i = 0; i < items_.size(); ++i) {
    QLayoutItem* item = items_.at(i);
    if (item->isEmpty()) continue;
    // An item wider than the row is cut to the row's width, so it fits on a line of its own.
    const QSize s = item->sizeHint().boundedTo(QSize(width, QWIDGETSIZE_MAX));
    Line* line = &lines.back();
    const int need = line->items.empty() ? s.width() : line->width + hGap_ + s.width();
    // With width 200, gap 8 and three items of 90, the second brings the line to 188 and the third
    // would need 286, so it starts a new line. The check for an empty line keeps the first item
    // from leaving a blank row above it.
    if (!line->items.empty() && need > width) {
      lines.emplace_back();
      line = &lines.back();
      line->firstIndex = i;
    }
    line->width = line->items.empty() ? s.width() : line->width + hGap_ + s.width();
    line->height = std::max(line->height, s.height());
    line->items.emplace_back(item, s);
  }
  int y = area.y();
  // Once the items wrap, the split is ignored and the groups simply follow each other.
  const bool splitLine = split_ > 0 && lines.size() == 1;
  for (const Line& line : lines) {
    if (line.items.empty()) continue;
    int x = area.x();
    if (align_ == Align::Center) x += (width - line.width) / 2;
    // Walks items_ alongside the line to recover each item's real index: the line leaves out empty
    // items, while split_ counts them.
    int idx = line.firstIndex;
    bool pushed = false;
    for (const auto& [item, s] : line.items) {
      while (items_.at(idx) != item) ++idx;
      // The first shown item of the second group, and the rest after it, go to the line's end.
      if (splitLine && !pushed && idx >= split_) {
        pushed = true;
        // Left-aligned in 300 pixels with gap 8, items of 50, 50 and 60 make a line of 176. If the
        // third opens the second group, x is 116 and 60 pixels remain, so it moves to 240 and ends
        // at 300. The max keeps it from moving back over the first group.
        x = std::max(x, area.x() + width - (line.width - (x - area.x())));
      }
      if (apply) {
        QRect r(QPoint(x, y + (line.height - s.height()) / 2), s);
        // Positions are worked out left to right and mirrored within the whole rectangle only
        // here, so the code above needs no case for right-to-left layouts.
        if (QWidget* pw = parentWidget()) r = QStyle::visualRect(pw->layoutDirection(), rect, r);
        item->setGeometry(r);
      }
      x += s.width() + hGap_;
    }
    y += line.height + vGap_;
  }
  // Each line added a gap below it, and the last one is taken off again: two lines of 32 with a
  // gap of 8 advance y by 80 and use 72. With nothing shown, no gap was added and none is removed.
  const int used = y - area.y() - (lines.back().items.empty() && lines.size() == 1 ? 0 : vGap_);
  const QMargins m = contentsMargins();
  return std::max(0, used) + m.top() + m.bottom();
}

}  // namespace quornale::desktop
