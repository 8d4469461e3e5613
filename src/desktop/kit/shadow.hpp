#pragma once
// Soft shadows as cached nine-slice pixmaps (a blurred rounded rectangle rendered once per radius,
// blur, colour and pixel ratio), cheap enough to paint under hundreds of rows, unlike a graphics
// effect that re-renders the widget on every paint.
#include <QColor>
#include <QRectF>

class QPainter;

namespace quornale::desktop {

struct ShadowSpec {
  qreal dx = 0;
  qreal dy = 0;
  qreal blur = 0;
  qreal spread = 0;
  QColor color;
};

// Paints the shadow of a rounded rectangle `rect` with corner `radius`.
void PaintShadow(QPainter& p, const QRectF& rect, qreal radius, const ShadowSpec& s);
// How far a shadow reaches outside its rectangle on each side (for margins).
qreal ShadowReach(const ShadowSpec& s);

int ShadowCacheSize();

}  // namespace quornale::desktop

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace quornale::desktop {

// Paints the shadow of `owner` onto its parent, under the parent's content, and keeps the
// parent's covered area repainted when the owner moves, resizes, shows or hides. Shadows so take
// no layout space. Owned by `owner`.
class ParentShadow : public QObject {
 public:
  ParentShadow(QWidget* owner, qreal radius, std::function<ShadowSpec()> spec);
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void attach();
  QWidget* owner_;
  qreal radius_;
  std::function<ShadowSpec()> spec_;
  QPointer<QWidget> parent_;
};

}  // namespace quornale::desktop
