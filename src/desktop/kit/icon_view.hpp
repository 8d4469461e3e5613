#pragma once
// One icon drawn at a logical size in a colour role (or a fixed colour).
#include <QWidget>
#include <optional>

#include "desktop/icons/icons.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

class IconView : public QWidget {
  Q_OBJECT
 public:
  IconView(Icon icon, qreal size, Ink ink, QWidget* parent = nullptr);
  void setIcon(Icon icon);
  void setInk(Ink ink);
  void setColor(const QColor& c);
  void setIconSize(qreal size);
  Icon icon() const { return icon_; }
  QColor color() const { return color_ ? *color_ : InkColor(ink_); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  qreal size_;
  Ink ink_;
  std::optional<QColor> color_;
};

}  // namespace quornale::desktop
