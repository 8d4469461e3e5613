// Screenshots (not assertions on pixels) of the Send tab in light, dark, Arabic and Japanese: the
// empty picker, the queue, the device list, the outbound stage preparing, running, failed and
// completed, the three dialogs and the file picker, written as PNG files under
// tests/desktop/screenshots.
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QScrollBar>
#include <QTest>
#include <filesystem>

#include "desktop/send/send_workflow.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;
using quornale::testing::WriteFile;

// Walks one app through the states of the Send tab for each data row and saves a picture after
// each. The queue is filled through the real workflow calls, but the stage looks are made by
// writing the send state directly, so no transfer runs and the numbers in the pictures stay the
// same from run to run. The steps build on each other: the stage takes its rows from the drafts
// queued earlier, and a dialog is closed before the next opens.
class SendScreensTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void shots_data();
  void shots();
};

void SendScreensTest::initTestCase() {
  QVERIFY(locales::Init());
  QVERIFY(QDir().mkpath(QStringLiteral(QUORNALE_SCREENSHOT_DIR)));
}

void SendScreensTest::shots_data() {
  QTest::addColumn<QString>("tag");
  QTest::addColumn<bool>("dark");
  QTest::newRow("light") << "" << false;
  QTest::newRow("dark") << "" << true;
  QTest::newRow("ar") << "ar" << false;
  QTest::newRow("ja") << "ja" << false;
}

void SendScreensTest::shots() {
  QFETCH(QString, tag);
  QFETCH(bool, dark);
  const QString name = QString::fromLatin1(QTest::currentDataTag());
  const QString dir = QStringLiteral(QUORNALE_SCREENSHOT_DIR);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.Runtime().Theme().SetSource(dark ? ThemeSource::Dark : ThemeSource::Light);
  locales::SetChosenLocale(tag.toStdString());
  fx.App().setActiveTab(QStringLiteral("send"));
  // Finishes the queued work before redrawing, so that the picture includes its results. QVERIFY
  // returns only from this lambda, so after a failed shot the later ones are still taken and the
  // test is marked as failed.
  auto shot = [&](const char* what) {
    fx.Runtime().Worker().Drain();
    QVERIFY(fx.Redraw());
    // Laying out one widget can post requests for others inside or around it, so a single pass
    // might leave nested layouts half settled.
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(fx.Window()->grab().save(dir + "/send-" + QLatin1String(what) + "-" + name + ".png"));
  };
  shot("empty");

  TempDir files;
  WriteFile(fs::path(files.path()) / "Quarterly report.pdf", std::string(2'400'000, 'q'));
  WriteFile(fs::path(files.path()) / "holiday-photo.jpg", std::string(830'000, 'q'));
  // The two photos sit in a folder that is queued as one item.
  WriteFile(fs::path(files.path()) / "album" / "1.jpg", std::string(1'200'000, 'q'));
  WriteFile(fs::path(files.path()) / "album" / "2.jpg", std::string(900'000, 'q'));
  AddLocalPaths(fx.App(), {files.path() + "/Quarterly report.pdf", files.path() + "/holiday-photo.jpg",
                           files.path() + "/album"});
  (void)AddTextDraft(fx.App(),
                     QStringLiteral("Meeting moved to 3 pm.\nThe slides are at https://example.org/slides "
                                    "— bring the printed handouts"));
  fx.AddNearbyPeers(3);
  // Trusting only the first of the three devices puts both looks, trusted and not trusted, in one
  // picture.
  const auto peers = fx.Engine().NearbyPeers();
  (void)fx.Engine().TrustPeer(peers[0].CertSHA256, peers[0].Name, peers[0].Platform);
  shot("queue");
  // Scrolls to the end so that the device list is in view below the queue.
  if (auto* scroll = fx.Window()->findChild<QAbstractScrollArea*>(QStringLiteral("scroll-send")))
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
  shot("devices");

  // The dialogs over the queue.
  fx.App().textModalOpen = true;
  fx.App().textDraftInput = QStringLiteral("A note for the other device");
  shot("dialog-text");
  fx.App().textModalOpen = false;
  fx.App().sendCodeOpen = true;
  fx.App().sendCodeInput = QStringLiteral("482 915");
  shot("dialog-code");
  fx.App().sendCodeOpen = false;
  fx.App().selectFirstOpen = true;
  fx.App().selectFirstTarget = QString::fromStdString(peers[1].Name);
  shot("dialog-select-first");
  fx.App().selectFirstOpen = false;

  // The stage in its four looks (the fields as the workflow leaves them).
  auto setStage = [&](const char* phase, bool sending, bool failed, int64_t accepted, int64_t sent,
                      double speed, const std::string& status) {
    // The send state is shared with the workflow, so all its fields change under one lock and a
    // redraw cannot see half of them.
    std::lock_guard lk(fx.App().mu);
    SendState& s = fx.App().send;
    // Runs on the first call only. The total is added up with +=, so filling it again would double
    // it.
    if (s.sendItems.empty()) {
      s.sendItems = s.drafts;
      for (const auto& d : s.sendItems) s.sendTotal += d.SizeBytes;
    }
    s.sendTargetPeer.name = "Studio Mac";
    s.sending = sending;
    s.sendSessionVisible = true;
    s.sendFailed = failed;
    s.sendPhase = phase;
    s.sendAccepted = accepted;
    s.sendSentBytes = sent;
    s.sendSpeedBps = speed;
    s.sendStartedAt = FromMillis(1'700'000'000'000);
    // A running send has no end time. The others end 4.2 seconds after the fixed start, so the
    // duration shown does not depend on the clock.
    s.sendCompletedAt = sending ? TimePoint{} : FromMillis(1'700'000'004'200);
    s.sendStatus = status;
  };
  const std::string tagS = fx.App().displayLocale();
  const locales::Arg peerArg[] = {{"peer", "Studio Mac"}};
  setStage("PREPARING", true, false, 0, 0, 0, locales::Format(tagS, "sendStatusPreparing", peerArg));
  shot("stage-preparing");
  // The queue holds about 5.33 MB, so 2.6 MB accepted is just under half, with 3.1 MB already sent
  // ahead of it.
  setStage("SENDING", true, false, 2'600'000, 3'100'000, 1'450'000,
           locales::Format(tagS, "sendStatusSending", peerArg));
  shot("stage-running");
  setStage("WAITING", false, true, 0, 0, 0, locales::Format(tagS, "errSendDeclined"));
  shot("stage-failed");
  int64_t total = 0;
  {
    // setStage worked out the total, so it is read back here. Passing it as both accepted and sent
    // makes the finished stage add up.
    std::lock_guard lk(fx.App().mu);
    total = fx.App().send.sendTotal;
  }
  // Four items: two files, the album folder as one, and the text.
  const locales::Arg doneArgs[] = {{"count", int64_t(4)}, {"peer", "Studio Mac"}};
  setStage("COMPLETED", false, false, total, total, 1'260'000,
           locales::Format(tagS, "sendStatusCompleted", doneArgs));
  shot("stage-completed");
  {
    std::lock_guard lk(fx.App().mu);
    fx.App().send.sendSessionVisible = false;
  }

  // The file picker (Qt's own dialog on the offscreen platform), grabbed on its own.
  QFileDialog* dlg = OpenFilePicker(fx.App(), false);
  dlg->setDirectory(QString::fromStdString(files.path()));
  // Qt's file dialog reads the folder in the background, so it gets a moment to list the files
  // before the grab.
  QTest::qWait(100);
  QVERIFY(dlg->grab().save(dir + "/send-picker-" + name + ".png"));
  static_cast<QDialog*>(dlg)->reject();
  locales::SetChosenLocale("");
}

QTEST_MAIN(SendScreensTest)
#include "send_screens_test.moc"
#include "support/files.hpp"
