/*
 * Renders a blurred rounded square, caches it, and stretches it as nine slices under rectangles of
 * varying size. PaintShadow asks source for a pixmap matching the radius, blur, colour and pixel
 * ratio, then draws the corners and stretches the strips between them. ParentShadow drives this
 * for widgets: as an event filter it watches the owner for geometry changes and the parent for
 * paint events, and draws on the parent. The cache is shared and has no lock, so painting belongs
 * on the GUI thread.
 */
#include "desktop/kit/shadow.hpp"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>
#include <vector>

namespace quornale::desktop {
namespace {

// One pass of a box blur over the alpha channel, horizontally (transpose for vertical).
void boxBlurAlpha(std::vector<float>& a, int w, int h, int r, bool vertical) {
  if (r <= 0) return;
  std::vector<float> line(static_cast<size_t>(vertical ? h : w));
  const int n = vertical ? h : w;
  const int lines = vertical ? w : h;
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> float& {
      return vertical ? a[static_cast<size_t>(i) * w + l] : a[static_cast<size_t>(l) * w + i];
    };
    float sum = 0;
    // sum holds the window of 2r + 1 samples around i, counting samples outside the image as 0.
    // The loop below slides it by one add and one subtract, so the cost per pixel does not grow
    // with r.
    for (int i = -r; i <= r; ++i) sum += (i >= 0 && i < n) ? at(i) : 0.0f;
    for (int i = 0; i < n; ++i) {
      // Results go to a side buffer because at(out) must still read the unblurred value of a
      // position already passed.
      line[static_cast<size_t>(i)] = sum * inv;
      const int out = i - r;
      const int in = i + r + 1;
      if (out >= 0) sum -= at(out);
      if (in < n) sum += at(in);
    }
    for (int i = 0; i < n; ++i) at(i) = line[static_cast<size_t>(i)];
  }
}

struct Key {
  int radius;  // in device pixels x 4
  int blur;
  QRgb color;
  int dpr;  // x 100
  bool operator==(const Key&) const = default;
};
size_t qHash(const Key& k, size_t seed = 0) {
  return qHashMulti(seed, k.radius, k.blur, k.color, k.dpr);
}

QHash<Key, QPixmap>& cache() {
  static QHash<Key, QPixmap> c;
  return c;
}

// The nine-slice source: a blurred rounded square of side 2 x corner + 1 plus the blur margin.
QPixmap source(qreal radius, qreal blur, const QColor& color, qreal dpr, int& marginPx, int& cornerPx) {
  const int m = static_cast<int>(std::ceil(blur * dpr));
  const int c = static_cast<int>(std::ceil(radius * dpr));
  // Set before the lookup, since the caller needs both sizes on a cache hit too.
  marginPx = m;
  cornerPx = c;
  const Key key{static_cast<int>(std::lround(radius * dpr * 4)),
                static_cast<int>(std::lround(blur * dpr * 4)), color.rgba(),
                static_cast<int>(std::lround(dpr * 100))};
  auto& cc = cache();
  if (auto it = cc.constFind(key); it != cc.constEnd()) return *it;

  // A radius of 7.5 and a blur of 3 at ratio 1 give c = 8, m = 3 and side = 23; pixel 11 is the
  // middle one that gets stretched.
  const int side = 2 * (m + c) + 1;
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(m, m, 2 * c + 1, 2 * c + 1), radius * dpr, radius * dpr);
    // Only the alpha of this fill is used; the shadow colour is put in after the blur.
    p.fillPath(path, Qt::black);
  }
  // A CSS blur of B is a Gaussian with sigma B/2; three box passes approximate it.
  const qreal sigma = blur * dpr / 2.0;
  // A box of width 2r + 1 has variance ((2r + 1)^2 - 1) / 12, so three of them add up to sigma^2
  // when r = sqrt(4 sigma^2 + 1) / 2 - 0.5. A blur of 3 at ratio 1 has sigma 1.5, which gives 1.08
  // and so r = 1.
  const int r = static_cast<int>(std::lround(std::sqrt(4.0 * sigma * sigma + 1.0) / 2.0 - 0.5));
  std::vector<float> a(static_cast<size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < side; ++x) a[static_cast<size_t>(y) * side + x] = static_cast<float>(qAlpha(row[x]));
  }
  for (int pass = 0; pass < 3; ++pass) {
    boxBlurAlpha(a, side, side, r, false);
    boxBlurAlpha(a, side, side, r, true);
  }
  const QColor col = color;
  for (int y = 0; y < side; ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < side; ++x) {
      const float cov = a[static_cast<size_t>(y) * side + x] / 255.0f;
      const int alpha = std::clamp(static_cast<int>(std::lround(cov * col.alpha())), 0, 255);
      row[x] = qPremultiply(qRgba(col.red(), col.green(), col.blue(), alpha));
    }
  }
  QPixmap pm = QPixmap::fromImage(img);
  // Dropping the whole cache bounds it at 257 pixmaps; later paints render again what they need.
  if (cc.size() > 256) cc.clear();
  cc.insert(key, pm);
  return pm;
}

}  // namespace

qreal ShadowReach(const ShadowSpec& s) {
  // The larger offset is applied to the four sides alike, so the result can exceed the true reach
  // on some: dy 1 with blur 3 gives 4 everywhere.
  return std::max<qreal>(0, s.blur + s.spread) + std::max(std::abs(s.dx), std::abs(s.dy));
}

void PaintShadow(QPainter& p, const QRectF& rect, qreal radius, const ShadowSpec& s) {
  if (s.color.alpha() == 0) return;
  const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
  const QRectF shape = rect.adjusted(-s.spread, -s.spread, s.spread, s.spread).translated(s.dx, s.dy);
  const qreal r = std::max<qreal>(0, radius + s.spread);
  if (shape.width() <= 0 || shape.height() <= 0) return;
  int m = 0, c = 0;
  const QPixmap pm = source(r, s.blur, s.color, dpr, m, c);
  const qreal mL = m / dpr, cL = c / dpr;  // logical sizes
  const QRectF outer = shape.adjusted(-mL, -mL, mL, mL);
  const qreal k = mL + cL;  // logical corner slice
  const int kp = m + c;     // device corner slice
  const int side = pm.width();
  const qreal midW = std::max<qreal>(0, outer.width() - 2 * k);
  const qreal midH = std::max<qreal>(0, outer.height() - 2 * k);
  // Corners, edges (stretched from the one-pixel middle strip) and the middle.
  const qreal xs[3] = {outer.left(), outer.left() + k, outer.right() - k};
  const qreal ys[3] = {outer.top(), outer.top() + k, outer.bottom() - k};
  const qreal ws[3] = {k, midW, k};
  const qreal hs[3] = {k, midH, k};
  // Slice starts and widths serve both axes because the source is square: for side 23 the slices
  // are 11, 1 and 11 pixels.
  const int sx[3] = {0, kp, kp + 1};
  const int sw[3] = {kp, 1, side - kp - 1};
  for (int yi = 0; yi < 3; ++yi) {
    for (int xi = 0; xi < 3; ++xi) {
      if (ws[xi] <= 0 || hs[yi] <= 0) continue;
      p.drawPixmap(QRectF(xs[xi], ys[yi], ws[xi], hs[yi]), pm, QRectF(sx[xi], sx[yi], sw[xi], sw[yi]));
    }
  }
}

int ShadowCacheSize() {
  return cache().size();
}

}  // namespace quornale::desktop

#include <QEvent>

namespace quornale::desktop {

ParentShadow::ParentShadow(QWidget* owner, qreal radius, std::function<ShadowSpec()> spec)
    : QObject(owner), owner_(owner), radius_(radius), spec_(std::move(spec)) {
  owner_->installEventFilter(this);
  attach();
}

void ParentShadow::attach() {
  // Moves the filter from the old parent to the new one. parent_ is a QPointer, so a destroyed
  // parent reads as null here.
  if (parent_) parent_->removeEventFilter(this);
  parent_ = owner_->parentWidget();
  if (parent_) parent_->installEventFilter(this);
}

bool ParentShadow::eventFilter(QObject* o, QEvent* e) {
  if (o == owner_) {
    switch (e->type()) {
      case QEvent::ParentChange:
        attach();
        break;
      case QEvent::Move:
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
        if (parent_) {
          const qreal reach = ShadowReach(spec_()) + 2;
          parent_->update(QRectF(owner_->geometry()).adjusted(-reach, -reach, reach, reach).toAlignedRect());
        }
        break;
      default:
        break;
    }
    return false;
  }
  // Runs before the parent's own paintEvent and after its background fill.
  if (o == parent_ && e->type() == QEvent::Paint && owner_->isVisible()) {
    // This painter must end before the parent opens its own, which it does at the end of this
    // block; returning false then lets the parent paint over the shadow.
    QPainter p(parent_);
    p.setRenderHint(QPainter::Antialiasing);
    PaintShadow(p, QRectF(owner_->geometry()), radius_, spec_());
  }
  return false;
}

}  // namespace quornale::desktop
