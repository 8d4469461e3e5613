/*
 * Paints two small widgets, a rounded status pill and a square icon badge, which look up their
 * colours in the current theme at each paint. Their sync methods compare the new values with the
 * stored ones and do nothing when they match. The pill's size follows its text and font, while the
 * badge keeps the box it was built with.
 */
#include "desktop/kit/pills.hpp"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "desktop/kit/sync.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

StatusPill::StatusPill(const QString& text, int tone, QWidget* parent)
    : QWidget(parent), text_(text), tone_(tone) {
  setFont(KitFont(11, true));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusPill::sync(const QString& text, int tone) {
  if (text == text_ && tone == tone_) return;
  const bool resize = text != text_;
  text_ = text;
  tone_ = tone;
  // Only the text enters sizeHint; a new tone needs just a repaint.
  if (resize) updateGeometry();
  update();
}

QSize StatusPill::sizeHint() const {
  const QFontMetrics fm(font());
  // Leaves 9 on each side of the text and 3 above and below it.
  return {fm.horizontalAdvance(text_) + 18, fm.height() + 6};
}

void StatusPill::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  const ColorPair c = ToneColors(t, tone_);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-unit inset keeps the 1-wide outline inside the widget, where it would otherwise be
  // cut at the edge.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(t.highContrast ? QPen(c.foreground, 1) : Qt::NoPen);
  p.setBrush(c.background);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  p.setPen(c.foreground);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

KindIconBadge::KindIconBadge(const QString& kind, Icon icon, qreal box, qreal iconSize, QWidget* parent)
    : QWidget(parent), kind_(kind), icon_(icon), box_(box), iconSize_(iconSize) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Rounded up so a fractional box is not clipped: 33.5 gives a 34 x 34 widget.
  const int s = static_cast<int>(std::ceil(box));
  setFixedSize(s, s);
}

void KindIconBadge::sync(const QString& kind, Icon icon) {
  if (kind == kind_ && icon == icon_) return;
  kind_ = kind;
  icon_ = icon;
  update();
}

QSize KindIconBadge::sizeHint() const {
  const int s = static_cast<int>(std::ceil(box_));
  return {s, s};
}

void KindIconBadge::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QColor bg, fg;
  if (kind_ == QLatin1String("text")) {
    bg = NeutralTint(t);
    fg = t.textMuted;
  } else if (kind_ == QLatin1String("folder")) {
    bg = AccentSoft(t);
    fg = t.accent;
  } else {
    const ColorPair m = MintSoftAndInk(t);
    bg = m.background;
    fg = m.foreground;
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  const QRectF r(0, 0, box_, box_);
  p.drawRoundedRect(r, 0.29 * box_, 0.29 * box_);
  PaintIcon(p, icon_, r, iconSize_, fg);
}

}  // namespace quornale::desktop
