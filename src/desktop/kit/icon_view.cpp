/*
 * Draws one icon in a fixed-size widget; the setters repaint only on a real change, and a fixed
 * colour overrides the ink until an ink is set again.
 */
#include "desktop/kit/icon_view.hpp"

#include <QPainter>
#include <cmath>

namespace quornale::desktop {

IconView::IconView(Icon icon, qreal size, Ink ink, QWidget* parent)
    : QWidget(parent), icon_(icon), size_(size), ink_(ink) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(Icon icon) {
  if (icon == icon_) return;
  icon_ = icon;
  update();
}

void IconView::setInk(Ink ink) {
  // The same ink still counts as a change while a fixed colour covers it.
  if (ink == ink_ && !color_) return;
  ink_ = ink;
  color_.reset();
  update();
}

void IconView::setColor(const QColor& c) {
  if (color_ && *color_ == c) return;
  color_ = c;
  update();
}

void IconView::setIconSize(qreal size) {
  if (size == size_) return;
  size_ = size;
  // The size hint follows the icon size, so the layout has to ask for it again.
  updateGeometry();
  update();
}

QSize IconView::sizeHint() const {
  const int s = static_cast<int>(std::ceil(size_));
  return {s, s};
}

void IconView::paintEvent(QPaintEvent*) {
  if (icon_ == Icon::None) return;
  QPainter p(this);
  PaintIcon(p, icon_, QRectF(rect()), size_, color());
}

}  // namespace quornale::desktop
