#pragma once
// A navigation row of the sidebar: icon, label and an optional count badge. Element id
// "snav-<tab>"; the badge is "snav-<tab>-badge", hidden at 0.
#include <QAbstractButton>

#include "desktop/icons/icons.hpp"

namespace quornale::desktop {

class IconView;
class TextLabel;
class CountBadge;

class SidebarItem : public QAbstractButton {
  Q_OBJECT
 public:
  SidebarItem(const QString& tab, QWidget* parent = nullptr);

  const QString& tab() const { return tab_; }
  // Brings the row up to date; writes only what changed.
  void sync(const QString& label, Icon icon, int badge, bool selected);
  bool selected() const { return selected_; }
  int badge() const { return badge_; }
  CountBadge* badgeWidget() const { return badgeW_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  void restyle();
  QString tab_;
  IconView* icon_;
  TextLabel* label_;
  CountBadge* badgeW_;
  bool selected_ = false;
  int badge_ = 0;
  bool hovered_ = false;
};

// A small Accent pill holding a count, always laid out left to right.
class CountBadge : public QWidget {
  Q_OBJECT
 public:
  explicit CountBadge(QWidget* parent = nullptr);
  void setCount(int n);
  int count() const { return count_; }
  QString text() const { return text_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int count_ = 0;
  QString text_;
};

}  // namespace quornale::desktop
