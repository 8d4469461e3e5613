#include "desktop/app/launch.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/flags.hpp"
#include "desktop/app/quit_signals.hpp"
#include "desktop/app/runtime.hpp"
#include "desktop/shell/main_window.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

constexpr const char* kAppId = "app.quornale.didizevuvavez";

// QUORNALE_DESKTOP_FIRST_FRAME=exit (benchmarks, smoke tests): report the first painted frame
// on stderr, then quit through the normal path.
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
  });
}

}  // namespace

int RunDesktop(int& argc, char** argv) {
  QElapsedTimer since;
  since.start();
  QApplication qapp(argc, argv);  // takes Qt's own options (-platform ...) first
  QApplication::setApplicationName(QStringLiteral("Quornale"));
  QApplication::setApplicationDisplayName(QStringLiteral("Quornale"));
  QApplication::setDesktopFileName(QLatin1String(kAppId));
  QApplication::setQuitOnLastWindowClosed(false);
  // One look on every desktop; our palettes paint over it.
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

  const StartFlags flags = ParseStartFlags(QApplication::arguments().mid(1));

  if (auto st = locales::Init(); !st) {
    std::fprintf(stderr, "failed to load the locale catalogue: %s\n", st.error().Text().c_str());
    return 1;
  }

  auto rt = DesktopRuntime::Start(RuntimeOptions{});
  if (!rt) {
    std::fprintf(stderr, "%s\n", EngineStartFailure(rt.error()).c_str());
    return 1;
  }
  DesktopRuntime& runtime = **rt;
  InstallQuitSignals(&runtime, [&runtime] { runtime.RequestQuit(); });
  runtime.Ready(flags.startHidden);
  watchFirstFrame(runtime, since);

  const int code = QApplication::exec();
  runtime.Shutdown();
  return code;
}

}  // namespace quornale::desktop
