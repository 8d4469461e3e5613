#include "desktop/app/launch.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>
#include <utility>
#include <vector>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/flags.hpp"
#include "desktop/app/quit_signals.hpp"
#include "desktop/app/runtime.hpp"
#include "desktop/app/single_instance.hpp"
#include "desktop/app/startup_notification.hpp"
#include "desktop/shell/main_window.hpp"
#include "engine/platform.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

constexpr const char* kAppId = "app.quornale.didizevuvavez";

// QUORNALE_DESKTOP_FIRST_FRAME=report|exit|close (benchmarks, smoke tests): report the first
// painted frame on stderr; "exit" then quits through the normal path, "close" closes the window.
void watchFirstFrame(DesktopRuntime& rt, const QElapsedTimer& since) {
  const QByteArray mode = qgetenv("QUORNALE_DESKTOP_FIRST_FRAME");
  if (mode.isEmpty()) return;
  MainWindow* w = rt.App().win();
  if (!w) return;
  QObject::connect(w, &MainWindow::firstFramePainted, &rt, [&rt, &since, mode] {
    MainWindow* win = rt.App().win();
    std::fprintf(stderr, "quornale: first frame after %lld ms (visible=%d tab=%s size=%dx%d)\n",
                 static_cast<long long>(since.elapsed()), win && win->isVisible() ? 1 : 0,
                 qPrintable(rt.App().activeTab), win ? win->width() : 0, win ? win->height() : 0);
    std::fflush(stderr);
    if (mode == "exit") QTimer::singleShot(0, &rt, [&rt] { rt.RequestQuit(); });
    // "close": a close request, as the window's close button gives (benchmarks of the idle app).
    if (mode == "close")
      QTimer::singleShot(0, &rt, [&rt] {
        if (MainWindow* w = rt.App().win()) w->close();
      });
  });
}

// QUORNALE_DESKTOP_TRACE=1 (tests of the real program): one line on stderr whenever the window,
// the tab or the length of the send queue changed at a window update.
void traceState(DesktopRuntime& rt) {
  if (qgetenv("QUORNALE_DESKTOP_TRACE").isEmpty()) return;
  auto last = std::make_shared<QByteArray>();
  QObject::connect(&rt.App(), &DesktopApp::updated, &rt, [&rt, last] {
    DesktopApp& app = rt.App();
    MainWindow* w = app.win();
    size_t drafts = 0;
    {
      std::lock_guard lk(app.mu);
      drafts = app.send.drafts.size();
    }
    const QByteArray line = QStringLiteral("quornale: state window=%1 tab=%2 drafts=%3")
                                .arg(!w               ? QStringLiteral("none")
                                     : w->isVisible() ? QStringLiteral("shown")
                                                      : QStringLiteral("hidden"))
                                .arg(app.activeTab)
                                .arg(drafts)
                                .toUtf8();
    if (line == *last) return;
    *last = line;
    std::fprintf(stderr, "%s\n", line.constData());
    std::fflush(stderr);
  });
}

// Qt's messages from before the folder is claimed ("XDG_RUNTIME_DIR not set", ...) are held back:
// a launch that hands over must end without a word; one that runs the app prints them after all.
std::vector<std::pair<QtMsgType, QString>>* g_heldMessages = nullptr;
QtMessageHandler g_previousHandler = nullptr;

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // A fatal message ends the process right after the handler ("could not connect to display"):
  // say it now.
  if (type == QtFatalMsg || !g_heldMessages) {
    if (g_previousHandler)
      g_previousHandler(type, context, text);
    else
      std::fprintf(stderr, "%s\n", qPrintable(text));
    return;
  }
  g_heldMessages->emplace_back(type, text);
}

void holdQtMessages(std::vector<std::pair<QtMsgType, QString>>& held) {
  g_heldMessages = &held;
  g_previousHandler = qInstallMessageHandler(holdMessage);
}

void releaseQtMessages(bool print) {
  qInstallMessageHandler(g_previousHandler);
  if (print && g_heldMessages)
    for (const auto& [type, text] : *g_heldMessages) qt_message_output(type, QMessageLogContext(), text);
  g_heldMessages = nullptr;
}

}  // namespace

int RunDesktop(int& argc, char** argv) {
  QElapsedTimer since;
  since.start();
  // Before Qt starts: its X11 platform takes DESKTOP_STARTUP_ID out of the environment.
  const QString activationToken = ActivationTokenFromEnvironment();
  const QString x11StartupId = qEnvironmentVariable("DESKTOP_STARTUP_ID");
  std::vector<std::pair<QtMsgType, QString>> held;
  holdQtMessages(held);
  QApplication qapp(argc, argv);  // takes Qt's own options (-platform ...) first
  QApplication::setApplicationName(QStringLiteral("Quornale"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quornale"));
  QApplication::setDesktopFileName(QLatin1String(kAppId));
  QApplication::setQuitOnLastWindowClosed(false);
  // One look on every desktop; our palettes paint over it.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  const QStringList args = QApplication::arguments().mid(1);
  const StartFlags flags = ParseStartFlags(args);

  // One Quornale per configuration folder: the folder's owner lock decides, and a launch that
  // finds the app running hands its arguments over and ends without a word.
  auto configDir = engine::platformAppConfigDir();
  if (!configDir) {
    releaseQtMessages(true);
    std::fprintf(stderr, "%s\n", EngineStartFailure(configDir.error()).c_str());
    return 1;
  }
  const HandOver launch = HandOverFromLaunch(args, QDir::currentPath(), activationToken);
  Claim claim = ClaimFolder(*configDir, launch);
  releaseQtMessages(claim.kind != Claim::Kind::HandedOver);
  switch (claim.kind) {
    case Claim::Kind::HandedOver:
      // This launch shows no window: end the launcher's busy feedback now rather than at its
      // timeout.
      if (QGuiApplication::platformName() == QLatin1String("xcb")) EndX11StartupFeedback(x11StartupId);
      return 0;
    case Claim::Kind::Refused:
      std::fprintf(stderr, "%s\n", claim.message.c_str());
      return kExitFolderInUse;
    case Claim::Kind::Failed:
      std::fprintf(stderr, "%s\n", claim.message.c_str());
      return 1;
    case Claim::Kind::Owned:
      break;
  }

  if (auto st = locales::Init(); !st) {
    std::fprintf(stderr, "failed to load the locale catalogue: %s\n", st.error().Text().c_str());
    return 1;
  }

  RuntimeOptions options;
  options.engine.configDir = *configDir;
  options.engine.folderLock = std::move(claim.lock);
  options.launchPaths = LaunchPaths(args, QDir::currentPath());
  auto rt = DesktopRuntime::Start(std::move(options));
  if (!rt) {
    std::fprintf(stderr, "%s\n", EngineStartFailure(rt.error()).c_str());
    return 1;
  }
  DesktopRuntime& runtime = **rt;
  InstallQuitSignals(&runtime, [&runtime] { runtime.RequestQuit(); });
  runtime.Ready(flags.startHidden);
  watchFirstFrame(runtime, since);
  traceState(runtime);

  const int code = QApplication::exec();
  runtime.Shutdown();
  return code;
}

}  // namespace quornale::desktop
