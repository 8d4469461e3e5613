#include "desktop/platform/reveal.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QUrl>
#include <atomic>
#include <filesystem>
#include <functional>
#include <system_error>

#include "desktop/app/desktop_app.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

std::atomic<bool> g_outsideLive{false};
std::function<bool(const QUrl&)> g_opener;  // UI thread only

const QString kFileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString kFileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
// A file manager that is started by the call (D-Bus activation) may take a while; after this the
// parent folder is opened instead.
constexpr int kShowItemsTimeoutMs = 5000;

bool platformAllowed(const DesktopApp& app) {
  return app.isLive() || g_outsideLive.load();
}

// Opens a folder with the desktop's default handler. When there is none (no xdg-open, no portal)
// the click would otherwise do nothing at all: a toast says so.
void openWithDesktop(DesktopApp& app, const QString& path) {
  const QUrl url = QUrl::fromLocalFile(path);
  if (g_opener ? g_opener(url) : QDesktopServices::openUrl(url)) return;
  app.pushToast(QStringLiteral("no application could open %1").arg(path));
}

void openParent(DesktopApp& app, const QString& path) {
  openWithDesktop(app, QFileInfo(path).absolutePath());
}

void askFileManager(DesktopApp& app, const QString& path) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    openParent(app, path);
    return;
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kFileManagerService, kFileManagerPath,
                                                     kFileManagerService, QStringLiteral("ShowItems"));
  // The item's URL and a startup id (none: the file manager decides about focus itself).
  call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kShowItemsTimeoutMs));
  QPointer<DesktopApp> ctx(&app);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [ctx, path](QDBusPendingCallWatcher* w) {
                     if (w->isError() && ctx && !ctx->closing()) openParent(*ctx, path);
                     w->deleteLater();
                   });
}

// Looks at the path on the serial worker (a slow or gone mount never stalls the window), then
// runs `present` on the UI thread when it exists, or shows the toast.
void whenPresent(DesktopApp& app, const std::string& path,
                 std::function<void(DesktopApp&, const QString&)> present) {
  if (path.empty()) return;
  const std::string tag = app.displayLocale();
  QPointer<DesktopApp> ctx(&app);
  auto look = [ctx, &app, path, tag, present = std::move(present)] {
    std::error_code ec;
    const bool exists =
        std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
    if (!exists) {
      app.pushToast(QString::fromStdString(locales::Format(tag, "toastFileMissing")));
      return;
    }
    if (!platformAllowed(app)) return;
    QMetaObject::invokeMethod(
        &app,
        [ctx, present, p = QString::fromStdString(path)] {
          if (ctx && !ctx->closing()) present(*ctx, p);
        },
        Qt::QueuedConnection);
  };
  SerialWorker* worker = app.services().worker;
  if (!worker || !worker->Post(look)) look();
}

}  // namespace

void SetFolderOpenerForTests(std::function<bool(const QUrl&)> open) {
  g_opener = std::move(open);
}

void SetRevealOutsideLiveApp(bool on) {
  g_outsideLive.store(on);
}

void ShowInFolder(DesktopApp& app, const std::string& path) {
  whenPresent(app, path, askFileManager);
}

void OpenFolder(DesktopApp& app, const std::string& path) {
  whenPresent(app, path, openWithDesktop);
}

}  // namespace quornale::desktop
