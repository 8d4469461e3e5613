// Screenshots (not assertions) of the shell and of the kit gallery in light, dark, Arabic and
// Japanese, written as PNG files under the build's tests/desktop/screenshots folder.
#include <QApplication>
#include <QDir>
#include <QTest>

#include "desktop/kit/radar.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "desktop_fixture.hpp"
#include "kit_gallery.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;

// Renders the main window and the kit gallery once per data row and saves three pictures for each,
// such as shell-dark.png, shell-dark-dialog.png and kit-dark.png. The checks cover only that the
// app starts, that the chosen language is on screen and that the files can be written.
// initTestCase has to run first, since it makes the output folder and stops the radar's clock.
class ScreensTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void shots_data();
  void shots();
};

void ScreensTest::initTestCase() {
  QVERIFY(locales::Init());
  QVERIFY(QDir().mkpath(QStringLiteral(QUORNALE_SCREENSHOT_DIR)));
  SetRadarClock([] { return int64_t{1'700'000'000'400}; });  // a still pulse
}

void ScreensTest::shots_data() {
  QTest::addColumn<QString>("tag");
  QTest::addColumn<bool>("dark");
  QTest::newRow("light") << "" << false;
  QTest::newRow("dark") << "" << true;
  QTest::newRow("ar") << "ar" << false;
  QTest::newRow("ja") << "ja" << false;
}

void ScreensTest::shots() {
  QFETCH(QString, tag);
  QFETCH(bool, dark);
  const QString name = QString::fromLatin1(QTest::currentDataTag());
  const QString dir = QStringLiteral(QUORNALE_SCREENSHOT_DIR);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.Runtime().Theme().SetSource(dark ? ThemeSource::Dark : ThemeSource::Light);
  locales::SetChosenLocale(tag.toStdString());
  QVERIFY(fx.Redraw());
  const std::string lang = fx.App().displayLocale();
  // The root widget's name carries the language, as in root-ja, so this fails if the window was
  // still built for another one.
  QVERIFY(fx.Find<QWidget>(QStringLiteral("root-") + QString::fromStdString(lang)));

  QVERIFY(fx.Window()->grab().save(dir + "/shell-" + name + ".png"));
  // With a toast and a dialog over it.
  fx.App().pushToast(QString::fromStdString(locales::Format(lang, "toastScanning")));
  fx.App().infoModalOpen = true;
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Window()->grab().save(dir + "/shell-" + name + "-dialog.png"));
  fx.App().infoModalOpen = false;

  QWidget top;
  top.setLayoutDirection(locales::IsRightToLeft(lang) ? Qt::RightToLeft : Qt::LeftToRight);
  auto* gallery = BuildKitGallery(lang, &top);
  top.resize(1480, 900);
  // The gallery sits in a plain widget without a layout, so it has to be given its size by hand.
  gallery->resize(top.size());
  top.show();
  // Waits until the window system has shown the window, so that the grab has a laid-out widget to
  // paint.
  QVERIFY(QTest::qWaitForWindowExposed(&top));
  QVERIFY(top.grab().save(dir + "/kit-" + name + ".png"));
  locales::SetChosenLocale("");
}

QTEST_MAIN(ScreensTest)
#include "screens_test.moc"
