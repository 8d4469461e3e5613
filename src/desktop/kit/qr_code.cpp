/*
 * Turns a matrix of modules into one painter path and fills it on a rounded card. The widget keeps
 * the last matrix, repaints only when a different one arrives, and rebuilds the path at each
 * paint.
 */
#include "desktop/kit/qr_code.hpp"

#include <QPainter>

#include "desktop/kit/shadow.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

qreal QRCellSide(qreal side, int n) {
  // Three empty cells on either side of the n modules: side 216 with n = 21 gives 216 / 27 = 8.
  return side / (n + 6);
}

QPainterPath QRModulesPath(const QRModules& modules, const QRectF& frame) {
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  const int n = static_cast<int>(modules.size());
  if (n == 0) return path;
  const qreal cell = QRCellSide(frame.width(), n);
  for (int i = 0; i < n; ++i) {
    const auto& row = modules[static_cast<size_t>(i)];
    // The row count sets n: cells past it are ignored, and a short row leaves the rest light.
    for (int j = 0; j < static_cast<int>(row.size()) && j < n; ++j) {
      if (!row[static_cast<size_t>(j)]) continue;
      path.addRect(frame.left() + (3 + j) * cell, frame.top() + (3 + i) * cell, cell + 0.25, cell + 0.25);
    }
  }
  return path;
}

QRCode::QRCode(int side, QWidget* parent) : QWidget(parent), side_(side) {
  setFixedSize(side, side);
  new ParentShadow(this, 16, [] { return ShadowSpec{0, 8, 22, 0, ShadowInk(20)}; });
}

void QRCode::sync(const QRModules& modules) {
  if (modules == modules_) return;
  modules_ = modules;
  update();
}

void QRCode::paintEvent(QPaintEvent*) {
  const BrandTheme& t = CurrentTheme();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(t.border, 1));
  // Card and modules keep fixed colours whatever the theme; only the border follows it.
  p.setBrush(Rgba(0xFFFFFF));
  p.drawRoundedRect(r, 16, 16);
  p.fillPath(QRModulesPath(modules_, QRectF(rect())), Rgba(0x142038));
}

}  // namespace quornale::desktop
