/*
 * Shows a row of equally wide segments with the chosen one raised, and turns clicks and arrow keys
 * into index changes. The owner writes state through sync, which stays silent; user input ends in
 * choose, which stores the index and emits indexChanged. Painting and hit testing share
 * segmentRect, so what is drawn and what is clicked cannot drift apart. The mouse handlers keep
 * hover_ and pressed_, with -1 for none, for paintEvent to read.
 */
#include "desktop/kit/segmented.hpp"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "desktop/kit/shadow.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {
namespace {
constexpr qreal kPad = 3;
constexpr qreal kGap = 3;
}  // namespace

Segmented::Segmented(QWidget* parent) : QWidget(parent) {
  setFont(KitFont(12.5));
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void Segmented::sync(const QStringList& labels, int index) {
  bool changed = false;
  if (labels != labels_) {
    labels_ = labels;
    updateGeometry();
    changed = true;
  }
  if (index != index_) {
    index_ = index;
    changed = true;
  }
  if (changed) {
    // The index is not checked on the way in: one outside the labels is stored as it is, no
    // segment is drawn selected, and the accessible name becomes empty.
    setAccessibleName(index_ >= 0 && index_ < labels_.size() ? labels_[index_] : QString());
    update();
  }
}

QRectF Segmented::segmentRect(int i) const {
  const int n = static_cast<int>(labels_.size());
  if (n == 0 || i < 0 || i >= n) return {};
  const qreal inner = width() - 2 * kPad - (n - 1) * kGap;
  // With 3 segments and a width of 309, inner is 309 - 6 - 6 = 297 and w is 99, so the second
  // segment starts at 3 + 102 = 105.
  const qreal w = inner / n;
  int visual = i;
  // Index 0 sits at the right edge in a right-to-left window; only the place is mirrored, not the
  // index.
  if (layoutDirection() == Qt::RightToLeft) visual = n - 1 - i;
  return QRectF(kPad + visual * (w + kGap), kPad, w, height() - 2 * kPad);
}

QSize Segmented::sizeHint() const {
  // Measured in bold, the weight of the selected label, so moving the selection needs no new
  // width.
  QFont bold = font();
  bold.setBold(true);
  const QFontMetrics fm(bold);
  int w = 0;
  for (const QString& l : labels_) w = std::max(w, fm.horizontalAdvance(l) + 28);
  const int n = static_cast<int>(labels_.size());
  return {static_cast<int>(n * w + (n - 1) * kGap + 2 * kPad), fm.height() + 10 + static_cast<int>(2 * kPad)};
}

QSize Segmented::minimumSizeHint() const {
  return sizeHint();
}

int Segmented::segmentAt(const QPointF& pos) const {
  for (int i = 0; i < labels_.size(); ++i)
    if (segmentRect(i).contains(pos)) return i;
  return -1;
}

void Segmented::choose(int i) {
  // Ignoring indexes past either end makes the arrow keys stop there instead of wrapping, and
  // ignoring the current one keeps indexChanged to real changes.
  if (i < 0 || i >= labels_.size() || i == index_) return;
  index_ = i;
  setAccessibleName(labels_[i]);
  update();
  emit indexChanged(i);
}

void Segmented::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  const bool hc = t.highContrast;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal bw = hc ? 1.5 : 1.0;
  const QRectF outer = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
  QPainterPath path;
  path.addRoundedRect(outer, 10, 10);
  p.fillPath(path, NeutralTint(t));
  p.setPen(QPen(t.border, bw));
  p.drawPath(path);
  QFont bold = font();
  bold.setBold(true);
  for (int i = 0; i < labels_.size(); ++i) {
    const QRectF r = segmentRect(i);
    const bool sel = i == index_;
    if (sel) {
      PaintShadow(p, r, 7.5, ShadowSpec{0, 1, 3, 0, ShadowInk(26)});
      QPainterPath s;
      s.addRoundedRect(r, 7.5, 7.5);
      p.fillPath(s, t.surface);
    } else if (i == pressed_) {
      // Pressed segments darken instead of shrinking.
      QPainterPath s;
      s.addRoundedRect(r, 7.5, 7.5);
      p.fillPath(s, Rgba(t.text.rgb(), 22));
    } else if (i == hover_ && CurrentPreferences().canHover) {
      QPainterPath s;
      s.addRoundedRect(r, 7.5, 7.5);
      p.fillPath(s, Rgba(t.text.rgb(), 10));
    }
    p.setFont(sel ? bold : font());
    p.setPen(sel ? t.text : t.textMuted);
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, labels_[i]);
  }
  if (ShowFocusRing(this)) {
    p.setPen(QPen(t.focus, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 9, 9);
  }
}

void Segmented::mousePressEvent(QMouseEvent* e) {
  pressed_ = segmentAt(e->position());
  update();
}

void Segmented::mouseReleaseEvent(QMouseEvent* e) {
  const int i = segmentAt(e->position());
  const int was = pressed_;
  pressed_ = -1;
  update();
  // A click counts only when press and release hit the same segment; i >= 0 is needed because two
  // misses both give -1.
  if (i >= 0 && i == was) choose(i);
}

void Segmented::mouseMoveEvent(QMouseEvent* e) {
  const int h = segmentAt(e->position());
  if (h != hover_) {
    hover_ = h;
    setCursor(h >= 0 && h != index_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
  }
}

void Segmented::leaveEvent(QEvent*) {
  hover_ = -1;
  pressed_ = -1;
  update();
}

void Segmented::keyPressEvent(QKeyEvent* e) {
  // Arrows move visually, so in a right-to-left window Left raises the index.
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  if (e->key() == Qt::Key_Left)
    choose(index_ + (rtl ? 1 : -1));
  else if (e->key() == Qt::Key_Right)
    choose(index_ + (rtl ? -1 : 1));
  else
    QWidget::keyPressEvent(e);
}

}  // namespace quornale::desktop
