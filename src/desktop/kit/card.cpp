/*
 * Draws rounded, theme-coloured panels and describes the shadow that goes with them. SurfaceFrame
 * does the work from a Look fixed at construction; the two card classes only supply a Look and the
 * spacing of the column that callers fill. Colours are read from the current theme at each use, so
 * none are stored here.
 */
#include "desktop/kit/card.hpp"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "desktop/theme/current.hpp"

namespace quornale::desktop {

SurfaceFrame::SurfaceFrame(Look look, QWidget* parent) : QWidget(parent), look_(look) {
  column_ = new QVBoxLayout(this);
  // Passes a function, not a ShadowSpec, because the result depends on the theme: a stored one
  // would keep its colour after a change of appearance.
  new ParentShadow(this, look_.radius, [this] { return shadow(); });
}

ShadowSpec SurfaceFrame::shadow() const {
  const BrandTheme& t = CurrentTheme();
  ShadowSpec s;
  s.dx = look_.dx;
  s.dy = look_.dy;
  s.blur = look_.blur;
  s.spread = look_.spread;
  s.color = t.dark ? Rgba(0x000000, look_.darkAlpha) : ShadowInk(look_.lightAlpha);
  return s;
}

void SurfaceFrame::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal bw = look_.border ? (t.highContrast ? 1.5 : 1.0) : 0.0;
  // Insets by half the pen so the outline ends at the widget's edge: 0.75 for the 1.5 pen of high
  // contrast, and nothing without a border.
  const QRectF r = QRectF(rect()).adjusted(bw / 2, bw / 2, -bw / 2, -bw / 2);
  QPainterPath path;
  path.addRoundedRect(r, look_.radius, look_.radius);
  p.fillPath(path, t.surface);
  if (bw > 0) {
    p.setPen(QPen(t.border, bw));
    p.drawPath(path);
  }
}

// The values follow the field order of Look, here radius 16, border on, offset 0 and 6, blur 20,
// spread -4, then the light and dark alphas. Reordering the fields would silently change both
// cards.
Card::Card(QWidget* parent) : SurfaceFrame(Look{16, true, 0, 6, 20, -4, 11, 71}, parent) {
  column()->setContentsMargins(18, 16, 18, 16);
  column()->setSpacing(12);
}

FloatingCard::FloatingCard(int width, QWidget* parent)
    : SurfaceFrame(Look{18, true, 0, 18, 42, -12, 28, 115}, parent) {
  // The width includes the margins, so a 400 pixel card leaves 356 for its contents.
  setFixedWidth(width);
  column()->setContentsMargins(22, 20, 22, 20);
  column()->setSpacing(14);
}

}  // namespace quornale::desktop
