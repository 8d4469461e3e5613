// The transfer stage shared by both directions: its rules as tables (item snapshots, clock
// durations, the percentage, the one-line names of texts) and the widget drawn from a model —
// preparing, running, failed, completed, inbound with saved files — in a real window.
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <limits>

#include "desktop/kit/button.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/stage/stage_logic.hpp"
#include "desktop/stage/transfer_stage.hpp"
#include "desktop/theme/palette.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;

namespace {

using Sizes = std::vector<int64_t>;
// Expected states as a string: 'w' waiting, 'a' active, 'd' done.
std::vector<StageItemRow> rowsOf(const Sizes& sizes) {
  // A row's index appears in both its id ("id0") and its name ("f0"), so tests can build widget
  // names such as "outbound-item-0-id0" from the index alone. The last field, the saved path,
  // stays empty until a test fills it in.
  std::vector<StageItemRow> rows;
  for (size_t i = 0; i < sizes.size(); ++i)
    rows.push_back({"id" + std::to_string(i), "file", "f" + std::to_string(i), sizes[i], ""});
  return rows;
}

// Turns the snapshots into one letter per row, in row order, so a whole batch compares as one
// string: a done, an active and a waiting row give "daw".
QString statesOf(const ItemSnapshots& s) {
  QString out;
  for (const auto& it : s.items)
    out += it.state == ItemTransferState::Done ? 'd' : it.state == ItemTransferState::Active ? 'a' : 'w';
  return out;
}

// The phase flags keep their defaults here. The caller sets active, preparing, dataPhase, failed
// or completed before it syncs the model.
StageModel threeFiles() {
  StageModel m;
  m.idPrefix = QStringLiteral("outbound");
  m.title = QStringLiteral("Sent to Studio");
  m.status = QStringLiteral("Sending to Studio…");
  m.rows = rowsOf({100, 100, 100});
  m.total = 300;
  return m;
}

}  // namespace

// QFETCH and addColumn need Sizes known to Qt's meta-type system. The macro specializes a Qt
// template, so it has to stand at global scope, outside the unnamed namespace above.
Q_DECLARE_METATYPE(Sizes)

class StageTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  // Qt Test pairs a slot with the slot of the same name plus "_data": the latter fills the table,
  // then the former runs once per table row. Renaming one without the other breaks the pair.
  void itemSnapshots_data();
  void itemSnapshots();
  void clockDuration_data();
  void clockDuration();
  void stageProgress_data();
  void stageProgress();
  void textLabel_data();
  void textLabel();
  void pills_data();
  void pills();
  void preparingRunningFailedCompleted();
  void inboundSavedFilesAndFolder();
  void largeBatchRowsShowTheirState();
};

void StageTest::initTestCase() {
  QVERIFY(locales::Init());
  // Later tests compare English texts such as "Connecting" and "Open Save Folder", so the language
  // is fixed here rather than taken from the environment.
  locales::SetChosenLocale("en");
}

// Confirmed bytes are one running count for the whole batch, spent on the rows in order. Each
// table row gives the expected letters, the active row's percentage, the 1-based current item and
// the number of done items.
void StageTest::itemSnapshots_data() {
  QTest::addColumn<Sizes>("sizes");
  QTest::addColumn<qint64>("confirmed");
  QTest::addColumn<bool>("completed");
  QTest::addColumn<bool>("dataPhase");
  QTest::addColumn<QString>("states");
  QTest::addColumn<int>("activePct");  // -1: none active
  QTest::addColumn<int>("current");
  QTest::addColumn<int>("done");
  QTest::newRow("no rows") << Sizes{} << qint64(0) << false << true << "" << -1 << 0 << 0;
  // The first 100 bytes finish row 0 and the remaining 50 are half of row 1. One row is done, so
  // the current item is the second.
  QTest::newRow("150 of 3x100: second at 50 %")
      << Sizes{100, 100, 100} << qint64(150) << false << true << "daw" << 50 << 2 << 1;
  QTest::newRow("before the data phase all wait")
      << Sizes{100, 100, 100} << qint64(0) << false << false << "www" << -1 << 1 << 0;
  // The completed flag outranks the byte count: with 0 bytes confirmed and no data phase, the
  // three rows are still done.
  QTest::newRow("completed: all done")
      << Sizes{100, 0, 5} << qint64(0) << true << false << "ddd" << -1 << 3 << 3;
  // An empty file has no bytes that could finish it, so these three cases pin down when it counts
  // as done: not at 0 confirmed bytes, but as soon as a byte of a later file is confirmed.
  QTest::newRow("zero-byte first, nothing confirmed: active at 0")
      << Sizes{0, 100} << qint64(0) << false << true << "aw" << 0 << 1 << 0;
  QTest::newRow("zero-byte first, before the data phase: waiting")
      << Sizes{0, 100} << qint64(0) << false << false << "ww" << -1 << 1 << 0;
  QTest::newRow("zero-byte first, one byte confirmed: done")
      << Sizes{0, 100} << qint64(1) << false << true << "da" << 1 << 2 << 1;
  // 999 of 1000 is 99.9 %, which would round to 100. The cap keeps an unfinished row from looking
  // finished.
  QTest::newRow("active item stays at 99 %")
      << Sizes{1000} << qint64(999) << false << true << "a" << 99 << 1 << 0;
  // With both rows done, done + 1 would give 3 of 2, so current is held at the number of rows.
  QTest::newRow("all bytes but not completed: every row done, current stays last")
      << Sizes{10, 10} << qint64(20) << false << true << "dd" << -1 << 2 << 2;
  // 1 of 200 is exactly 0.5 %. Rounding half to even would give 0 here; 1 is expected.
  QTest::newRow("half a percent rounds away from zero")
      << Sizes{200} << qint64(1) << false << true << "a" << 1 << 1 << 0;
}

void StageTest::itemSnapshots() {
  QFETCH(Sizes, sizes);
  QFETCH(qint64, confirmed);
  QFETCH(bool, completed);
  QFETCH(bool, dataPhase);
  QFETCH(QString, states);
  QFETCH(int, activePct);
  QFETCH(int, current);
  QFETCH(int, done);
  const ItemSnapshots s = ComputeItemSnapshots(rowsOf(sizes), confirmed, completed, dataPhase);
  QCOMPARE(statesOf(s), states);
  QCOMPARE(s.current, current);
  QCOMPARE(s.done, done);
  // Stays -1 when no row is active, which matches the table's marker for that case.
  int pct = -1;
  for (const auto& it : s.items) {
    if (it.state == ItemTransferState::Active) {
      pct = it.pct;
      // The limit applies to the fraction as well as to the rounded percentage, so something drawn
      // from the fraction cannot look full either.
      QVERIFY(it.fraction <= 0.99);
    }
    if (it.state == ItemTransferState::Done) QCOMPARE(it.pct, 100);
  }
  QCOMPARE(pct, activePct);
}

// Part seconds round up, before the split into minutes: 59.01 becomes 60 and so "01:00", not
// "00:60". The hours field appears from 3600 seconds on.
void StageTest::clockDuration_data() {
  QTest::addColumn<double>("seconds");
  QTest::addColumn<QString>("text");
  QTest::newRow("0.2 rounds up") << 0.2 << "00:01";
  QTest::newRow("59") << 59.0 << "00:59";
  QTest::newRow("59.01 rounds up to a minute") << 59.01 << "01:00";
  QTest::newRow("an hour") << 3600.0 << "01:00:00";
  // 90061 is 25 × 3600 + 60 + 1. Hours run on past 24 instead of turning into days.
  QTest::newRow("25 hours") << 90061.0 << "25:01:01";
  QTest::newRow("negative") << -5.0 << "00:00";
  // Neither NaN nor infinity can be turned into an integer with a defined result, so they have to
  // be caught before the conversion.
  QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << "00:00";
  QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "00:00";
  QTest::newRow("zero") << 0.0 << "00:00";
}

void StageTest::clockDuration() {
  QFETCH(double, seconds);
  QFETCH(QString, text);
  QCOMPARE(QString::fromStdString(FormatClockDuration(seconds)), text);
}

// The shown percentage depends on the flags as well as the bytes: an active transfer stops at 99,
// and 100 is left for one that is completed or no longer active with its bytes confirmed.
void StageTest::stageProgress_data() {
  QTest::addColumn<qint64>("confirmed");
  QTest::addColumn<qint64>("total");
  QTest::addColumn<bool>("completed");
  QTest::addColumn<bool>("active");
  QTest::addColumn<int>("shown");
  QTest::newRow("9,900 of 10,000 running") << qint64(9900) << qint64(10000) << false << true << 99;
  QTest::newRow("all confirmed but still running shows 99")
      << qint64(10000) << qint64(10000) << false << true << 99;
  // Completion decides before the division, so a batch of empty files with a total of 0 ends at
  // 100. The next case has the same total without completion and gives 0.
  QTest::newRow("completed shows 100") << qint64(0) << qint64(0) << true << false << 100;
  QTest::newRow("no total shows 0") << qint64(50) << qint64(0) << false << true << 0;
  // 20 of 10 would be 200 %. The active flag is off here, so this tests the upper limit of 100 and
  // not the cap of 99.
  QTest::newRow("more than the total clamps") << qint64(20) << qint64(10) << false << false << 100;
  QTest::newRow("half") << qint64(1) << qint64(2) << false << true << 50;
}

void StageTest::stageProgress() {
  QFETCH(qint64, confirmed);
  QFETCH(qint64, total);
  QFETCH(bool, completed);
  QFETCH(bool, active);
  QFETCH(int, shown);
  QCOMPARE(ComputeStageProgress(confirmed, total, completed, active).shownPct, shown);
}

// The limit is 48 bytes of UTF-8, not 48 characters, and the cut falls between characters. The
// ellipsis comes on top of the 48 bytes.
void StageTest::textLabel_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("label");
  QTest::newRow("short, line feeds become spaces") << "a\nb\nc"
                                                   << "a b c";
  QTest::newRow("exactly 48 bytes stays whole") << QString(48, 'x') << QString(48, 'x');
  QTest::newRow("60 ASCII characters: 48 and an ellipsis") << QString(60, 'y') << QString(48, 'y') + "…";
  // 47 ASCII bytes and then "é" (two bytes) crosses byte 48: the character goes whole.
  QTest::newRow("two-byte character across byte 48") << QString(47, 'z') + "éééé" << QString(47, 'z') + "…";
  // 16 three-byte characters fill 48 bytes exactly; the 17th is left out.
  QTest::newRow("three-byte characters end on the boundary")
      << QString(17, QChar(0x65E5)) << QString(16, QChar(0x65E5)) + "…";
  // 46 bytes plus a four-byte character make 50, so the first emoji is dropped whole and the label
  // keeps 46 bytes, two below the limit.
  QTest::newRow("four-byte character across byte 48")
      << QString(46, 'q') + QString::fromUtf8("😀😀") << QString(46, 'q') + "…";
}

void StageTest::textLabel() {
  QFETCH(QString, text);
  QFETCH(QString, label);
  const std::string out = TextItemLabel(text.toStdString());
  QCOMPARE(QString::fromStdString(out), label);
  // A cut inside a character would leave broken UTF-8, which decodes to a replacement character
  // and encodes to other bytes. Equal bytes after the round trip show that the label is well
  // formed.
  QVERIFY(QString::fromUtf8(out.data(), static_cast<int>(out.size())).toUtf8() ==
          QByteArray::fromStdString(out));
}

void StageTest::pills_data() {
  QTest::addColumn<bool>("dataPhase");
  QTest::addColumn<bool>("completed");
  QTest::addColumn<double>("speed");
  QTest::addColumn<qint64>("confirmed");
  QTest::addColumn<qint64>("total");
  QTest::addColumn<QString>("speedText");
  QTest::addColumn<int>("speedTone");
  QTest::addColumn<QString>("time");
  // Typed as qint64 because a table cell must have exactly its column's type. The qint64, double
  // and int conversions in the rows below are there for the same reason.
  constexpr qint64 MiB = 1 << 20;
  // 4 MiB in total less 1 MiB confirmed leaves 3 MiB, which takes 3 seconds at this speed.
  QTest::newRow("3 MiB left at 1 MiB/s") << true << false << double(MiB) << qint64(MiB) << 4 * MiB
                                         << "1.0 MiB/s" << int(kToneAccent) << "ETA 00:03";
  // The time left needs a speed above 1024 B/s. At exactly 1024 the pill stays empty although 4096
  // / 1024 would give 4 seconds; the next case, one byte per second faster, shows 4100 / 1025 = 4.
  QTest::newRow("1024 B/s: no time left")
      << true << false << 1024.0 << qint64(0) << qint64(4096) << "1.0 KiB/s" << int(kToneAccent) << "";
  QTest::newRow("1025 B/s: time left") << true << false << 1025.0 << qint64(0) << qint64(4100) << "1.0 KiB/s"
                                       << int(kToneAccent) << "ETA 00:04";
  QTest::newRow("no speed yet") << true << false << 0.0 << qint64(0) << qint64(100) << "" << 0 << "";
  QTest::newRow("waiting: speed not shown")
      << false << false << 5000.0 << qint64(0) << qint64(100) << "" << 0 << "";
  QTest::newRow("completed: mint speed and the duration")
      << false << true << 2048.0 << qint64(100) << qint64(100) << "2.0 KiB/s" << int(kToneMint) << "00:01";
}

void StageTest::pills() {
  QFETCH(bool, dataPhase);
  QFETCH(bool, completed);
  QFETCH(double, speed);
  QFETCH(qint64, confirmed);
  QFETCH(qint64, total);
  QFETCH(QString, speedText);
  QFETCH(int, speedTone);
  QFETCH(QString, time);
  StageModel m;
  // One row carries the whole total, so the snapshots and the model's own byte counts agree.
  m.rows = rowsOf({total});
  m.dataPhase = dataPhase;
  m.completed = completed;
  m.active = !completed;
  m.speedBps = speed;
  m.confirmed = confirmed;
  m.total = total;
  // A transfer of 200 ms still shows at least a second.
  m.startedAt = FromMillis(1'700'000'000'000);
  m.completedAt = FromMillis(1'700'000'000'200);
  // The snapshots are computed from the same flags and bytes as the model. Different values would
  // describe a state that the stage does not draw.
  const StagePills p = ComputeStagePills(m, ComputeItemSnapshots(m.rows, confirmed, completed, dataPhase));
  QCOMPARE(p.speed, speedText);
  // Without a speed text the table's tone of 0 is a filler, so it is not compared.
  if (!speedText.isEmpty()) QCOMPARE(p.speedTone, speedTone);
  QCOMPARE(p.time, time);
}

void StageTest::preparingRunningFailedCompleted() {
  DesktopFixture fx;
  QVERIFY2(fx.Started(), qPrintable(fx.StartError()));
  // Declared after the fixture, so it is destroyed first and takes its child, the stage, with it
  // while the application the stage was built on still exists.
  QWidget host;
  host.resize(700, 700);
  auto* stage = new TransferStage(fx.App(), &host);
  stage->resize(680, 680);
  host.show();
  QSignalSpy cancels(stage, &TransferStage::cancelRequested);
  QSignalSpy dones(stage, &TransferStage::doneRequested);
  const Frame f = fx.App().buildFrame();
  // Widgets are found by object name, the model's idPrefix plus a suffix. A missing name gives
  // null, so the checks that dereference the result also require the widget to exist, even when it
  // is hidden.
  auto find = [&](const char* suffix) {
    return stage->findChild<QWidget*>(QStringLiteral("outbound") + suffix);
  };

  // Preparing: no percentage, a busy bar named "Connecting", Cancel only.
  StageModel m = threeFiles();
  m.active = true;
  m.preparing = true;
  stage->sync(f, m);
  QVERIFY(find("-hero") && find("-files"));
  // isVisibleTo asks whether the widget would show if the stage did, so the answer does not depend
  // on the window system having shown the window yet.
  QVERIFY(!find("-pct")->isVisibleTo(stage));
  // This pointer is used again after the next sync, so the test also relies on the bar being
  // updated in place and not replaced between preparing and running.
  auto* bar = qobject_cast<QProgressBar*>(find("-bar"));
  // A QProgressBar whose minimum and maximum are both 0 draws the busy indicator instead of a
  // share.
  QCOMPARE(bar->maximum(), 0);
  QCOMPARE(bar->accessibleName(), QStringLiteral("Connecting"));
  QVERIFY(find("-btn-cancel")->isVisibleTo(stage));
  QVERIFY(!find("-btn-done")->isVisibleTo(stage));
  QVERIFY(!find("-btn-open-dir")->isVisibleTo(stage));
  // The size is wrapped in direction marks that are part of the label's text, so the expected text
  // has to go through LtrIsolate too.
  QCOMPARE(qobject_cast<TextLabel*>(find("-files-header"))->text(),
           QStringLiteral("3 item(s) · ") + LtrIsolate(QStringLiteral("300 B")));
  for (int i = 0; i < 3; ++i)
    QVERIFY(stage->findChild<QWidget*>(QStringLiteral("outbound-item-%1-id%1").arg(i)));

  // Running at 150 of 300 confirmed: 50 %, items "2 / 3", the second row's own bar named by it.
  m.preparing = false;
  m.dataPhase = true;
  m.confirmed = 150;
  m.speedBps = 4096;
  stage->sync(f, m);
  QVERIFY(find("-pct")->isVisibleTo(stage));
  QCOMPARE(qobject_cast<TextLabel*>(find("-pct"))->text(), QStringLiteral("50%"));
  // The bar counts in thousandths: 150 of 300 is 500 of 1000.
  QCOMPARE(bar->maximum(), 1000);
  QCOMPARE(bar->value(), 500);
  QCOMPARE(bar->accessibleName(), QStringLiteral("Transfer Progress"));
  QCOMPARE(qobject_cast<StatusPill*>(find("-pill-items"))->text(), LtrIsolate(QStringLiteral("2 / 3")));
  QCOMPARE(qobject_cast<StatusPill*>(find("-pill-bytes"))->text(),
           LtrIsolate(QStringLiteral("150 B / 300 B")));
  // 150 bytes finish the first file and leave 50 of 100 for this one, so its bar also stands at
  // 500. Its share comes from its own size, not from the batch.
  auto* row1 = stage->findChild<QWidget*>(QStringLiteral("outbound-item-1-id1"));
  auto* rowBar = row1->findChild<QProgressBar*>();
  QVERIFY(rowBar->isVisibleTo(stage));
  QCOMPARE(rowBar->accessibleName(), QStringLiteral("f1"));
  QCOMPARE(rowBar->value(), 500);
  QTest::mouseClick(find("-btn-cancel"), Qt::LeftButton);
  QCOMPARE(cancels.count(), 1);

  // Failed: the error stays as the status line, Done only.
  m.active = m.dataPhase = false;
  // The confirmed count stays at 150 from the running step, so the stage fails halfway through, as
  // a real transfer would.
  m.failed = true;
  m.status = QStringLiteral("The receiver declined the transfer.");
  stage->sync(f, m);
  QCOMPARE(qobject_cast<TextLabel*>(find("-status"))->text(), m.status);
  QCOMPARE(qobject_cast<TextLabel*>(find("-pct"))->color(), CurrentTheme().danger);
  QVERIFY(!find("-btn-cancel")->isVisibleTo(stage));
  QVERIFY(find("-btn-done")->isVisibleTo(stage));
  QTest::mouseClick(find("-btn-done"), Qt::LeftButton);
  QCOMPARE(dones.count(), 1);

  // Completed: 100 % in Success, "3 / 3", mint speed pill, the duration at least 00:01; outbound
  // rows have no reveal button.
  m.failed = false;
  m.completed = true;
  m.confirmed = 300;
  m.startedAt = FromMillis(1'700'000'000'000);
  // 100 ms after the start. The duration rounds up, so the pill reads one second and not 00:00.
  m.completedAt = FromMillis(1'700'000'000'100);
  stage->sync(f, m);
  QCOMPARE(qobject_cast<TextLabel*>(find("-pct"))->text(), QStringLiteral("100%"));
  QCOMPARE(qobject_cast<TextLabel*>(find("-pct"))->color(), CurrentTheme().success);
  QCOMPARE(qobject_cast<StatusPill*>(find("-pill-items"))->text(), LtrIsolate(QStringLiteral("3 / 3")));
  QCOMPARE(qobject_cast<StatusPill*>(find("-pill-speed"))->tone(), int(kToneMint));
  QCOMPARE(qobject_cast<StatusPill*>(find("-pill-time"))->text(), LtrIsolate(QStringLiteral("00:01")));
  // The button exists for an outbound row as well and is merely hidden; the lookup would give null
  // otherwise.
  QVERIFY(!stage->findChild<QWidget*>(QStringLiteral("outbound-reveal-0"))->isVisibleTo(stage));
  QVERIFY(!find("-btn-open-dir")->isVisibleTo(stage));
}

// Covers what differs on the receiving side: reveal buttons for saved files, the folder button,
// and the change from one session's widgets to another's in the same stage.
void StageTest::inboundSavedFilesAndFolder() {
  DesktopFixture fx;
  QVERIFY2(fx.Started(), qPrintable(fx.StartError()));
  QWidget host;
  host.resize(700, 700);
  auto* stage = new TransferStage(fx.App(), &host);
  stage->resize(680, 680);
  host.show();
  const Frame f = fx.App().buildFrame();
  StageModel m;
  m.idPrefix = QStringLiteral("inbound-s1");
  m.outbound = false;
  m.title = QStringLiteral("Received from Device");
  // The text item has no saved path, which is what separates the two rows in the reveal checks.
  // The sizes 5 and 3 add up to the total of 8 below.
  m.rows = {{"t1", "file", "a.txt", 5, "/tmp/a.txt"}, {"t2", "text", "Text", 3, ""}};
  m.total = m.confirmed = 8;
  m.completed = true;
  m.receiveDir = "/tmp";
  stage->sync(f, m);
  // A saved file has its reveal button; a row without a saved path shows "100%".
  QVERIFY(stage->findChild<QWidget*>(QStringLiteral("inbound-s1-reveal-0"))->isVisibleTo(stage));
  QVERIFY(!stage->findChild<QWidget*>(QStringLiteral("inbound-s1-reveal-1"))->isVisibleTo(stage));
  auto* open = stage->findChild<KitButton*>(QStringLiteral("inbound-s1-btn-open-dir"));
  QVERIFY(open->isVisibleTo(stage));
  QCOMPARE(open->accessibleName(), QStringLiteral("Open Save Folder"));

  // Another session's stage replaces the ids.
  m.idPrefix = QStringLiteral("inbound-s2");
  // The folder button depends on this path: the batch is still completed after this, yet the
  // button has to disappear.
  m.receiveDir.clear();
  stage->sync(f, m);
  // No event loop runs between the sync and this lookup, so the old widgets must be out of reach
  // under the stage by the time sync returns. Pointers taken before it, such as open, should not
  // be used from here on.
  QVERIFY(!stage->findChild<QWidget*>(QStringLiteral("inbound-s1-hero")));
  QVERIFY(stage->findChild<QWidget*>(QStringLiteral("inbound-s2-hero")));
  QVERIFY(!stage->findChild<QWidget*>(QStringLiteral("inbound-s2-btn-open-dir"))->isVisibleTo(stage));
}

void StageTest::largeBatchRowsShowTheirState() {
  // A batch too large for one update is made, and later finished, in slices: here exactly 50 rows
  // per update (no time allowed beyond the rows always done). Each update asks for the next until
  // the stage has settled; then every row shows what its state says, as a small batch does.
  DesktopFixture fx;
  QVERIFY2(fx.Started(), qPrintable(fx.StartError()));
  QWidget host;
  host.resize(700, 700);
  auto* stage = new TransferStage(fx.App(), &host);
  stage->resize(680, 680);
  // With no time allowance the slice size depends on the row count alone, which makes the update
  // counts below exact on a fast or slow machine.
  stage->setRowBudget(std::chrono::nanoseconds(0), 50);
  host.show();
  const Frame f = fx.App().buildFrame();
  StageModel m;
  m.idPrefix = QStringLiteral("inbound-big");
  m.outbound = false;
  // Parentheses matter: this is 200 files of 10 bytes, while braces would make a list of the two
  // sizes 200 and 10.
  m.rows = rowsOf(Sizes(200, 10));
  m.total = 2000;
  // 1000 bytes finish rows 0 to 99 and the other 5 are half of row 100, so the batch has done,
  // active and waiting rows at once.
  m.confirmed = 1005;
  m.active = m.dataPhase = true;
  m.receiveDir = "/tmp";
  auto row = [&](int i) {
    // Both %1 markers are replaced by the same argument, giving "inbound-big-item-7-id7" for row
    // 7.
    return stage->findChild<QWidget*>(QStringLiteral("inbound-big-item-%1-id%1").arg(i));
  };
  auto reveal = [&](int i) {
    return stage->findChild<QWidget*>(QStringLiteral("inbound-big-reveal-%1").arg(i));
  };
  // Dereferences the row, so call it only once that row has been made.
  auto pillOf = [&](int i) { return row(i)->findChild<StatusPill*>(); };
  // Syncs until settled; the number of updates it took.
  auto settle = [&] {
    // The limit of 100 updates turns a stage that never settles into a failed count instead of an
    // endless loop.
    int updates = 0;
    do {
      stage->sync(f, m);
      ++updates;
    } while (!stage->settled() && updates < 100);
    // Delivers the pending layout requests at once, so the positions and sizes checked afterwards
    // are final.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return updates;
  };

  stage->sync(f, m);
  QVERIFY(!stage->settled());
  QVERIFY(row(49) && row(49)->isVisible());
  QVERIFY(!row(50));
  // The first sync made rows 0 to 49; the other 150 take three more updates of 50.
  QCOMPARE(settle(), 3);
  QVERIFY(stage->settled());
  // The first row, the last done one, the active one, the first waiting one and the last of the
  // batch, so both sides of each change of state are covered.
  for (int i : {0, 99, 100, 101, 199})
    QVERIFY2(row(i) && row(i)->isVisible(), qPrintable(QString::number(i)));
  QVERIFY(pillOf(0)->isVisible());
  QCOMPARE(pillOf(0)->text(), QStringLiteral("100%"));
  QVERIFY(pillOf(100)->isVisible());
  QCOMPARE(pillOf(100)->text(), QStringLiteral("50%"));
  QVERIFY(row(100)->findChild<QProgressBar*>()->isVisible());
  // A waiting row still has its pill, hidden, as there is no share to show yet.
  QVERIFY(!pillOf(101)->isVisible());
  // The rows are stacked in order, 9 apart, the active one taller by its own bar; its pill at the
  // end of the row, clear of the name.
  for (int i = 0; i < 199; ++i)
    QVERIFY2(row(i + 1)->y() == row(i)->geometry().bottom() + 1 + 9, qPrintable(QString::number(i)));
  QVERIFY(row(100)->height() > row(101)->height());
  // QRect::right() is x + width - 1, so this means the pill ends flush with the row's edge.
  QCOMPARE(pillOf(100)->geometry().right(), row(100)->width() - 1);
  // Takes the first TextLabel in child order as the name, so a label added ahead of it in the row
  // would break the checks that follow.
  auto* name100 = row(100)->findChildren<TextLabel*>().front();
  QVERIFY(name100->geometry().right() < pillOf(100)->x());
  QVERIFY(row(100)->findChild<QProgressBar*>()->geometry().top() > name100->geometry().bottom());

  // Finished with every file saved: the first update turns 50 rows into reveal buttons, the next
  // ones the rest; no pill is left.
  m.active = m.dataPhase = false;
  m.completed = true;
  m.confirmed = m.total;
  // The saved path is what swaps a finished row's pill for its reveal button; completion alone
  // would leave "100%" there.
  for (auto& r : m.rows) r.SavedPath = "/tmp/" + r.Name;
  stage->sync(f, m);
  QVERIFY(!stage->settled());
  QVERIFY(reveal(49)->isVisible());
  // Row 50 already has its button, still hidden, because its turn comes with the next slice.
  QVERIFY(!reveal(50)->isVisible());
  // The same count as when the rows were made: 50 were finished by the sync above, and three
  // updates finish the other 150.
  QCOMPARE(settle(), 3);
  for (int i : {0, 100, 199}) {
    QVERIFY(reveal(i)->isVisible());
    QVERIFY(!pillOf(i)->isVisible());
  }
  QVERIFY(!row(100)->findChild<QProgressBar*>()->isVisible());
  QVERIFY(stage->findChild<QWidget*>(QStringLiteral("inbound-big-btn-open-dir"))->isVisible());
  // The reveal button is the compact one, smaller than the buttons under the list, at the end of
  // its row; in a right-to-left layout at the left.
  QVERIFY(reveal(0)->height() < stage->findChild<QWidget*>(QStringLiteral("inbound-big-btn-done"))->height());
  QCOMPARE(reveal(0)->geometry().right(), row(0)->width() - 1);
  // The direction passes from the host down to its children. No sync follows, so the rows have to
  // mirror themselves when it changes.
  host.setLayoutDirection(Qt::RightToLeft);
  QCOMPARE(reveal(0)->x(), 0);
  QVERIFY(row(0)->findChildren<TextLabel*>().front()->x() > reveal(0)->geometry().right());
}

QTEST_MAIN(StageTest)
#include "stage_test.moc"
