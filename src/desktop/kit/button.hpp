#pragma once
// The kit's push button, drawn by us so that it looks the same on every desktop: primary (Accent),
// secondary (Surface with a Border), plain (text only) and danger. The label is plain text.
#include <QAbstractButton>

#include "desktop/icons/icons.hpp"

namespace quornale::desktop {

class KitButton : public QAbstractButton {
  Q_OBJECT
 public:
  enum class Kind { Primary, Secondary, Plain, Danger };
  KitButton(Kind kind, const QString& text = {}, QWidget* parent = nullptr);

  void setKind(Kind kind);
  Kind kind() const { return kind_; }
  void setLabel(const QString& text);  // writes only when changed
  void setIconKind(Icon icon);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  Kind kind_;
  Icon icon_ = Icon::None;
  bool hovered_ = false;
};

}  // namespace quornale::desktop
