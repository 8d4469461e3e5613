// The window on a real engine: flags, start-up failure, shortcuts, toasts, the pending-offer
// badge from real offers, offers while hidden or closed, language rebuild and right-to-left,
// dialog dismissal, coalesced and suppressed updates, geometry persistence and quit.
#include <QAccessible>
#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <thread>

#include "desktop/app/flags.hpp"
#include "desktop/app/shell.hpp"
#include "desktop/app/ui_store.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/card.hpp"
#include "desktop/kit/icon_view.hpp"
#include "desktop/kit/sidebar_item.hpp"
#include "desktop/overlay/dialog_layer.hpp"
#include "desktop/overlay/toast.hpp"
#include "desktop/shell/sidebar.hpp"
#include "desktop/work/task_registry.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;

namespace {

// Expected wording comes from the locale tables under the same key the interface uses, so a
// reworded translation does not break a comparison.
QString T(const char* tag, const char* key) {
  return QString::fromStdString(locales::Format(tag, key));
}

// Qt delivers a window shortcut only when its window is active, and a test window may not have
// gained activation by itself, so it is activated first. The key arrives as an int because the
// test tables store it in an int column; it is cast back here.
void press(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QApplication::setActiveWindow(w->window());
  QTest::keyClick(w, static_cast<Qt::Key>(key), mods);
}

}  // namespace

// Qt Test runs the private slots in declaration order, and a slot ending in _data supplies the
// rows for the slot of the same name. Tests that need a window build their own DesktopFixture on
// the stack, so engine, app state and window end with the test. Settings that belong to the whole
// process, such as the application's layout direction, do not, and a test that changes them has to
// put them back.
class ShellTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void flags_data();
  void flags();
  void engineStartFailure();
  void windowOptions();
  void shortcuts_data();
  void shortcuts();
  void historyEscape();
  void toastReplacementAcrossThreads();
  void toastWithAction();
  void updatesCoalesceAndSkipHiddenWindows();
  void badgeFromRealOffers();
  void offerWhileHiddenOrClosed();
  void offersPendingAtStartCountAsArrived();
  void languageRebuildAndRightToLeft_data();
  void languageRebuildAndRightToLeft();
  void dialogDismissal();
  void geometryRoundTripAndDamagedFile();
  void quitCancelsRegisteredSendAndClosesEngine();
};

// Qt Test calls this before the other slots and runs none of them if it fails, so the lookups in
// T() can rely on the locale tables having been loaded.
void ShellTest::initTestCase() {
  QVERIFY(locales::Init());
}

// Near misses are listed next to the two accepted spellings to pin down exact matching: "-tray",
// "--Tray" and "--tray=1" must not hide the window, and must not turn up as paths either.
void ShellTest::flags_data() {
  QTest::addColumn<QStringList>("args");
  QTest::addColumn<bool>("hidden");
  QTest::addColumn<QStringList>("paths");
  QTest::newRow("none") << QStringList{} << false << QStringList{};
  QTest::newRow("--minimized") << QStringList{"--minimized"} << true << QStringList{};
  QTest::newRow("--tray") << QStringList{"--tray"} << true << QStringList{};
  QTest::newRow("one dash") << QStringList{"-tray"} << false << QStringList{};
  QTest::newRow("letter case") << QStringList{"--Tray"} << false << QStringList{};
  QTest::newRow("with a value") << QStringList{"--tray=1"} << false << QStringList{};
  QTest::newRow("minimised spelling") << QStringList{"--minimised"} << false << QStringList{};
  // Flags and paths may be mixed in any order. Here "--tray" hides the window, the unknown "-x" is
  // dropped, and "a.txt" and "b" remain in their original order.
  QTest::newRow("flag among paths") << QStringList{"a.txt", "--tray", "-x", "b"} << true
                                    << QStringList{"a.txt", "b"};
}

void ShellTest::flags() {
  QFETCH(QStringList, args);
  QFETCH(bool, hidden);
  QFETCH(QStringList, paths);
  const StartFlags f = ParseStartFlags(args);
  QCOMPARE(f.startHidden, hidden);
  QCOMPARE(f.paths, paths);
}

// The configuration folder is placed beneath a regular file, where no folder can be created, so
// start-up has to fail whatever the permissions of the user running the test.
void ShellTest::engineStartFailure() {
  TempDir dir;
  const std::string notAFolder = dir.join("file");
  engine::testing::WriteFile(notAFolder, "x");
  FixtureOptions o;
  o.configDir = notAFolder + "/config";
  DesktopFixture fx(o);
  QVERIFY(!fx.Started());
  QVERIFY2(fx.StartError().startsWith("failed to initialize Quornale Didiz Evuvavez engine: "),
           qPrintable(fx.StartError()));
  // The size must be strictly greater than the prefix, so a message that ends at the colon without
  // giving a reason fails.
  QVERIFY(fx.StartError().size() > int(strlen("failed to initialize Quornale Didiz Evuvavez engine: ")));
  // No window was made.
  for (QWidget* w : QApplication::topLevelWidgets()) QVERIFY(!qobject_cast<MainWindow*>(w));
}

void ShellTest::windowOptions() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  MainWindow* w = fx.Window();
  QVERIFY(w && w->isVisible());
  QCOMPARE(w->windowTitle(), QStringLiteral("Quornale"));
  // With no saved geometry the window opens at its default size, the same one the damaged-file
  // case below falls back to.
  QCOMPARE(w->size(), QSize(920, 640));
  QCOMPARE(w->minimumSize(), QSize(720, 500));
  QCOMPARE(fx.Find<QWidget>("sidebar")->width(), 196);
  QVERIFY(fx.Find<QWidget>("root-en"));
  for (const char* tab : {"receive", "send", "history", "settings"})
    QVERIFY2(fx.Find<SidebarItem>(QStringLiteral("snav-%1").arg(tab)), tab);
  QVERIFY(fx.Find<QWidget>("view-receive"));
  QCOMPARE(fx.App().activeTab, QStringLiteral("receive"));
  QCOMPARE(fx.Find<SidebarItem>("snav-receive")->accessibleName(), T("en", "navReceive"));
  // Rows read as page tabs to assistive technology, the active one selected.
  QAccessibleInterface* acc = QAccessible::queryAccessibleInterface(fx.Find<SidebarItem>("snav-receive"));
  QVERIFY(acc);
  QCOMPARE(acc->role(), QAccessible::PageTab);
  QVERIFY(acc->state().selected);
  QCOMPARE(acc->text(QAccessible::Name), T("en", "navReceive"));
  // Clicking a row selects its tab by id.
  QTest::mouseClick(fx.Find<SidebarItem>("snav-history"), Qt::LeftButton);
  // A click changes the app state; the rows and views follow in the next update, so the widget
  // checks have to wait for it.
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(fx.App().activeTab, QStringLiteral("history"));
  QVERIFY(fx.Find<SidebarItem>("snav-history")->selected());
  QVERIFY(fx.Find<QWidget>("view-history")->isVisible());
  QVERIFY(!fx.Find<SidebarItem>("snav-receive")->selected());
  // Send and Settings scroll.
  fx.App().setActiveTab("settings");
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.Find<QWidget>("scroll-settings"));
  QVERIFY(fx.Find<QWidget>("view-settings")->isVisible());
}

// Each row that switches tab starts on a different tab from the one it expects, so a shortcut that
// does nothing cannot pass. wantToast holds a message key rather than text, and an empty one skips
// the toast check.
void ShellTest::shortcuts_data() {
  QTest::addColumn<QString>("startTab");
  QTest::addColumn<int>("key");
  QTest::addColumn<QString>("wantTab");
  QTest::addColumn<bool>("wantPick");
  QTest::addColumn<QString>("wantToast");
  QTest::addColumn<bool>("wantSearch");
  QTest::newRow("Ctrl+1") << "settings" << int(Qt::Key_1) << "receive" << false << "" << false;
  QTest::newRow("Ctrl+2") << "receive" << int(Qt::Key_2) << "send" << false << "" << false;
  QTest::newRow("Ctrl+3") << "receive" << int(Qt::Key_3) << "history" << false << "" << false;
  QTest::newRow("Ctrl+4") << "receive" << int(Qt::Key_4) << "settings" << false << "" << false;
  QTest::newRow("Ctrl+comma") << "receive" << int(Qt::Key_Comma) << "settings" << false << "" << false;
  QTest::newRow("Ctrl+O") << "history" << int(Qt::Key_O) << "send" << true << "" << false;
  QTest::newRow("Ctrl+R") << "send" << int(Qt::Key_R) << "send" << false << "toastScanning" << false;
  QTest::newRow("Ctrl+F on History") << "history" << int(Qt::Key_F) << "history" << false << "" << true;
  QTest::newRow("Ctrl+F elsewhere") << "send" << int(Qt::Key_F) << "send" << false << "" << false;
}

void ShellTest::shortcuts() {
  QFETCH(QString, startTab);
  QFETCH(int, key);
  QFETCH(QString, wantTab);
  QFETCH(bool, wantPick);
  QFETCH(QString, wantToast);
  QFETCH(bool, wantSearch);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // The field is set directly, so Redraw() is needed to bring the widgets in line with it before
  // the key is pressed.
  fx.App().activeTab = startTab;
  QVERIFY(fx.Redraw());
  // A spy records only what is emitted after it is created, so it must exist before the key press.
  QSignalSpy pick(&fx.App(), &DesktopApp::pickFilesRequested);
  press(fx.Window(), key, Qt::ControlModifier);
  QVERIFY(fx.Redraw());
  QCOMPARE(fx.App().activeTab, wantTab);
  QCOMPARE(pick.count(), wantPick ? 1 : 0);
  if (wantPick) QCOMPARE(pick.at(0).at(0).toBool(), false);
  // Both Ctrl+F rows meet here: the search opens when History is the active tab and stays closed
  // on Send.
  QCOMPARE(fx.App().histSearchOpen, wantSearch);
  if (!wantToast.isEmpty()) {
    QVERIFY(fx.Window()->toast()->showing());
    QCOMPARE(fx.Window()->toast()->text(), T("en", wantToast.toLatin1().constData()));
  }
  // With a dialog open the window's shortcuts are off.
  fx.App().infoModalOpen = true;
  QVERIFY(fx.Redraw());
  QVERIFY(!fx.Window()->shortcutsEnabled());
  const QString before = fx.App().activeTab;
  // The key is chosen so that a working shortcut would show. After the Ctrl+1 row the tab is
  // Receive, so Ctrl+2 is tried, which would move to Send; the other rows end away from Receive,
  // so Ctrl+1 would move them.
  press(fx.Window(), key == Qt::Key_1 ? Qt::Key_2 : Qt::Key_1, Qt::ControlModifier);
  QCoreApplication::processEvents();
  QCOMPARE(fx.App().activeTab, before);
}

// Escape on History works in two steps: the first press closes the search and clears its query,
// the second clears the selected record together with its item. Both are set up at once to show
// that one press does not do both.
void ShellTest::historyEscape() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.App().setActiveTab("history");
  fx.App().histSearchOpen = true;
  fx.App().histSearchQuery = "report";
  fx.App().histSelectedID = "rec-1";
  fx.App().histSelectedItemID = "item-1";
  QVERIFY(fx.Redraw());
  press(fx.Window(), Qt::Key_Escape);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().histSearchOpen);
  QVERIFY(fx.App().histSearchQuery.isEmpty());
  QCOMPARE(fx.App().histSelectedID, QStringLiteral("rec-1"));  // the selection stays
  press(fx.Window(), Qt::Key_Escape);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.App().histSelectedID.isEmpty());
  QVERIFY(fx.App().histSelectedItemID.isEmpty());
  // Elsewhere Escape does nothing to History's state.
  fx.App().histSelectedID = "rec-2";
  fx.App().setActiveTab("send");
  QVERIFY(fx.WaitForUpdate());
  press(fx.Window(), Qt::Key_Escape);
  // No change is expected, so there is no update to wait for; running the pending events gives an
  // unwanted one the chance to appear.
  QCoreApplication::processEvents();
  QCOMPARE(fx.App().histSelectedID, QStringLiteral("rec-2"));
}

void ShellTest::toastReplacementAcrossThreads() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // Two toasts pushed from other threads before the update: only the second is shown.
  std::thread([&] { fx.App().pushToast("first"); }).join();
  // join() blocks the interface thread until each push is done. That fixes the order of the two
  // pushes and keeps an update from running between them, which would show "first" on its own.
  std::thread([&] { fx.App().pushToast("second"); }).join();
  QVERIFY(fx.WaitForUpdate());
  Toast* toast = fx.Window()->toast();
  QVERIFY(toast->showing());
  QCOMPARE(toast->text(), QStringLiteral("second"));
  QCOMPARE(fx.Window()->findChildren<Toast*>().size(), 1);
  QVERIFY(toast->timerActive());
  QVERIFY2(toast->remainingMs() <= kToastMs && toast->remainingMs() > 0,
           qPrintable(QString::number(toast->remainingMs())));
  QVERIFY(!toast->actionButton()->isVisible());
  // Nothing new: the next update does not bring "first" back.
  QVERIFY(fx.Redraw());
  QCOMPARE(toast->text(), QStringLiteral("second"));
  // While the window is hidden the toast waits; it is shown with the window.
  fx.Window()->hide();
  QVERIFY(!toast->timerActive() || toast->showing());
  fx.App().pushToast("while hidden");
  QCoreApplication::processEvents();
  // Updates are skipped while the window is hidden, so the toast widget still carries its earlier
  // text although a new request is waiting in the app.
  QCOMPARE(toast->text(), QStringLiteral("second"));
  fx.Window()->show();
  QTRY_COMPARE(toast->text(), QStringLiteral("while hidden"));
}

// The callback captures a local counter by reference, which is sound because the fixture and its
// toast are destroyed before the test returns.
void ShellTest::toastWithAction() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  int ran = 0;
  fx.App().pushToast(ToastRequest{"Moved to Trash", "Restore & undo", [&] { ++ran; }});
  QVERIFY(fx.WaitForUpdate());
  Toast* toast = fx.Window()->toast();
  QVERIFY(toast->actionButton()->isVisible());
  QCOMPARE(toast->actionButton()->text(), QStringLiteral("Restore & undo"));
  // More than kToastMs left proves that the longer duration was picked for a toast with a button,
  // since a plain toast starts at kToastMs or less.
  QVERIFY(toast->remainingMs() > kToastMs && toast->remainingMs() <= kToastWithActionMs);
  QTest::mouseClick(toast->actionButton(), Qt::LeftButton);
  // The action runs within the click itself and exactly once; the toast then closes and stops its
  // timer without waiting for an update.
  QCOMPARE(ran, 1);
  QVERIFY(!toast->showing());
  QVERIFY(!toast->timerActive());
}

void ShellTest::updatesCoalesceAndSkipHiddenWindows() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // Settles any update left over from start-up, so the count taken next is a stable baseline.
  QVERIFY(fx.Redraw());
  const quint64 before = fx.App().updateCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) fx.App().requestRedraw();
    });
  for (auto& t : threads) t.join();
  // Four threads with 50 requests each, plus these 25, make 225 requests. The interface thread
  // does not return to its event loop until all have been made, so they must merge into exactly
  // one update.
  for (int i = 0; i < 25; ++i) fx.App().requestRedraw();
  QTRY_VERIFY(fx.App().updateCount() > before);
  // The first update has already been seen; these extra turns of the event loop would let a second
  // one run and push the count past before + 1.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QCOMPARE(fx.App().updateCount(), before + 1);

  // Hidden: no widget work at all, then one update when shown.
  fx.Window()->hide();
  const quint64 hidden = fx.App().updateCount();
  for (int i = 0; i < 10; ++i) fx.App().requestRedraw();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // Ten requests made while hidden add nothing to the count. They are remembered as one pending
  // update, which showing the window then runs, giving hidden + 1.
  QCOMPARE(fx.App().updateCount(), hidden);
  fx.Window()->show();
  QTRY_COMPARE(fx.App().updateCount(), hidden + 1);
}

void ShellTest::badgeFromRealOffers() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  auto* badge = fx.Find<CountBadge>("snav-receive-badge");
  QVERIFY(badge);
  // isHidden() asks whether the badge itself was hidden, whereas isVisible() would also be false
  // if a parent were hidden.
  QVERIFY(badge->isHidden());
  PeerDevice alice("alice"), bob("bob");
  auto j1 = alice.OfferText(fx.Engine(), "hello from alice");
  auto j2 = bob.OfferText(fx.Engine(), "hello from bob");
  QVERIFY(j1 && j2);
  // The offers travel between separate engines and arrive in their own time, hence polling with a
  // generous limit. The badge counts pending offers: two show "2", cancelling one gives "1", and
  // with none left the badge is hidden rather than showing "0".
  QTRY_VERIFY_WITH_TIMEOUT(!badge->isHidden() && badge->text() == "2", 20000);
  j1->Cancel();
  QTRY_VERIFY_WITH_TIMEOUT(badge->text() == "1", 20000);
  j2->Cancel();
  QTRY_VERIFY_WITH_TIMEOUT(badge->isHidden(), 20000);
}

void ShellTest::offerWhileHiddenOrClosed() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice peer("peer");
  // Starting from Settings makes the switch to Receive visible when the offer brings the window
  // back.
  fx.App().setActiveTab("settings");
  QVERIFY(fx.WaitForUpdate());
  fx.Window()->hide();
  auto j1 = peer.OfferText(fx.Engine(), "one");
  QVERIFY(j1);
  QTRY_VERIFY_WITH_TIMEOUT(fx.Window()->isVisible(), 20000);
  QCOMPARE(fx.App().activeTab, QStringLiteral("receive"));
  QTRY_COMPARE(fx.Find<CountBadge>("snav-receive-badge")->text(), QStringLiteral("1"));

  // Closed: the window is destroyed; the next offer creates a new one on the same state.
  fx.App().setActiveTab("history");
  // QPointer becomes null when its object is destroyed, so it can tell a window that was deleted
  // from one that was merely hidden. Deletion may come after close() returns, hence the polling
  // below.
  QPointer<MainWindow> old = fx.Window();
  old->close();
  QTRY_VERIFY(old.isNull());
  QVERIFY(!fx.App().win());
  auto j2 = peer.OfferText(fx.Engine(), "two");
  QVERIFY(j2);
  // Window() is null until the offer has caused a new window to be made, so it is tested before it
  // is used.
  QTRY_VERIFY_WITH_TIMEOUT(fx.Window() && fx.Window()->isVisible(), 20000);
  QCOMPARE(fx.App().activeTab, QStringLiteral("receive"));
  // The first offer has not been cancelled, so the new window must count both; this shows that the
  // state outlived the old window.
  QTRY_COMPARE(fx.Find<CountBadge>("snav-receive-badge")->text(), QStringLiteral("2"));
  j1->Cancel();
  j2->Cancel();
}

// peer and job are declared before the fixture because the start hook captures them by reference;
// locals are destroyed in reverse order, so they outlast it.
void ShellTest::offersPendingAtStartCountAsArrived() {
  PeerDevice peer("early");
  std::shared_ptr<engine::SendJob> job;
  FixtureOptions o;
  o.showWindow = false;  // nothing runs the event loop until the test does
  o.afterEngineStart = [&](engine::Engine& eng) {
    // The offer arrives before the app object exists: no subscriber hears it.
    job = peer.OfferText(eng, "early text");
    (void)QTest::qWaitFor([&] { return !eng.PendingOffers().empty(); }, 20000);
  };
  DesktopFixture fx(o);
  QVERIFY(fx.Started());
  QVERIFY(job);
  const auto pending = fx.Engine().PendingOffers();
  QCOMPARE(pending.size(), size_t(1));
  // The spy is attached before the event loop runs again, so the announcement of the waiting offer
  // cannot slip past it.
  QSignalSpy announced(&fx.App(), &DesktopApp::incomingOffer);
  fx.App().activeTab = "settings";
  if (fx.Window()) fx.Window()->hide();
  // Handled like an offer that has just arrived: announced, window forward on Receive.
  QTRY_COMPARE_WITH_TIMEOUT(announced.count(), 1, 20000);
  QCOMPARE(announced.at(0).at(0).value<engine::PendingOffer>().SessionID, pending[0].SessionID);
  QVERIFY(fx.Window() && fx.Window()->isVisible());
  QCOMPARE(fx.App().activeTab, QStringLiteral("receive"));
  QTRY_COMPARE(fx.Find<CountBadge>("snav-receive-badge")->text(), QStringLiteral("1"));
  job->Cancel();
}

// The tag does double duty: it is the language to choose and the ending of the root widget's
// object name, as in "root-ar".
void ShellTest::languageRebuildAndRightToLeft_data() {
  QTest::addColumn<QString>("tag");
  QTest::addColumn<bool>("rtl");
  QTest::newRow("de") << "de" << false;
  QTest::newRow("ja") << "ja" << false;
  QTest::newRow("ar") << "ar" << true;
  QTest::newRow("fa") << "fa" << true;
  QTest::newRow("he") << "he" << true;
  QTest::newRow("ur") << "ur" << true;
}

void ShellTest::languageRebuildAndRightToLeft() {
  QFETCH(QString, tag);
  QFETCH(bool, rtl);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // Guarded pointers to the old root and to one row inside it show that the tree is really
  // replaced and not just relabelled.
  QPointer<QWidget> oldRoot = fx.Find<QWidget>("root-en");
  QVERIFY(oldRoot);
  QPointer<SidebarItem> oldItem = fx.Find<SidebarItem>("snav-send");
  locales::SetChosenLocale(tag.toStdString());
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.Find<QWidget>("root-" + tag));
  QTRY_VERIFY(oldRoot.isNull());  // a whole new tree
  QVERIFY(oldItem.isNull());
  QCOMPARE(QApplication::layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
  // The window is checked as well as the application, since a widget can hold a layout direction
  // of its own.
  QCOMPARE(fx.Window()->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
  auto* send = fx.Find<SidebarItem>("snav-send");
  QCOMPARE(send->accessibleName(), T(tag.toLatin1().constData(), "navSend"));
  // The plane points the way the text runs.
  auto* icon = send->findChild<IconView*>();
  QVERIFY(icon);
  QCOMPARE(icon->icon(), rtl ? Icon::SendMirrored : Icon::Send);
  // The sidebar sits on the reading side.
  const QPoint sidebarAt = fx.Find<QWidget>("sidebar")->mapTo(fx.Window(), QPoint(0, 0));
  // Left to right puts the sidebar at x 0, so both sides are true; right to left moves it away
  // from the left edge, so both are false.
  QCOMPARE(sidebarAt.x() == 0, !rtl);
  // The layout direction belongs to the application and not to the fixture, so it would carry over
  // to the next row, which expects to start with "root-en".
  locales::SetChosenLocale("");
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.Find<QWidget>("root-en"));
  QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
}

// Dialogs follow flags in the app state: setting a flag and redrawing opens one, and dismissing it
// clears the flag at once while the layer catches up in the next update. That is why flags are
// checked directly and the layer only after a wait.
void ShellTest::dialogDismissal() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  DialogLayer* layer = fx.Window()->dialogs();
  QVERIFY(layer->isHidden());
  fx.App().infoModalOpen = true;
  QVERIFY(fx.Redraw());
  QVERIFY(layer->isVisible());
  QCOMPARE(layer->topId(), QStringLiteral("modal-network-info"));
  QVERIFY(fx.Find<QWidget>("modal-network-info"));
  QVERIFY(fx.Find<QWidget>("btn-close-info"));
  // isAncestorOf() does not count a widget as its own ancestor, so focus resting on the layer
  // itself needs the second test.
  QVERIFY(layer->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == layer);
  // Focus cannot leave the dialog.
  fx.Find<QWidget>("snav-send")->setFocus();
  QTRY_VERIFY(layer->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == layer);
  // Escape clears the flag.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QVERIFY(!fx.App().infoModalOpen);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(layer->isHidden());
  QVERIFY(fx.Window()->shortcutsEnabled());

  // Two open: the later one is on top; the backdrop dismisses only that one.
  fx.App().infoModalOpen = true;
  // Both flags are set before a single redraw, so the stacking must come from the layer's handling
  // of the two dialogs and not from separate updates.
  fx.App().settingInfoOpen = true;
  fx.App().settingInfoTitle = "About encryption";
  QVERIFY(fx.Redraw());
  QCOMPARE(layer->topId(), QStringLiteral("modal-setting-info"));
  // A click inside the panel keeps it open.
  QTest::mouseClick(layer->panel(), Qt::LeftButton, {}, QPoint(5, 5));
  QVERIFY(fx.App().settingInfoOpen);
  // This point is in the layer's coordinates, near its corner and outside the panel, while the
  // click before it was in the panel's own coordinates.
  QTest::mouseClick(layer, Qt::LeftButton, {}, QPoint(3, 3));
  QVERIFY(!fx.App().settingInfoOpen);
  QVERIFY(fx.App().infoModalOpen);
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(layer->topId(), QStringLiteral("modal-network-info"));
  // The panel's own button closes it too.
  QTest::mouseClick(fx.Find<QWidget>("btn-close-info"), Qt::LeftButton);
  QVERIFY(!fx.App().infoModalOpen);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(layer->isHidden());
}

// Each block destroys its fixture before the next one starts on the same folder, so the size can
// only be carried over by the saved file. The sizes 1010x705, 800x600 and the default 920x640 all
// differ, which tells apart a save on close, a save at quit and a fallback.
void ShellTest::geometryRoundTripAndDamagedFile() {
  TempDir dir;
  {
    FixtureOptions o;
    o.configDir = dir.path();
    DesktopFixture fx(o);
    QVERIFY(fx.Started());
    fx.Window()->resize(1010, 705);
    fx.Window()->move(40, 30);
    fx.Window()->close();  // saved on close
  }
  {
    FixtureOptions o;
    o.configDir = dir.path();
    DesktopFixture fx(o);
    QVERIFY(fx.Started());
    QCOMPARE(fx.Window()->size(), QSize(1010, 705));
    fx.Window()->resize(800, 600);
  }  // saved at quit
  {
    FixtureOptions o;
    o.configDir = dir.path();
    DesktopFixture fx(o);
    QCOMPARE(fx.Window()->size(), QSize(800, 600));
  }
  // A damaged file: defaults, no failure.
  for (const QByteArray& junk :
       {QByteArray("\x00\xff\xfe garbage [[[main\ngeometry=@ByteArray(\x01\x02\x03)\n", 45),
        QByteArray("[main]\ngeometry=not a geometry\n[locale]\nchosen=@Variant(\\0\\0\\0\\x7f)\n")}) {
    QFile f(QString::fromStdString(dir.join("desktop-ui.ini")));
    // Truncating matters because the file already holds the geometry saved by the previous
    // fixture. The first sample starts with a zero byte, so its length is given explicitly;
    // otherwise the array would end up empty.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(junk);
    // Closing flushes the bytes to disk, which must happen before the next fixture reads the file.
    f.close();
    FixtureOptions o;
    o.configDir = dir.path();
    DesktopFixture fx(o);
    QVERIFY(fx.Started());
    QCOMPARE(fx.Window()->size(), QSize(920, 640));
  }
}

// Covers the order of quitting: registered sends are cancelled and finish, the engine closes, and
// from then on the app ignores updates and refuses new tasks.
void ShellTest::quitCancelsRegisteredSendAndClosesEngine() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice peer("receiver");
  // A real send from the app that waits for the other side's answer.
  auto item = engine::PrepareTextDraftItem("waiting for approval");
  QVERIFY(item);
  auto job = fx.Engine().StartSend(
      engine::SendTarget::Endpoint("127.0.0.1", peer.Engine().LANStatus().port, peer.Engine().Fingerprint()),
      {*item});
  QVERIFY(job);
  // Waiting until the receiver holds the offer ensures that the send is under way, so quitting has
  // something real to cancel.
  QTRY_VERIFY_WITH_TIMEOUT(!peer.Engine().PendingOffers().empty(), 20000);
  // Registration is what makes the runtime track the send; the running count goes to 1 here and
  // must be back at 0 after shutdown.
  QVERIFY(fx.App().registerSendJob(*job));
  QCOMPARE(fx.Runtime().Tasks().Running(), size_t(1));

  QSignalSpy quit(&fx.Runtime(), &DesktopRuntime::quitRequested);
  press(fx.Window(), Qt::Key_Q, Qt::ControlModifier);  // Ctrl+Q, the quit path
  // No event loop runs between the key press and these checks, so quitting must have begun within
  // the key handling itself.
  QCOMPARE(quit.count(), 1);
  QVERIFY(fx.Runtime().Quitting());
  fx.Shutdown();
  // The send was cancelled and had ended before the engine closed.
  const auto snap = (*job)->Snapshot();
  QVERIFY(engine::IsFinal(snap.phase));
  QCOMPARE(int(snap.phase), int(engine::SendJobPhase::Cancelled));
  QCOMPARE(fx.Runtime().Tasks().Running(), size_t(0));
  // The receiver was told: its offer went away.
  QTRY_VERIFY_WITH_TIMEOUT(peer.Engine().PendingOffers().empty(), 20000);
  // Nothing reaches the interface any more, and no new task starts.
  const quint64 updates = fx.App().updateCount();
  fx.App().requestRedraw();
  fx.App().pushToast("late");
  QCoreApplication::processEvents();
  QCOMPARE(fx.App().updateCount(), updates);
  // Once quitting has begun, registration returns false, so no task can be added that nobody would
  // wait for.
  QVERIFY(!fx.App().registerSendJob(*job));
}

// Supplies main() with a QApplication, which widgets require. The include below is needed because
// a Q_OBJECT class defined in a .cpp file has its generated code compiled as part of that same
// file.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"
