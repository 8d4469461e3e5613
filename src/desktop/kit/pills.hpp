#pragma once
// Status pills (tone colours) and the square kind badge of queue and history items.
#include <QWidget>

#include "desktop/icons/icons.hpp"

namespace quornale::desktop {

class StatusPill : public QWidget {
  Q_OBJECT
 public:
  StatusPill(const QString& text, int tone, QWidget* parent = nullptr);
  void sync(const QString& text, int tone);
  const QString& text() const { return text_; }
  int tone() const { return tone_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
  int tone_;
};

// A square of `box` with radius 0.29 x box: "text" neutral, "folder" accent, anything else mint.
class KindIconBadge : public QWidget {
  Q_OBJECT
 public:
  KindIconBadge(const QString& kind, Icon icon, qreal box, qreal iconSize, QWidget* parent = nullptr);
  void sync(const QString& kind, Icon icon);
  const QString& kind() const { return kind_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString kind_;
  Icon icon_;
  qreal box_;
  qreal iconSize_;
};

}  // namespace quornale::desktop
