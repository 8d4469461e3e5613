/*
 * Paints a push button by hand from the current theme and measures it to match. The setters change
 * kind, label or icon and ask for a new layout or repaint only when the value differs. sizeHint
 * and paintEvent use the same numbers for the icon and its gap, so a change in one has to be made
 * in the other. Pressed and enabled states come from QAbstractButton; hover is tracked here
 * through enter and leave events.
 */
#include "desktop/kit/button.hpp"

#include <QPainter>
#include <QPainterPath>
#include <cmath>

#include "desktop/kit/sync.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

KitButton::KitButton(Kind kind, const QString& text, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
  setFont(KitFont(13, kind == Kind::Primary));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setLabel(text);
}

void KitButton::setKind(Kind kind) {
  if (kind == kind_) return;
  kind_ = kind;
  setFont(KitFont(13, kind == Kind::Primary));
  update();
}

void KitButton::setLabel(const QString& text) {
  // QAbstractButton would read "&" as a mnemonic marker in accessibility; the painting below
  // draws the text as is.
  if (text == this->text()) return;
  setText(text);
  setAccessibleName(text);
  updateGeometry();
}

void KitButton::setIconKind(Icon icon) {
  if (icon == icon_) return;
  icon_ = icon;
  updateGeometry();
  update();
}

// The 28 is 14 of padding on each side. A 60 pixel label with an icon needs 60 + 28 + 16 + 6 =
// 110; an icon alone needs 44, with no gap. Neither side goes below 32.
QSize KitButton::sizeHint() const {
  const QFontMetrics fm(font());
  int w = fm.horizontalAdvance(text()) + 28;
  if (icon_ != Icon::None) w += 16 + (text().isEmpty() ? 0 : 6);
  return {std::max(w, 32), std::max(32, fm.height() + 14)};
}

void KitButton::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  // hovered_ follows the pointer even while the button is disabled, so the tint is decided here,
  // at paint time. A pressed button shows its pressed colour whether hovered or not.
  const bool hover = hovered_ && CurrentPreferences().canHover && isEnabled();
  QColor bg = Qt::transparent, fg = t.text, border = Qt::transparent;
  switch (kind_) {
    case Kind::Primary:
      bg = isDown() ? t.accentPressed : (hover ? t.accentHover : t.accent);
      fg = t.accentText;
      break;
    case Kind::Secondary:
      bg = isDown() ? t.surfacePressed : (hover ? t.surfaceHover : t.surface);
      border = t.border;
      break;
    case Kind::Plain:
      bg = isDown() ? t.surfacePressed : (hover ? t.surfaceHover : QColor(Qt::transparent));
      fg = t.accent;
      break;
    case Kind::Danger:
      bg =
          isDown() ? Rgba(t.danger.rgb(), 60) : (hover ? Rgba(t.danger.rgb(), 40) : Rgba(t.danger.rgb(), 26));
      fg = t.danger;
      break;
  }
  if (!isEnabled()) {
    // Scaled, not set, so that a transparent Plain fill stays transparent and Danger's faint fill
    // gets fainter. The foreground gets a fixed alpha, which also fades the icon, as it is painted
    // in fg.
    bg.setAlphaF(bg.alphaF() * 0.45);
    fg.setAlphaF(0.55);
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // The half pixel inset centres a 1 pixel outline on the outermost pixels, which keeps it sharp
  // and inside the widget.
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  path.addRoundedRect(r, 8, 8);
  if (bg.alpha() > 0) p.fillPath(path, bg);
  if (border.alpha() > 0) {
    p.setPen(QPen(border, t.highContrast ? 1.5 : 1.0));
    p.drawPath(path);
  }
  if (ShowFocusRing(this)) {
    if (kind_ == Kind::Primary) {
      // The focus colour is the fill's own colour here: the ring goes inside, in the text's.
      p.setPen(QPen(fg, 1.5));
      p.drawRoundedRect(QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5), 6, 6);
    } else {
      // A 2 pixel pen on a rectangle inset by 1 reaches exactly to the widget's edge and isn't cut
      // off.
      p.setPen(QPen(t.focus, 2));
      p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
    }
  }
  const QFontMetricsF fm(font());
  const qreal textW = fm.horizontalAdvance(text());
  const qreal iconW = icon_ == Icon::None ? 0 : 16 + (text().isEmpty() ? 0 : 6);
  // x is the distance from the leading edge, mirrored only when drawing. With width 110, a 60
  // pixel text and an icon, x starts at (110 - 60 - 22) / 2 = 14. Left to right, the icon is at 14
  // and the text at 36; right to left, the icon is at 110 - 14 - 16 = 80 and the text at 110 - 36
  // - 60 = 14.
  qreal x = (width() - textW - iconW) / 2;
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  if (icon_ != Icon::None) {
    const qreal ix = rtl ? width() - x - 16 : x;
    PaintIcon(p, icon_, QRectF(ix, (height() - 16) / 2.0, 16, 16), 16, fg);
    x += iconW;
  }
  if (!text().isEmpty()) {
    p.setPen(fg);
    p.setFont(font());
    const qreal tx = rtl ? width() - x - textW : x;
    p.drawText(QRectF(tx, 0, textW + 1, height()), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
               text());
  }
}

void KitButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(e);
}

void KitButton::leaveEvent(QEvent* e) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(e);
}

}  // namespace quornale::desktop
