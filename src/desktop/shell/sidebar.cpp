/*
 * Builds one navigation row for each entry of kTabs, reports clicks by tab id, and on each sync
 * pushes label, icon, badge count and active state from the frame into the existing rows.
 */
#include "desktop/shell/sidebar.hpp"

#include <QPainter>
#include <QVBoxLayout>

#include "desktop/app/frame.hpp"
#include "desktop/kit/sidebar_item.hpp"
#include "desktop/theme/current.hpp"

namespace quornale::desktop {

Sidebar::Sidebar(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("sidebar"));
  setFixedWidth(kSidebarWidth);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(12, 18, 12, 18);
  col->setSpacing(6);
  for (size_t i = 0; i < kTabs.size(); ++i) {
    auto* item = new SidebarItem(QLatin1String(kTabs[i]), this);
    connect(item, &QAbstractButton::clicked, this, [this, item] { emit tabClicked(item->tab()); });
    items_[i] = item;
    col->addWidget(item);
  }
  col->addStretch(1);
}

// Linear search by id; an id that no row carries gives null, so callers must check.
SidebarItem* Sidebar::item(const QString& tab) const {
  for (auto* i : items_)
    if (i->tab() == tab) return i;
  return nullptr;
}

// Rows are addressed by position here, so indexes and id strings must follow the order of kTabs;
// reordering that array alone would put labels on the wrong rows.
void Sidebar::sync(const Frame& f, const QString& activeTab) {
  const int pending = static_cast<int>(f.offers.size());
  items_[0]->sync(f.T("navReceive"), Icon::Receive, pending, activeTab == QLatin1String("receive"));
  items_[1]->sync(f.T("navSend"), f.rtl ? Icon::SendMirrored : Icon::Send, 0,
                  activeTab == QLatin1String("send"));
  items_[2]->sync(f.T("navHistory"), Icon::History, 0, activeTab == QLatin1String("history"));
  items_[3]->sync(f.T("navSettings"), Icon::Settings, 0, activeTab == QLatin1String("settings"));
}

void Sidebar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), NeutralTint(CurrentTheme()));
}

}  // namespace quornale::desktop
