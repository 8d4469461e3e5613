// The tab views. Receive and History fill the content column themselves; Send and Settings live
// in a scrolling column. Until their content is built they are empty containers with the ids
// their content goes into.
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/history/history_view.hpp"
#include "desktop/receive/receive_view.hpp"
#include "desktop/settings/settings_view.hpp"
#include "desktop/views/tab_view.hpp"

namespace quornale::desktop {
namespace {

// The fallback for a tab id that CreateTabView does not know: an empty layout without margins and
// nothing to sync.
class FullView : public TabView {
 public:
  FullView(const QString& tab, QWidget* parent) : TabView(parent) {
    setObjectName(QStringLiteral("view-") + tab);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
  }
  void sync(const Frame&) override {}
};

}  // namespace

ScrollColumnView::ScrollColumnView(const QString& tab, QWidget* parent) : TabView(parent) {
  setObjectName(QStringLiteral("tab-") + tab);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("scroll-") + tab);
  scroll->setFrameShape(QFrame::NoFrame);
  // The scroll area resizes the column with its viewport. With the horizontal bar off, content
  // wider than the viewport has no bar to reach it.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  columnWidget_ = new QWidget(scroll);
  columnWidget_->setObjectName(QStringLiteral("view-") + tab);
  columnWidget_->setAutoFillBackground(false);
  column_ = new QVBoxLayout(columnWidget_);
  column_->setContentsMargins(32, 28, 32, 28);
  column_->setSpacing(18);
  // The stretch takes the spare height and keeps content at the top. New content must be inserted
  // ahead of it: a plain addWidget would land below the stretch.
  column_->addStretch(1);
  // QScrollArea requires the layout to be in place before this call; the scroll area then owns the
  // column.
  scroll->setWidget(columnWidget_);
  outer->addWidget(scroll);
}

// A non-null parent owns the view returned. Ids are matched exactly, so "Send" would get the empty
// FullView.
TabView* CreateTabView(const QString& tab, DesktopApp& app, QWidget* parent) {
  if (tab == QLatin1String("receive")) return new ReceiveView(app, parent);
  if (tab == QLatin1String("history")) return new HistoryView(app, parent);
  if (tab == QLatin1String("settings")) return new SettingsView(app, parent);
  if (tab == QLatin1String("send"))
    return new ScrollColumnView(tab, parent);
  return new FullView(tab, parent);
}

}  // namespace quornale::desktop
