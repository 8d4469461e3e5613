// The app's place on the desktop, in process on a real loopback engine: the start flags against a
// tray or none, close requests (hide into the tray, destroy, re-create on the same state), the quit
// sequence (a refused close cancels it), a later launch handed over through the folder's socket,
// launch arguments, the launch message's checks, and the tray controller's labels, badge and menu
// against real offers from a second engine.
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <fstream>
#include <future>
#include <thread>

#include "desktop/app/flags.hpp"
#include "desktop/app/single_instance.hpp"
#include "desktop/tray/tray_controller.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop_fixture.hpp"
#include "engine/owner.hpp"
#include "locales/locales.hpp"
#include "support/files.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;

namespace {

// A tray of the test's own: counts its refreshes and keeps the menu's actions.
struct FakeTray : Tray {
  explicit FakeTray(TrayActions a) : actions(std::move(a)) {}
  void syncState() override { ++syncs; }
  TrayActions actions;
  int syncs = 0;
};

struct TrayProbe {
  FakeTray* tray = nullptr;
  TrayFactory factory() {
    return [this](const std::shared_ptr<engine::Engine>&, TrayActions a) {
      auto t = std::make_unique<FakeTray>(std::move(a));
      tray = t.get();
      return t;
    };
  }
};

size_t drafts(DesktopApp& app) {
  std::lock_guard lk(app.mu);
  return app.send.drafts.size();
}

using quornale::testing::WriteFile;

// A window that will not close.
class StubbornWindow : public QWidget {
 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

QString T(const std::string& tag, const char* key) {
  return MenuText(QString::fromStdString(locales::Format(tag, key)));
}

}  // namespace

class IntegrationTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void launchArguments_data();
  void launchArguments();
  void launchMessageChecks();
  void startFlagsAgainstTray_data();
  void startFlagsAgainstTray();
  void closeRequests_data();
  void closeRequests();
  void closedWindowComesBackOnTheSameState();
  void quitSequenceAndRefusedQuit();
  void laterLaunchThroughTheFolderSocket();
  void trayLabelsAndBadgeFromRealOffers();
  void trayCheckBoxAndLanguage();
  void trayUnavailableOffscreen();
};

void IntegrationTest::initTestCase() {
  QVERIFY(locales::Init());
}

void IntegrationTest::launchArguments_data() {
  QTest::addColumn<QString>("arg");
  QTest::addColumn<QString>("path");  // empty: ignored
  QTest::newRow("relative") << "a.txt"
                            << "/work/dir/a.txt";
  QTest::newRow("dot-dot") << "../b/c.txt"
                           << "/work/b/c.txt";
  QTest::newRow("absolute") << "/etc/hosts"
                            << "/etc/hosts";
  QTest::newRow("colon in a name") << "notes:draft.txt"
                                   << "/work/dir/notes:draft.txt";
  QTest::newRow("file URI") << "file:///tmp/x%20y.txt"
                            << "/tmp/x y.txt";
  QTest::newRow("file URI localhost") << "file://localhost/tmp/z"
                                      << "/tmp/z";
  QTest::newRow("file URI one slash") << "file:/tmp/one"
                                      << "/tmp/one";
  QTest::newRow("file URI other host") << "file://elsewhere/tmp/z"
                                       << "";
  QTest::newRow("https") << "https://example.org/f.txt"
                         << "";
  QTest::newRow("sftp") << "sftp://host/f.txt"
                        << "";
  QTest::newRow("smb") << "smb://server/share"
                       << "";
}

void IntegrationTest::launchArguments() {
  QFETCH(QString, arg);
  QFETCH(QString, path);
  const auto got = LaunchArgumentPath(arg, QStringLiteral("/work/dir"));
  QCOMPARE(got.value_or(QString()), path);
  // Flags are never paths; the hand-over keeps them as given and makes paths absolute.
  const HandOver h = HandOverFromLaunch({arg, QStringLiteral("--tray")}, QStringLiteral("/work/dir"), "tok");
  const QStringList expectedArgs = path.isEmpty() ? QStringList{"--tray"} : QStringList{path, "--tray"};
  const QStringList expectedPaths = path.isEmpty() ? QStringList{} : QStringList{path};
  QCOMPARE(h.args, expectedArgs);
  QCOMPARE(LaunchPaths(h.args, QStringLiteral("/elsewhere")), expectedPaths);
}

void IntegrationTest::launchMessageChecks() {
  HandOver h;
  h.args = {"/a/b.txt", "--tray", QString::fromUtf8("/ü/ñ")};
  h.cwd = "/a";
  h.activationToken = "token-1";
  auto back = DecodeHandOver(EncodeHandOver(h));
  QVERIFY(back);
  QCOMPARE(back->args, h.args);
  QCOMPARE(back->cwd, h.cwd);
  QCOMPARE(back->activationToken, h.activationToken);
  // Exactly at the bound passes, one byte over does not.
  Json body = EncodeHandOver(HandOver{{""}, "/", ""});
  const size_t base = DumpJson(body).size();
  body["args"][0] = std::string(kMaxHandOverBytes - base, 'a');
  QCOMPARE(DumpJson(body).size(), kMaxHandOverBytes);
  QVERIFY(DecodeHandOver(body));
  body["args"][0] = std::string(kMaxHandOverBytes - base + 1, 'a');
  QVERIFY(!DecodeHandOver(body));
}

void IntegrationTest::startFlagsAgainstTray_data() {
  QTest::addColumn<bool>("hidden");
  QTest::addColumn<bool>("tray");
  QTest::addColumn<bool>("file");
  QTest::addColumn<bool>("visible");
  QTest::addColumn<QString>("tab");
  QTest::newRow("plain, no tray") << false << false << false << true << "receive";
  QTest::newRow("plain, tray") << false << true << false << true << "receive";
  QTest::newRow("--tray, tray") << true << true << false << false << "receive";
  QTest::newRow("--tray, no tray") << true << false << false << true << "receive";
  QTest::newRow("--tray and a file, tray") << true << true << true << true << "send";
  QTest::newRow("plain and a file, no tray") << false << false << true << true << "send";
}

void IntegrationTest::startFlagsAgainstTray() {
  QFETCH(bool, hidden);
  QFETCH(bool, tray);
  QFETCH(bool, file);
  QFETCH(bool, visible);
  QFETCH(QString, tab);
  TempDir files;
  const std::string path = files.join("start.txt");
  WriteFile(path, "x");
  TrayProbe probe;
  FixtureOptions o;
  o.startHidden = hidden;
  if (tray) o.trayFactory = probe.factory();
  if (file) o.launchPaths = {QString::fromStdString(path)};
  DesktopFixture fx(o);
  QVERIFY(fx.Started());
  QCOMPARE(fx.Runtime().TrayIcon() != nullptr, tray);
  QVERIFY(fx.Window());
  QCOMPARE(fx.Window()->isVisible(), visible);
  QCOMPARE(fx.App().activeTab, tab);
  if (file) QTRY_COMPARE_WITH_TIMEOUT(drafts(fx.App()), size_t(1), 10000);
}

void IntegrationTest::closeRequests_data() {
  QTest::addColumn<bool>("tray");
  QTest::addColumn<bool>("closeToTray");
  QTest::addColumn<bool>("hides");
  QTest::newRow("tray, close to tray") << true << true << true;
  QTest::newRow("tray, close to tray off") << true << false << false;
  QTest::newRow("no tray, close to tray") << false << true << false;
  QTest::newRow("no tray, off") << false << false << false;
}

void IntegrationTest::closeRequests() {
  QFETCH(bool, tray);
  QFETCH(bool, closeToTray);
  QFETCH(bool, hides);
  TrayProbe probe;
  FixtureOptions o;
  if (tray) o.trayFactory = probe.factory();
  DesktopFixture fx(o);
  QVERIFY(fx.Started());
  QVERIFY(fx.Engine().SetCloseToTray(closeToTray));
  QPointer<MainWindow> w = fx.Window();
  QVERIFY(w && w->isVisible());
  QCOMPARE(w->close(), !hides);
  if (hides) {
    QVERIFY(w && !w->isVisible());
    QCOMPARE(fx.Window(), w.data());
  } else {
    QTRY_VERIFY_WITH_TIMEOUT(!w, 10000);  // destroyed
    QCOMPARE(fx.Window(), nullptr);
  }
  // Either way the app runs on and the engine still receives.
  QVERIFY(!fx.Runtime().Quitting());
  QVERIFY(fx.Engine().LANStatus().port > 0);
}

void IntegrationTest::closedWindowComesBackOnTheSameState() {
  TrayProbe probe;
  FixtureOptions o;
  o.trayFactory = probe.factory();
  DesktopFixture fx(o);
  QVERIFY(fx.Started() && probe.tray);
  QVERIFY(fx.Engine().SetCloseToTray(false));
  fx.App().setActiveTab("history");
  fx.App().infoModalOpen = true;
  QPointer<MainWindow> w = fx.Window();
  QVERIFY(w->close());
  QTRY_VERIFY_WITH_TIMEOUT(!w, 10000);
  // "Open Quornale" in the tray.
  probe.tray->actions.showWindow();
  QVERIFY(fx.Window() && fx.Window()->isVisible());
  QVERIFY(fx.Window() != w.data());
  QCOMPARE(fx.App().activeTab, QStringLiteral("history"));
  QVERIFY(fx.App().infoModalOpen);
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Find<QWidget>("view-history"));
  // The same for a hidden window: shown again, not a new one.
  QVERIFY(fx.Engine().SetCloseToTray(true));
  QPointer<MainWindow> w2 = fx.Window();
  QVERIFY(!w2->close());
  QVERIFY(!w2->isVisible());
  probe.tray->actions.showWindow();
  QCOMPARE(fx.Window(), w2.data());
  QVERIFY(w2->isVisible());
}

void IntegrationTest::quitSequenceAndRefusedQuit() {
  TrayProbe probe;
  FixtureOptions o;
  o.trayFactory = probe.factory();
  DesktopFixture fx(o);
  QVERIFY(fx.Started() && probe.tray);
  QSignalSpy cancelled(&fx.Runtime(), &DesktopRuntime::quitCancelled);
  {
    StubbornWindow stubborn;
    stubborn.show();
    QVERIFY(!fx.Runtime().RequestQuit());
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!fx.Runtime().Quitting());
    QVERIFY(fx.Runtime().TrayIcon());
    // Close-to-tray is in force again.
    fx.App().showWindow();
    QPointer<MainWindow> w = fx.Window();
    QVERIFY(w && w->isVisible());
    QVERIFY(!w->close());
    QVERIFY(w && !w->isVisible());
  }
  // With the window hidden in the tray, the tray's Quit quits without asking anything.
  QSignalSpy quit(&fx.Runtime(), &DesktopRuntime::quitRequested);
  probe.tray->actions.quit();
  QCOMPARE(quit.count(), 1);
  QVERIFY(fx.Runtime().Quitting());
  QCOMPARE(cancelled.count(), 1);
  QCOMPARE(fx.Runtime().TrayIcon(), nullptr);  // the tray goes before the loop ends
  QVERIFY(fx.Runtime().RequestQuit());         // idempotent
}

void IntegrationTest::laterLaunchThroughTheFolderSocket() {
  TrayProbe probe;
  FixtureOptions o;
  o.trayFactory = probe.factory();
  DesktopFixture fx(o);
  QVERIFY(fx.Started());
  QVERIFY(fx.Engine().SetCloseToTray(false));
  fx.App().setActiveTab("settings");
  QPointer<MainWindow> w = fx.Window();
  QVERIFY(w->close());
  QTRY_VERIFY_WITH_TIMEOUT(!w, 10000);

  TempDir files;
  WriteFile(files.join("one.txt"), "x");
  WriteFile(files.join("two.txt"), "x");
  const QString cwd = QString::fromStdString(files.join(""));
  const HandOver launch = HandOverFromLaunch({"one.txt", "two.txt", "gone.txt", "--minimized"}, cwd, "");
  // The launch blocks until the app (this thread) has answered: run it beside the event loop.
  auto claim = std::async(std::launch::async, [&] {
    ClaimOptions co;
    co.wait = std::chrono::seconds(30);
    return ClaimFolder(fx.ConfigDir(), launch, co);
  });
  QTRY_VERIFY_WITH_TIMEOUT(claim.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 30000);
  const Claim c = claim.get();
  QCOMPARE(int(c.kind), int(Claim::Kind::HandedOver));
  QVERIFY(!c.lock);
  // A fresh window on Send, the two files queued; the vanished one gives the usual toast.
  QVERIFY(fx.Window() && fx.Window()->isVisible());
  QCOMPARE(fx.App().activeTab, QStringLiteral("send"));
  QTRY_COMPARE_WITH_TIMEOUT(drafts(fx.App()), size_t(2), 10000);
  QVERIFY(fx.Redraw());
  // A launch on another folder takes that folder for itself.
  TempDir other;
  Claim own = ClaimFolder(other.path(), launch);
  QCOMPARE(int(own.kind), int(Claim::Kind::Owned));
  QVERIFY(own.lock && own.lock->Held());
}

void IntegrationTest::trayLabelsAndBadgeFromRealOffers() {
  TempDir dir;
  auto started = engine::StartEngine(LoopbackOptions(dir.path()));
  QVERIFY(started);
  auto eng = *started;
  const std::string name = "Desk & Co";
  QVERIFY(eng->SetDeviceName(name));
  int shown = 0;
  TrayActions actions;
  actions.showWindow = [&] { ++shown; };
  TrayController tray(eng, actions);
  const int port = eng->LANStatus().port;
  const QString ready = MenuText(QString::fromStdString(
      locales::Format("en", "trayStatusReady",
                      std::array<locales::Arg, 2>{{{"device", name}, {"port", std::to_string(port)}}})));
  QCOMPARE(tray.item("tray-status")->text(), ready);
  QVERIFY(tray.item("tray-status")->text().contains("Desk && Co"));
  // The port as typed, without digit grouping.
  QVERIFY(tray.item("tray-status")->text().endsWith(QStringLiteral("(#%1)").arg(port)));
  QVERIFY(!tray.item("tray-status")->isEnabled());
  QCOMPARE(tray.badgeCount(), 0);
  const QString tooltip = tray.icon()->toolTip();
  QVERIFY(tooltip.startsWith(QString::fromUtf8("Quornale \u2014 Desk & Co")));

  // The menu: eight entries in order, ids on the items.
  QStringList ids;
  for (QAction* a : tray.menu()->actions()) ids << (a->isSeparator() ? QStringLiteral("-") : a->objectName());
  QCOMPARE(ids, (QStringList{"tray-status", "-", "tray-open", "tray-send", "tray-quicksave", "tray-folder",
                             "-", "tray-quit"}));
  // A left click opens the window; other clicks do not.
  emit tray.icon()->activated(QSystemTrayIcon::Trigger);
  emit tray.icon()->activated(QSystemTrayIcon::Context);
  QCOMPARE(shown, 1);

  PeerDevice a("sender-a"), b("sender-b");
  auto ja = a.OfferText(*eng, "first");
  auto jb = b.OfferText(*eng, "second");
  QVERIFY(ja && jb);
  QTRY_COMPARE_WITH_TIMEOUT(eng->PendingOffers().size(), size_t(2), 20000);
  tray.syncState();
  QCOMPARE(tray.badgeCount(), 2);
  QCOMPARE(tray.item("tray-status")->text(),
           MenuText(QString::fromStdString(locales::Format(
               "en", "trayStatusPending", std::array<locales::Arg, 2>{{{"device", name}, {"count", 2}}}))));
  QCOMPARE(tray.icon()->toolTip(), tooltip);  // never counts offers
  // The icon carries the badge: it differs from the plain icon where the badge sits.
  const QImage plain = TrayBadgeImage(TrayBaseIcon(), 64, 0);
  const QImage two = TrayBadgeImage(TrayBaseIcon(), 64, 2);
  QVERIFY(plain != two);
  QVERIFY(two.pixelColor(58, 58).red() > 200);
  QCOMPARE(two.copy(0, 0, 20, 20), plain.copy(0, 0, 20, 20));  // the rest of the icon untouched

  for (const auto& offer : eng->PendingOffers()) eng->Reject(offer.SessionID);
  QTRY_VERIFY_WITH_TIMEOUT(eng->PendingOffers().empty(), 20000);
  tray.syncState();
  QCOMPARE(tray.badgeCount(), 0);
  QCOMPARE(tray.item("tray-status")->text(), ready);
  (void)ja->Wait();
  (void)jb->Wait();
  (void)eng->Close();

  // Without a LAN address: waiting for a network, in the status and the tooltip.
  TempDir dir2;
  auto offline = engine::StartEngine(LoopbackOptions(dir2.path(), std::nullopt));
  QVERIFY(offline);
  QVERIFY((*offline)->SetDeviceName("Lonely"));
  TrayController tray2(*offline, TrayActions{});
  QCOMPARE(tray2.item("tray-status")->text(),
           MenuText(QString::fromStdString(locales::Format(
               "en", "trayStatusWaitingWifi", std::array<locales::Arg, 1>{{{"device", "Lonely"}}}))));
  QCOMPARE(tray2.icon()->toolTip(),
           QString::fromStdString(locales::Format(
               "en", "trayStatusWaitingWifi",
               std::array<locales::Arg, 1>{{{"device", std::string("Quornale \u2014 Lonely")}}})));
  (void)(*offline)->Close();
}

void IntegrationTest::trayCheckBoxAndLanguage() {
  TrayController* tray = nullptr;
  FixtureOptions o;
  o.trayFactory = [&tray](const std::shared_ptr<engine::Engine>& eng,
                          TrayActions a) -> std::unique_ptr<Tray> {
    auto t = std::make_unique<TrayController>(eng, std::move(a));
    tray = t.get();
    return t;
  };
  DesktopFixture fx(o);
  QVERIFY(fx.Started() && tray);
  QAction* box = tray->item("tray-quicksave");
  QVERIFY(box->isCheckable());
  QCOMPARE(box->isChecked(), fx.Engine().Settings().TrustedAutoSave);
  // A click stores the new state (off the UI thread) and the box then shows the receiver's state.
  const bool before = box->isChecked();
  box->trigger();
  QTRY_COMPARE_WITH_TIMEOUT(fx.Engine().Settings().TrustedAutoSave, !before, 10000);
  QTRY_COMPARE_WITH_TIMEOUT(box->isChecked(), !before, 10000);
  // A change made elsewhere (Settings, through the same serial worker) reaches the box with the
  // engine's change event.
  auto eng = fx.Runtime().EnginePtr();
  QVERIFY(fx.Runtime().Worker().Post([eng, before] { (void)eng->SetTrustedAutoSave(before); }));
  QTRY_COMPARE_WITH_TIMEOUT(box->isChecked(), before, 10000);

  // A language change relabels every item at once.
  const char* keys[] = {"trayOpen", "traySendFiles", "settingTrustedAutoSave", "trayOpenSaveFolder",
                        "trayQuit"};
  const char* ids[] = {"tray-open", "tray-send", "tray-quicksave", "tray-folder", "tray-quit"};
  for (int i = 0; i < 5; ++i) QCOMPARE(tray->item(ids[i])->text(), T("en", keys[i]));
  const QString statusEn = tray->item("tray-status")->text();
  locales::SetChosenLocale("de");
  QTRY_COMPARE_WITH_TIMEOUT(tray->item("tray-open")->text(), T("de", "trayOpen"), 10000);
  for (int i = 0; i < 5; ++i) QCOMPARE(tray->item(ids[i])->text(), T("de", keys[i]));
  QVERIFY(tray->item("tray-status")->text() != statusEn);
  locales::SetChosenLocale("");
  QTRY_COMPARE_WITH_TIMEOUT(tray->item("tray-open")->text(), T("en", "trayOpen"), 10000);
}

void IntegrationTest::trayUnavailableOffscreen() {
  // The offscreen platform has no tray: the reason names it, and the live setup gives none.
  QVERIFY(!TrayUnavailableReason().isEmpty());
  TempDir dir;
  auto eng = engine::StartEngine(LoopbackOptions(dir.path()));
  QVERIFY(eng);
  QVERIFY(!SetupSystemTray(*eng, TrayActions{}));
  (void)(*eng)->Close();
}

QTEST_MAIN(IntegrationTest)
#include "integration_test.moc"
