#pragma once
// A QR code on a white rounded square with a three-cell quiet zone. All dark modules are one path
// whose squares are a quarter unit larger than their cell, so neighbours overlap and no hairline
// gaps appear between them.
#include <QPainterPath>
#include <QWidget>
#include <vector>

namespace quornale::desktop {

using QRModules = std::vector<std::vector<bool>>;

// The side of one cell for an n x n matrix drawn at `side`: side / (n + 6).
qreal QRCellSide(qreal side, int n);
// The dark modules inside the square `frame` (winding fill, so overlaps stay filled).
QPainterPath QRModulesPath(const QRModules& modules, const QRectF& frame);

class QRCode : public QWidget {
  Q_OBJECT
 public:
  explicit QRCode(int side, QWidget* parent = nullptr);
  void sync(const QRModules& modules);
  const QRModules& modules() const { return modules_; }
  int side() const { return side_; }
  QSize sizeHint() const override { return {side_, side_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int side_;
  QRModules modules_;
};

}  // namespace quornale::desktop
