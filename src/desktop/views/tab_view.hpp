#pragma once
// The content of one tab. The window creates a tab's view the first time the tab is shown and
// keeps it; only the active tab's view is brought up to date, once per window update.
#include <QString>
#include <QWidget>
#include <functional>

#include "desktop/app/frame.hpp"

class QVBoxLayout;

namespace quornale::desktop {

class DesktopApp;

class TabView : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // Brings the view up to date from the app's state (UI thread; write only what changed).
  virtual void sync(const Frame& frame) = 0;
};

// A tab whose content scrolls: a scroll area ("scroll-<tab>", padding 28 above and below and 32
// at the sides) around a full-width column ("view-<tab>", gap 18) that does not shrink.
class ScrollColumnView : public TabView {
  Q_OBJECT
 public:
  ScrollColumnView(const QString& tab, QWidget* parent);
  QVBoxLayout* column() const { return column_; }
  QWidget* columnWidget() const { return columnWidget_; }
  void sync(const Frame&) override {}

 private:
  QWidget* columnWidget_;
  QVBoxLayout* column_;
};

using TabViewFactory = std::function<TabView*(DesktopApp& app, QWidget* parent)>;

// The view of each tab id ("receive", "send", "history", "settings").
TabView* CreateTabView(const QString& tab, DesktopApp& app, QWidget* parent);

}  // namespace quornale::desktop
