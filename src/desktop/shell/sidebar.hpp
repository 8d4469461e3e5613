#pragma once
// The navigation column: 196 wide, the four tabs, opaque neutral tint (Linux has no translucent
// window material).
#include <QWidget>
#include <array>

namespace quornale::desktop {

class SidebarItem;
struct Frame;

inline constexpr int kSidebarWidth = 196;
inline constexpr std::array<const char*, 4> kTabs = {"receive", "send", "history", "settings"};

class Sidebar : public QWidget {
  Q_OBJECT
 public:
  explicit Sidebar(QWidget* parent = nullptr);
  void sync(const Frame& frame, const QString& activeTab);
  SidebarItem* item(const QString& tab) const;

 signals:
  // The tab is named by the clicked row's id when the click happens.
  void tabClicked(const QString& tab);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::array<SidebarItem*, 4> items_{};
};

}  // namespace quornale::desktop
