#pragma once
// Small pieces the Receive tab's parts share: the tinted list box of items, the compact toolbar
// button of the home layout and a check box whose label wraps.
#include <QAbstractButton>
#include <QBoxLayout>
#include <QCheckBox>
#include <QWidget>

#include "desktop/icons/icons.hpp"
#include "desktop/kit/text_label.hpp"

namespace quornale::desktop {

// A column on the neutral tint with a 1 wide Border outline (radius 12).
class TintBox : public QWidget {
  Q_OBJECT
 public:
  TintBox(int padV, int padH, int gap, QWidget* parent = nullptr);
  QVBoxLayout* column() const { return column_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QVBoxLayout* column_;
};

// A compact button: an icon and, optionally, a text, both in TextMuted, radius 9 (the home
// layout's code and network buttons).
class ToolChipButton : public QAbstractButton {
  Q_OBJECT
 public:
  ToolChipButton(Icon icon, qreal iconSize, int padH, QWidget* parent = nullptr);
  void setLabel(const QString& text);  // empty: icon only
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  Icon icon_;
  qreal iconSize_;
  int padH_;
  bool hovered_ = false;
};

// A check box followed by its label, which wraps; a click on the label toggles the box. The box
// carries the element id and the accessible name.
class WrappingCheck : public QWidget {
  Q_OBJECT
 public:
  explicit WrappingCheck(QWidget* parent = nullptr);
  QCheckBox* box() const { return box_; }
  void sync(const QString& label, bool checked);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  QCheckBox* box_;
  TextLabel* label_;
};

}  // namespace quornale::desktop
