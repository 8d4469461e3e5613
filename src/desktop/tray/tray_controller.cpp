/*
 * Shows the app in the system tray as an icon with a context menu and a badge that counts pending
 * offers. syncState pulls settings, LAN status and offers from the engine and rewrites the labels,
 * tooltip and badge. Menu clicks go out through the callbacks in TrayActions or, for quick save
 * and the folder, become work that uses the engine. Setup first checks that a tray is available
 * and returns null otherwise.
 */
#include "desktop/tray/tray_controller.hpp"

#include <QAction>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <QUrl>
#include <cstdio>

#include "engine/engine.hpp"
#include "locales/locales.hpp"

// Stands outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void initTrayResources() {
  Q_INIT_RESOURCE(tray);
}

namespace quornale::desktop {
namespace {

constexpr int kIconSize = 64;  // hosts scale down; large enough for a legible badge
constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";

QString label(std::string_view tag, std::string_view key) {
  return QString::fromStdString(locales::Format(tag, key));
}

// An empty current locale falls back to the source locale, so the label lookups get a usable tag.
std::string displayTag() {
  std::string tag = locales::CurrentLocale();
  return tag.empty() ? std::string(locales::kSourceLocale) : tag;
}

}  // namespace

QString TrayStatusLabel(std::string_view tag, const std::string& device, const engine::LANStatusInfo& lan,
                        size_t pendingOffers) {
  // Order sets the priority: waiting offers hide the connection state, so two offers on a
  // disconnected device still give the pending text.
  if (pendingOffers > 0) {
    const locales::Arg args[] = {{"device", device}, {"count", static_cast<int64_t>(pendingOffers)}};
    return QString::fromStdString(locales::Format(tag, "trayStatusPending", args));
  }
  if (lan.connected) {
    // A port is a number to type, not a quantity: no digit grouping ("#53319", never "#53,319").
    const std::string port = std::to_string(lan.port);
    const locales::Arg args[] = {{"device", device}, {"port", port}};
    return QString::fromStdString(locales::Format(tag, "trayStatusReady", args));
  }
  const locales::Arg args[] = {{"device", device}};
  return QString::fromStdString(locales::Format(tag, "trayStatusWaitingWifi", args));
}

QString TrayTooltipLabel(std::string_view tag, const std::string& device, const engine::LANStatusInfo& lan) {
  const std::string named = "Quornale \u2014 " + device;
  return TrayStatusLabel(tag, named, lan, 0);
}

QString MenuText(const QString& label) {
  QString s = label;
  // Qt reads a single ampersand in a menu text as a shortcut marker. A device named "R&D" becomes
  // "R&&D" here and is shown as "R&D".
  return s.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QIcon TrayBaseIcon() {
  // The bundled icon is loaded once and serves as the fallback when the icon theme lacks the
  // symbolic name. The theme itself is asked on each call.
  static const QIcon own = [] {
    initTrayResources();
    return QIcon(QStringLiteral(":/tray/app.svg"));
  }();
  return QIcon::fromTheme(QLatin1String(kTraySymbolicIconName), own);
}

QImage TrayBadgeImage(const QIcon& base, int size, int count) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it must be cleared before the icon is painted over
  // it.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  base.paint(&p, QRect(0, 0, size, size));
  if (count <= 0) return img;
  const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
  QFont f = p.font();
  f.setBold(true);
  // The sizes use integer division: at 64 pixels the text is 29 high, the pill 34 and the side
  // padding 10 in total. The floor of 8 keeps the digits from vanishing in small images.
  f.setPixelSize(std::max(8, size * 11 / 24));
  p.setFont(f);
  const QFontMetrics fm(f);
  const int h = size * 13 / 24;
  // The width is never below the height, so a narrow number gets a circle. At size 64, text 40
  // wide gives a pill of 50, anchored at the bottom right.
  const int w = std::max(h, fm.horizontalAdvance(text) + size / 6);
  const QRectF pill(size - w, size - h, w, h);
  QPainterPath path;
  path.addRoundedRect(pill, h / 2.0, h / 2.0);
  p.fillPath(path, QColor(0xE5, 0x3E, 0x3E));
  p.setPen(QPen(QColor(255, 255, 255), std::max(1.0, size / 32.0)));
  p.drawPath(path);
  p.setPen(Qt::white);
  p.drawText(pill, Qt::AlignCenter, text);
  return img;
}

TrayController::TrayController(std::shared_ptr<engine::Engine> engine, TrayActions actions)
    : engine_(std::move(engine)), actions_(std::move(actions)), menu_(std::make_unique<QMenu>()) {
  menu_->setObjectName(QStringLiteral("tray-menu"));
  auto add = [this](const char* id) {
    QAction* a = menu_->addAction(QString());
    a->setObjectName(QLatin1String(id));
    return a;
  };
  status_ = add("tray-status");
  // This entry only displays the status, so it cannot be clicked.
  status_->setEnabled(false);
  menu_->addSeparator();
  open_ = add("tray-open");
  send_ = add("tray-send");
  quickSave_ = add("tray-quicksave");
  quickSave_->setCheckable(true);
  folder_ = add("tray-folder");
  menu_->addSeparator();
  quit_ = add("tray-quit");

  connect(open_, &QAction::triggered, this, [this] {
    if (actions_.showWindow) actions_.showWindow();
  });
  connect(send_, &QAction::triggered, this, [this] {
    if (actions_.sendFiles) actions_.sendFiles();
  });
  // Uses triggered, which setChecked does not emit, so the refresh in syncState cannot start
  // another save.
  connect(quickSave_, &QAction::triggered, this, &TrayController::onQuickSave);
  connect(folder_, &QAction::triggered, this, &TrayController::onFolder);
  // The queued call carries its own copy of the callback and is dropped if this controller is
  // destroyed before the event loop delivers it.
  connect(quit_, &QAction::triggered, this, [this] {
    // Through the event queue: the menu finishes closing before the quit sequence runs.
    if (actions_.quit)
      QMetaObject::invokeMethod(
          this, [q = actions_.quit] { q(); }, Qt::QueuedConnection);
  });

  base_ = TrayBaseIcon();
  icon_ = new QSystemTrayIcon(this);
  icon_->setObjectName(QStringLiteral("quornale-tray"));
  icon_->setContextMenu(menu_.get());
  // Only a plain click opens the window; other activation reasons, such as a middle click, are
  // ignored here.
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger && actions_.showWindow) actions_.showWindow();
  });
  // Runs before show so that the item appears with its labels and tooltip in place. The icon must
  // exist by then, because syncState returns at once without it.
  syncState();
  icon_->show();

  // A status notifier host that restarts (a panel crash, a shell reload) forgets our item: when
  // the watcher's name gets a new owner, register again.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    hostWatcher_ = new QDBusServiceWatcher(QLatin1String(kWatcherService), bus,
                                           QDBusServiceWatcher::WatchForRegistration, this);
    connect(hostWatcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] {
      if (!icon_) return;
      std::fprintf(stderr, "system tray host came back: registering the tray icon again\n");
      // Calling show on a visible icon does nothing, so hide has to come first to force a new
      // registration.
      icon_->hide();
      icon_->show();
    });
  }
}

TrayController::~TrayController() {
  if (icon_) icon_->hide();
}

// Looks an entry up by the object name given in the constructor and returns null when none
// matches. The menu keeps ownership.
QAction* TrayController::item(const QString& id) const {
  for (QAction* a : menu_->actions())
    if (a->objectName() == id) return a;
  return nullptr;
}

void TrayController::syncState() {
  if (!icon_) return;
  const std::string tag = displayTag();
  const engine::Settings s = engine_->Settings();
  const engine::LANStatusInfo lan = engine_->LANStatus();
  const size_t pending = engine_->PendingOffers().size();

  status_->setText(MenuText(TrayStatusLabel(tag, s.DeviceName, lan, pending)));
  open_->setText(MenuText(label(tag, "trayOpen")));
  send_->setText(MenuText(label(tag, "traySendFiles")));
  quickSave_->setText(MenuText(label(tag, "settingTrustedAutoSave")));
  folder_->setText(MenuText(label(tag, "trayOpenSaveFolder")));
  quit_->setText(MenuText(label(tag, "trayQuit")));
  {
    // Blocks the action's signals while the engine's value is copied in, so listeners do not take
    // the refresh for a user's change.
    const QSignalBlocker block(quickSave_);
    quickSave_->setChecked(s.TrustedAutoSave);
  }
  const QString tip = TrayTooltipLabel(tag, s.DeviceName, lan);
  // Skips the call when the text is unchanged, which spares the host a needless update.
  if (icon_->toolTip() != tip) icon_->setToolTip(tip);
  const int count = static_cast<int>(pending);
  // The badge is redrawn only when the number of offers changes, since each drawing renders the
  // icon into a new image.
  if (count != badge_) {
    badge_ = count;
    // The plain icon keeps its theme name, so a host can recolour the symbolic variant.
    icon_->setIcon(count == 0 ? base_ : QIcon(QPixmap::fromImage(TrayBadgeImage(base_, kIconSize, count))));
  }
}

void TrayController::onQuickSave(bool checked) {
  // The work holds its own shared pointer, so the engine stays alive until it has run, even on
  // another thread.
  auto eng = engine_;
  auto work = [eng, checked] { (void)eng->SetTrustedAutoSave(checked); };
  // Whether it worked or not, the box then shows the receiver's state.
  if (actions_.background) {
    actions_.background(work, [this] { syncState(); });
  } else {
    work();
    syncState();
  }
}

void TrayController::onFolder() {
  auto eng = engine_;
  auto work = [eng] {
    // fromLocalFile treats the text as a path, so a folder name with "#" or "%" is not parsed as
    // part of a URL.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(eng->ReceiveDir())));
  };
  if (actions_.background) {
    actions_.background(work, [] {});
  } else {
    work();
  }
}

QString TrayUnavailableReason() {
  // An empty result means that a tray is available; otherwise the text is meant for the log.
  if (QSystemTrayIcon::isSystemTrayAvailable()) return {};
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
    return QStringLiteral("the %1 platform has no system tray").arg(platform);
  return QStringLiteral(
      "no StatusNotifierItem host on the session bus and no XEmbed system tray (on GNOME, an "
      "AppIndicator extension provides one)");
}

std::unique_ptr<Tray> SetupSystemTray(const std::shared_ptr<engine::Engine>& engine, TrayActions actions) {
  const QString reason = TrayUnavailableReason();
  if (!reason.isEmpty()) {
    // The reason is logged once per process; later attempts return null silently, and the caller
    // goes on without a tray.
    static bool logged = false;
    if (!logged) std::fprintf(stderr, "system tray unavailable: %s\n", qPrintable(reason));
    logged = true;
    return nullptr;
  }
  return std::make_unique<TrayController>(engine, std::move(actions));
}

}  // namespace quornale::desktop
