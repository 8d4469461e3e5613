#pragma once
// The tray icon and its menu (QSystemTrayIcon: a StatusNotifierItem on current desktops, an
// XEmbed icon on older X11 ones). The menu shows the device's state, opens the window, starts
// sending files, switches auto-saving from trusted devices, opens the save folder and quits.
// Status notifier hosts show no text beside the icon, so the number of offers waiting for approval
// is drawn onto the icon as a badge. A left click opens the window; the menu is on the right
// button.
//
// Without a tray host (stock GNOME has none unless an AppIndicator extension is installed)
// SetupSystemTray logs "system tray unavailable: <reason>" once and gives no tray: the app then
// always shows its window and closing it never hides it.
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/tray/tray.hpp"
#include "engine/events.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QDBusServiceWatcher;

namespace quornale::desktop {

// The icon's name in the icon theme and the name of the packaged SVG.
inline constexpr char kTrayIconName[] = "app.quornale.didizevuvavez";
inline constexpr char kTraySymbolicIconName[] = "app.quornale.didizevuvavez-symbolic";

// The status item's text: offers waiting, else ready with the receiver's port, else waiting for a
// network. `tag` is the displayed language.
QString TrayStatusLabel(std::string_view tag, const std::string& device, const engine::LANStatusInfo& lan,
                        size_t pendingOffers);
// The tooltip: "Quornale — <device>" ready or waiting; it never counts offers.
QString TrayTooltipLabel(std::string_view tag, const std::string& device, const engine::LANStatusInfo& lan);
// A menu label as Qt shows it: "&" doubled, so a device called "A&B" shows no mnemonic.
QString MenuText(const QString& label);
// The icon at `size` pixels with `count` drawn as a badge in its lower right corner ("99+" above
// 99); the plain icon for 0.
QImage TrayBadgeImage(const QIcon& base, int size, int count);
// The app's icon: the theme's symbolic variant where the theme has one (the host recolours it),
// else the app's own drawing.
QIcon TrayBaseIcon();

class TrayController : public QObject, public Tray {
  Q_OBJECT
 public:
  TrayController(std::shared_ptr<engine::Engine> engine, TrayActions actions);
  ~TrayController() override;

  void syncState() override;

  QMenu* menu() const { return menu_.get(); }
  QSystemTrayIcon* icon() const { return icon_; }
  // The menu item with this id ("tray-status" … "tray-quit"), or nullptr.
  QAction* item(const QString& id) const;
  // The badge now on the icon (0: none), and the text the status item shows.
  int badgeCount() const { return badge_; }

 private:
  void onQuickSave(bool checked);
  void onFolder();

  std::shared_ptr<engine::Engine> engine_;
  TrayActions actions_;
  std::unique_ptr<QMenu> menu_;
  QSystemTrayIcon* icon_ = nullptr;
  QDBusServiceWatcher* hostWatcher_ = nullptr;
  QAction* status_ = nullptr;
  QAction* open_ = nullptr;
  QAction* send_ = nullptr;
  QAction* quickSave_ = nullptr;
  QAction* folder_ = nullptr;
  QAction* quit_ = nullptr;
  QIcon base_;
  int badge_ = -1;
};

// The tray of the live app, or nullptr (logged once) when this desktop has no tray.
std::unique_ptr<Tray> SetupSystemTray(const std::shared_ptr<engine::Engine>& engine, TrayActions actions);
// Why there is no tray here; empty when there is one.
QString TrayUnavailableReason();

}  // namespace quornale::desktop
