// Screenshots (not assertions on pixels) of the Receive tab in light, dark, Arabic and Japanese:
// the radar with 0, 3 and 7 devices and offline, offer sheets, two offers, received texts, the
// inbound stage running, finished and failed, and the code and network dialogs, written as PNG
// files under tests/desktop/screenshots.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <filesystem>
#include <mutex>

#include "desktop/kit/radar.hpp"
#include "desktop/receive/receive_logic.hpp"
#include "desktop/stage/transfer_stage.hpp"
#include "desktop/theme/current.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"
#include "receive_held_send.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;
using quornale::testing::WriteFile;

// Each data row (light, dark, Arabic, Japanese) starts its own window and engine and walks them
// through the states of the Receive tab, saving one picture per state. The states build on each
// other: an offer is cancelled, a summary dismissed or the address restored so that the next
// picture starts from the right layout. Engine changes arrive as events, so the pass waits for
// each to show in the engine or the app state before it takes the picture. The failed stage is the
// exception: it is drawn in a bare host widget from a view filled in by hand.
class ReceiveScreensTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void shots_data();
  void shots();
};

// Runs once before the rows, so the loaded locales, the folder and the fixed clock serve all four.
// If a check fails here, QTest runs none of the rows.
void ReceiveScreensTest::initTestCase() {
  QVERIFY(locales::Init());
  QVERIFY(QDir().mkpath(QStringLiteral(QUORNALE_SCREENSHOT_DIR)));
  SetRadarClock([] { return int64_t{1'700'000'000'400}; });  // a still pulse
}

// The row's name, not its tag column, ends up in the file names: light and dark share a tag and
// differ by theme alone, while ar and ja both use the light theme.
void ReceiveScreensTest::shots_data() {
  QTest::addColumn<QString>("tag");
  QTest::addColumn<bool>("dark");
  QTest::newRow("light") << "" << false;
  QTest::newRow("dark") << "" << true;
  QTest::newRow("ar") << "ar" << false;
  QTest::newRow("ja") << "ja" << false;
}

void ReceiveScreensTest::shots() {
  QFETCH(QString, tag);
  QFETCH(bool, dark);
  const QString name = QString::fromLatin1(QTest::currentDataTag());
  const QString dir = QStringLiteral(QUORNALE_SCREENSHOT_DIR);
  // The lookup callback holds its own references to the value and its mutex, so both stay alive
  // for as long as the callback does, whichever thread calls it.
  auto lan = std::make_shared<std::optional<std::string>>("192.168.1.24");
  auto mu = std::make_shared<std::mutex>();
  FixtureOptions opts;
  opts.lanLookup = [lan, mu]() -> std::optional<std::string> {
    std::lock_guard lk(*mu);
    return *lan;
  };
  // Changes the value that the lookup will return, nothing more: the engine takes notice when
  // CheckLANStatus() is called, so the two calls go together below.
  auto setLan = [&](std::optional<std::string> v) {
    {
      std::lock_guard lk(*mu);
      *lan = std::move(v);
    }
  };
  DesktopFixture fx(opts);
  QVERIFY(fx.Started());
  fx.Runtime().Theme().SetSource(dark ? ThemeSource::Dark : ThemeSource::Light);
  locales::SetChosenLocale(tag.toStdString());
  QVERIFY(fx.Engine().SetDeviceName("Studio Laptop"));
  QVERIFY(fx.Redraw());
  // Redraws first, so state set directly on fx.App() just before a call is in the picture. By
  // default a failed QVERIFY in here leaves the lambda alone: the row is marked failed and the
  // remaining pictures are still taken.
  auto shot = [&](const char* what) {
    QVERIFY(fx.Redraw());
    // Size changes reach the layouts as posted events: let them settle before the picture.
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // In the dark row, "radar-0" becomes receive-radar-0-dark.png, so the rows do not overwrite
    // each other's files.
    QVERIFY(fx.Window()->grab().save(dir + "/receive-" + QLatin1String(what) + "-" + name + ".png"));
  };

  shot("radar-0");
  fx.AddNearbyPeers(3);
  shot("radar-3");
  fx.AddNearbyPeers(7);
  shot("radar-7");

  // Dialogs online.
  fx.App().infoModalOpen = true;
  shot("info");
  fx.App().infoModalOpen = false;
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("show-conn-code")), Qt::LeftButton);
  shot("code");
  fx.App().codeModalOpen = false;

  // Offline, no devices around.
  fx.Engine().onMDNSPeers(std::vector<engine::DiscoveredService>{});
  setLan(std::nullopt);
  fx.Engine().CheckLANStatus();
  // The app's copy of the LAN state follows by event. A picture taken right after the call could
  // still show the online tab.
  QVERIFY(QTest::qWaitFor([&] { return !fx.App().lan.connected; }, 10000));
  shot("offline");
  fx.App().infoModalOpen = true;
  shot("info-offline");
  fx.App().infoModalOpen = false;
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("show-conn-code")), Qt::LeftButton);
  shot("code-offline");
  fx.App().codeModalOpen = false;
  // Back online before the offers, so that the remaining pictures are of a connected window.
  setLan("192.168.1.24");
  fx.Engine().CheckLANStatus();
  QVERIFY(QTest::qWaitFor([&] { return fx.App().lan.connected; }, 10000));

  // Offers: replaceable conflicts from one sender, a folder conflict and six items from another.
  PeerDevice alice("Alice’s MacBook Pro"), bob("<b>Bob</b> \u202Egnol yrev a htiw eman");
  const fs::path inbox = fx.Engine().ReceiveDir();
  // Alice's two names both exist in the inbox as plain files. Bob's folder "album" exists there
  // too, and his five PDFs of 5,000 to 25,000 bytes bring his offer to six items.
  std::vector<std::string> a, b;
  for (const char* n : {"holiday-photo.jpg", "notes.txt"}) {
    WriteFile(fs::path(alice.Dir()) / n, std::string(123456, 'a'));
    WriteFile(inbox / n, "old");
    a.push_back(fs::path(alice.Dir()) / n);
  }
  WriteFile(fs::path(bob.Dir()) / "album" / "1.jpg", std::string(2'000'000, 'b'));
  WriteFile(inbox / "album" / "old.jpg", "old");
  b.push_back(fs::path(bob.Dir()) / "album");
  for (int i = 0; i < 5; ++i) {
    const fs::path p =
        fs::path(bob.Dir()) / ("a rather long file name that goes on and on " + std::to_string(i) + ".pdf");
    WriteFile(p, std::string(5000 * (i + 1), 'c'));
    b.push_back(p);
  }
  auto ja = alice.OfferPaths(fx.Engine(), a);
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().PendingOffers().size() == 1; }, 30000));
  shot("sheet-conflicts");
  // Read while Alice's offer is the only one pending, so front() is certain to be hers.
  const std::string sidA = fx.Engine().PendingOffers().front().SessionID;
  // Choice 1 is Replace. The app keeps the choices by session ID, so these two lines have the same
  // effect on the sheet as the user's clicks.
  fx.App().conflictChoice[sidA] = 1;
  fx.App().trustSenderChoice[sidA] = true;
  shot("sheet-replace");
  auto jb = bob.OfferPaths(fx.Engine(), b);
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().PendingOffers().size() == 2; }, 30000));
  shot("two-offers");
  // With Alice's offer gone, Bob's sheet stands alone in the next picture.
  ja->Cancel();
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().PendingOffers().size() == 1; }, 30000));
  shot("sheet-folder-six");
  jb->Cancel();
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().PendingOffers().empty(); }, 30000));

  // A received text with a link, next to the radar.
  auto jt = alice.OfferText(fx.Engine(), "The slides are at https://example.org/slides — see you at 3.");
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().PendingOffers().size() == 1; }, 30000));
  shot("sheet-text");
  QVERIFY(fx.Engine().Approve(fx.Engine().PendingOffers().front().SessionID,
                              fx.Engine().PendingOffers().front().ManifestSHA256,
                              engine::ConflictDecision::KeepBoth));
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().ReceivedTexts().size() == 1; }, 30000));
  // A finished receive would otherwise take the tab with its stage, and the text cards beside the
  // radar would not be seen.
  fx.Engine().DismissReceiveSummary();
  shot("texts");

  // The inbound stage: held after its first frame, then finished.
  const fs::path out = fs::path(fx.ConfigDir()) / "outgoing";
  WriteFile(out / "quarterly report.pdf", std::string(48'000, 'r'));
  WriteFile(out / "site photos" / "1.jpg", std::string(900'000, 'p'));
  WriteFile(out / "a rather long file name for a video of the whole afternoon.mov",
            std::string(3'000'000, 'v'));
  {
    // The scope ends the held send: its destructor releases the data, cancels and waits for the
    // sender's thread before the next state is set up.
    HeldSend held(fx.Engine(), "Alice’s MacBook Pro",
                  drafts({out / "quarterly report.pdf", out / "site photos",
                          out / "a rather long file name for a video of the whole afternoon.mov"}));
    QVERIFY(QTest::qWaitFor([&] { return fx.Engine().PendingOffers().size() == 1; }, 30000));
    const auto offer = fx.Engine().PendingOffers().front();
    QVERIFY(fx.Engine().Approve(offer.SessionID, offer.ManifestSHA256, engine::ConflictDecision::KeepBoth));
    QVERIFY(QTest::qWaitFor([&] { return held.held(); }, 30000));
    // held() tells that the sender has sent a frame. The receiver confirms the bytes separately,
    // so wait for that too, or the picture could show a stage without progress.
    QVERIFY(QTest::qWaitFor(
        [&] {
          const auto a = fx.Engine().ActiveReceiveSessions();
          return a.size() == 1 && a[0].ConfirmedBytes > 0;
        },
        30000));
    shot("stage-running");
    held.release();
    QVERIFY(QTest::qWaitFor([&] { return fx.Engine().CompletedReceiveSummary().has_value(); }, 60000));
    QVERIFY(held.outcome().has_value());
  }
  shot("stage-completed");
  fx.Engine().DismissReceiveSummary();

  // A receive that ended in an error (the tab itself shows finished receives only; the History
  // tab and a future receiver may show this look).
  {
    engine::ReceiveSessionView v;
    v.SessionID = "failed";
    v.SenderName = "Alice’s MacBook Pro";
    v.State = engine::HistoryState::Failed;
    v.ErrorMessage = "checksum mismatch for quarterly report.pdf";
    v.Manifest.kind = "file";
    v.Manifest.transferId = "t1";
    v.Manifest.name = "quarterly report.pdf";
    v.Manifest.sizeBytes = 48'000;
    v.ConfirmedBytes = 20'000;
    v.TotalBytes = 48'000;
    // This host stands outside the fixture's window, so it needs the layout direction (right to
    // left in the Arabic row) and the theme's background set by hand.
    QWidget host;
    host.setLayoutDirection(QApplication::layoutDirection());
    host.setAutoFillBackground(true);
    QPalette pal = host.palette();
    pal.setColor(QPalette::Window, CurrentTheme().background);
    host.setPalette(pal);
    host.resize(640, 420);
    // Owned by the host through its parent pointer, and so deleted with it at the end of this
    // scope, while the fixture's app state still exists.
    auto* stage = new TransferStage(fx.App(), &host);
    stage->setGeometry(32, 28, 576, 380);
    const Frame f = fx.App().buildFrame();
    stage->sync(f, InboundStageModel(v, f));
    host.show();
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(host.grab().save(dir + "/receive-stage-failed-" + name + ".png"));
  }
  locales::SetChosenLocale("");
}

QTEST_MAIN(ReceiveScreensTest)
#include "receive_screens_test.moc"
#include "support/files.hpp"
