// Window update times of the empty shell on a real loopback engine (offscreen): unchanged state,
// tab switches, toasts, a dialog opening and closing, and a language switch (a whole rebuild).
#include <QApplication>

#include "desktop/theme/theme_controller.hpp"
#include "locales/locales.hpp"
#include "update_harness.hpp"

using namespace quornale;
using namespace quornale::desktop;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  if (!locales::Init()) return 1;
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  desktop::testing::DesktopFixture fx;
  if (!fx.Started()) {
    std::fprintf(stderr, "%s\n", qPrintable(fx.StartError()));
    return 1;
  }
  fx.Runtime().Theme().SetSource(ThemeSource::Light);
  bench::UpdateHarness h(fx);
  std::printf("desktop update (Update + synchronous repaint of the 920x640 window), platform %s\n",
              qPrintable(QGuiApplication::platformName()));
  h.Print(h.Measure("shell idle", n));
  const char* tabs[] = {"receive", "send", "history", "settings"};
  // Neighbouring samples name different tabs, so from the second one on each update has a real
  // switch to carry out.
  h.Print(h.Measure("shell tab switch", n, [&](int i) { fx.App().activeTab = tabs[i % 4]; }));
  h.Print(h.Measure("shell toast", n, [&](int i) { fx.App().pushToast(QStringLiteral("toast %1").arg(i)); }));
  h.Print(h.Measure("shell dialog open/close", n, [&](int i) { fx.App().infoModalOpen = i % 2 == 0; }));
  // Samples with an odd index close the dialog, so an odd `n` ends with it open; without this
  // reset it would stay up during the language runs.
  fx.App().infoModalOpen = false;
  const char* langs[] = {"de", "ar", "ja", "en"};
  // A tenth of the samples, but at least 20: the default 300 gives 30, and n = 50 gives 20 instead
  // of 5.
  h.Print(h.Measure("language switch (rebuild)", std::max(20, n / 10),
                    [&](int i) { locales::SetChosenLocale(langs[i % 4]); }));
  locales::SetChosenLocale("");
  fx.Runtime().Theme().SetSource(ThemeSource::Dark);
  // Repeats the first scenario under the dark theme, so the two idle lines can be compared.
  h.Print(h.Measure("shell idle, dark", n));
  return 0;
}
