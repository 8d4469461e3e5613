// Screenshots (not assertions on pixels) of the History and Settings tabs in light, dark, Arabic
// and Japanese: the list with an expanded batch, a selected row and an error row; the trash; the
// empty states; both History dialogs; Settings with trusted devices. Written as PNG files under
// tests/desktop/screenshots.
#include <QApplication>
#include <QDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "desktop/theme/theme_controller.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"
#include "support/files.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;

namespace {

using quornale::testing::WriteFile;

// Renders the History and Settings tabs of a running fixture window and saves each state as a PNG,
// once per data row of language and theme. The helpers build history records in memory; shots()
// saves them into the fixture engine's store, sets the app's state fields to open a view or
// dialog, then grabs the window. The steps build on each other, so their order matters: the empty
// states come before the first record, and both deletions come before the trash pictures.
engine::HistoryItem item(const std::string& tid, const std::string& name, int64_t size,
                         const std::string& saved = {}, const std::string& kind = "file") {
  engine::HistoryItem i;
  i.TransferID = tid;
  i.Kind = kind;
  i.Name = name;
  i.SizeBytes = size;
  i.SavedPath = saved;
  return i;
}

engine::HistoryRecord record(const std::string& id, bool outbound, const std::string& peer,
                             std::vector<engine::HistoryItem> items, const std::string& state,
                             int64_t updated) {
  engine::HistoryRecord r;
  r.ID = id;
  r.Outbound = outbound;
  r.PeerName = peer;
  r.Items = std::move(items);
  r.State = state;
  // Sums over r.Items because items has already been moved from. The five batch items below add up
  // to 13,340,030 bytes.
  for (const auto& i : r.Items) r.TotalBytes += i.SizeBytes;
  r.ConfirmedBytes = r.TotalBytes;
  r.UpdatedAtMilli = updated;
  return r;
}

}  // namespace

class HistoryScreensTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void shots_data();
  void shots();
};

void HistoryScreensTest::initTestCase() {
  // If a check fails in initTestCase, Qt Test runs none of the test functions.
  QVERIFY(locales::Init());
  QVERIFY(QDir().mkpath(QStringLiteral(QUORNALE_SCREENSHOT_DIR)));
}

void HistoryScreensTest::shots_data() {
  QTest::addColumn<QString>("tag");
  QTest::addColumn<bool>("dark");
  QTest::newRow("light") << "en" << false;
  QTest::newRow("dark") << "en" << true;
  QTest::newRow("ar") << "ar" << false;
  QTest::newRow("ja") << "ja" << false;
}

void HistoryScreensTest::shots() {
  QFETCH(QString, tag);
  QFETCH(bool, dark);
  // The row name goes into the file name, not the language: the light and dark rows are both "en",
  // so a name built from the tag would make one overwrite the other.
  const QString name = QString::fromLatin1(QTest::currentDataTag());
  const QString dir = QStringLiteral(QUORNALE_SCREENSHOT_DIR);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.Runtime().Theme().SetSource(dark ? ThemeSource::Dark : ThemeSource::Light);
  locales::SetChosenLocale(tag.toStdString());
  auto shot = [&](const char* what) {
    QVERIFY(fx.Redraw());
    // Delivering a layout request can make further ones due, so the queue is flushed several times
    // before the second redraw and the grab.
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(fx.Redraw());
    QVERIFY(fx.Window()->grab().save(dir + "/" + QLatin1String(what) + "-" + name + ".png"));
  };

  fx.App().setActiveTab(QStringLiteral("history"));
  shot("history-empty");
  fx.App().histViewIdx = 1;
  shot("history-trash-empty");
  fx.App().histViewIdx = 0;

  auto& h = fx.Engine().History();
  const fs::path inbox = fx.Engine().ReceiveDir();
  const int64_t t0 = 1'765'000'000'000;  // December 2025
  std::vector<engine::HistoryItem> batch;
  const char* names[] = {"IMG_2041.HEIC", "IMG_2042.HEIC", "budget-2026.xlsx", "notes from the trip.md",
                         "map.pdf"};
  for (int i = 0; i < 5; ++i) {
    const fs::path p = inbox / "Trip" / names[i];
    WriteFile(p, "x");
    // Sizes run from 1,200,000 (i = 0) to 4,136,012 (i = 4) while the file on disk holds one byte:
    // the record carries its own size.
    batch.push_back(item("b" + std::to_string(i), names[i], 1'200'000 + i * 734'003, p.string()));
  }
  // The offsets from t0 fall from 5000 here to 0 for "declined", so no two records tie on time and
  // a newest-first list follows the order of saving.
  QVERIFY(h.Save(record("batch", false, "Alice’s MacBook Pro", batch, "COMPLETED", t0 + 5000)));
  WriteFile(inbox / "Quarterly report.pdf", "x");
  QVERIFY(
      h.Save(record("report", false, "Bob",
                    {item("r", "Quarterly report.pdf", 2'411'724, (inbox / "Quarterly report.pdf").string())},
                    "COMPLETED", t0 + 4000)));
  auto failed = record("failed", true, "Studio iPad", {item("f", "holiday-video.mov", 734'003'200)}, "FAILED",
                       t0 + 3000);
  failed.ErrorMessage = "connection lost: the receiver stopped answering";
  QVERIFY(h.Save(failed));
  QVERIFY(h.Save(
      record("text", true, "Carol", {item("t", "Shared text", 48, {}, "text")}, "COMPLETED", t0 + 2000)));
  QVERIFY(h.Save(
      record("cancel", false, "Dave", {item("c", "archive.zip", 52'428'800)}, "CANCELLED", t0 + 1000)));
  QVERIFY(h.Save(record("declined", true, "Eve", {item("d", "design.fig", 9'437'184)}, "REJECTED", t0)));
  fx.App().histExpanded["batch"] = true;
  fx.App().histSelectedID = QStringLiteral("report");
  shot("history-list");
  fx.App().histSearchOpen = true;
  fx.App().histSearchQuery = QStringLiteral("budget");
  // Collapsed again, so that an open batch in the search picture comes from the match on
  // budget-2026.xlsx and not from the user's choice.
  fx.App().histExpanded["batch"] = false;
  shot("history-search");
  fx.App().histSearchQuery = QStringLiteral("no such thing");
  shot("history-search-empty");
  fx.App().histSearchOpen = false;
  fx.App().histSearchQuery.clear();

  // The single-record form of the dialog: batch off and a target set. Closing it only drops the
  // flag, so "report" is still in the list for the deletion below.
  fx.App().deleteChoiceBatch = false;
  fx.App().deleteChoiceTargetID = QStringLiteral("report");
  fx.App().deleteChoiceOpen = true;
  shot("history-dialog-delete-choice");
  fx.App().deleteChoiceOpen = false;

  QVERIFY(h.DeleteOrTrash("report"));
  QVERIFY(h.DeleteOrTrash("batch"));
  fx.App().histViewIdx = 1;
  fx.App().histSelectedID.clear();
  shot("history-trash");
  fx.App().confirmEmptyTrashOpen = true;
  shot("history-dialog-empty-trash");
  fx.App().confirmEmptyTrashOpen = false;
  fx.App().histViewIdx = 0;

  // Settings with two trusted devices, and its information dialog.
  QVERIFY(fx.Engine().SetDeviceName("Studio Laptop"));
  fx.App().deviceNameInput = QStringLiteral("Studio Laptop");
  fx.App().setActiveTab(QStringLiteral("settings"));
  shot("settings-no-trusted");
  QVERIFY(fx.Engine().TrustPeer(std::string(64, 'a'), "Alice’s iPhone", "iOS"));
  // Both IDs are 64 characters long, here 16 + 48. The empty last argument gives one device
  // without a platform next to one with it.
  QVERIFY(fx.Engine().TrustPeer("0123456789abcdef" + std::string(48, 'b'), "Build server", ""));
  shot("settings");
  fx.App().settingInfoTitle =
      QString::fromStdString(locales::Format(tag.toStdString(), "settingMinimizeToTray"));
  fx.App().settingInfoBody =
      QString::fromStdString(locales::Format(tag.toStdString(), "settingMinimizeToTraySub"));
  fx.App().settingInfoOpen = true;
  shot("settings-dialog-info");
  fx.App().settingInfoOpen = false;
  locales::SetChosenLocale("en");
}

QTEST_MAIN(HistoryScreensTest)
#include "history_screens_test.moc"
