// The component kit on its own: numbers of the formatter, tones, radar, QR code, drop zone,
// type scale, badge and icons.
#include <QApplication>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <clocale>
#include <cmath>

#include "desktop/icons/icons.hpp"
#include "desktop/kit/animation_driver.hpp"
#include "desktop/kit/drop_zone.hpp"
#include "desktop/kit/format_bytes.hpp"
#include "desktop/kit/qr_code.hpp"
#include "desktop/kit/radar.hpp"
#include "desktop/kit/radar_geometry.hpp"
#include "desktop/kit/sidebar_item.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/theme/current.hpp"
#include "desktop/theme/palette.hpp"

using namespace quornale::desktop;

// QTest runs the private slots in declaration order; a slot ending in _data supplies the rows for
// the test of the same name, which then runs once per row. The current theme, the animation
// driver, the icon cache and the C locale are shared by the whole process, so a test that changes
// one has to set or restore what it relies on.
class KitTest : public QObject {
  Q_OBJECT
 private slots:
  void formatBytes_data();
  void formatBytes();
  void formatBytesIgnoresProcessLocale();
  void tones_data();
  void tones();
  void radarPlacement_data();
  void radarPlacement();
  void radarChipsKeepIdentityAndResolveById();
  void radarAnimationOnlyWhenOnScreenAndMotionAllowed();
  void qrCellsAndOverlap();
  void drops_data();
  void drops();
  void dropZoneHighlightsAndDrops();
  void letterSpacingFollowsParentDirection_data();
  void letterSpacingFollowsParentDirection();
  void sidebarBadge();
  void iconsRenderInRequestedColour();
};

// The rows sit on the edges where the unit changes. The unit is chosen before rounding: 1048575 /
// 1024 is 1023.999, which prints as 1024.0 KiB and does not move up to 1.0 MiB. Above PiB there is
// no further unit, so the number just grows.
void KitTest::formatBytes_data() {
  QTest::addColumn<qint64>("n");
  QTest::addColumn<QString>("want");
  // Widened to 64 bits before the shift. The largest multiple used, 2048 * P, is 2^61 and still
  // fits.
  const qint64 P = qint64(1) << 50;
  QTest::newRow("zero") << qint64(0) << "0 B";
  QTest::newRow("1023") << qint64(1023) << "1023 B";
  QTest::newRow("1024") << qint64(1024) << "1.0 KiB";
  QTest::newRow("1536") << qint64(1536) << "1.5 KiB";
  QTest::newRow("1048575 stays KiB") << qint64(1048575) << "1024.0 KiB";
  QTest::newRow("1048576") << qint64(1048576) << "1.0 MiB";
  QTest::newRow("3.5 GiB") << qint64(3758096384) << "3.5 GiB";
  QTest::newRow("1 TiB") << (qint64(1) << 40) << "1.0 TiB";
  QTest::newRow("5 PiB") << 5 * P << "5.0 PiB";
  QTest::newRow("2048 PiB (no unit above P)") << 2048 * P << "2048.0 PiB";
  QTest::newRow("int64 max") << std::numeric_limits<qint64>::max() << "8192.0 PiB";
  // Negative values lie below 1024 and are printed as plain bytes. The minimum has no positive
  // counterpart in 64 bits, so a formatter that negated its input first would overflow on the last
  // row.
  QTest::newRow("-1 takes the byte branch") << qint64(-1) << "-1 B";
  QTest::newRow("-5000") << qint64(-5000) << "-5000 B";
  QTest::newRow("int64 min") << std::numeric_limits<qint64>::min() << "-9223372036854775808 B";
}

void KitTest::formatBytes() {
  QFETCH(qint64, n);
  QFETCH(QString, want);
  QCOMPARE(QString::fromStdString(FormatBytes(n)), want);
}

void KitTest::formatBytesIgnoresProcessLocale() {
  // QApplication takes LC_ALL from the environment; a comma locale must not change the text.
  const char* prev = std::setlocale(LC_NUMERIC, nullptr);
  // Copied because setlocale returns a pointer into storage that the next call may overwrite.
  const std::string saved = prev ? prev : "C";
  // The second locale is tried only if the first is not installed. A failed call leaves the locale
  // as it was, so the skip has nothing to restore.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
    QSKIP("no locale with a decimal comma installed");
  const std::string got = FormatBytes(1536);
  // Restored before the check: a failing QCOMPARE returns from the test at once and would leave
  // the comma locale to the tests after it.
  std::setlocale(LC_NUMERIC, saved.c_str());
  QCOMPARE(QString::fromStdString(got), QStringLiteral("1.5 KiB"));
}

// Tones 1 to 5 have colours of their own; 0 and anything out of range, such as -1, 6 or 99, fall
// back to neutral. Both colours are listed because the text is not always the tint at full
// strength: light mint puts 0x0D8A76 on a tint of 0x65E4CF.
void KitTest::tones_data() {
  QTest::addColumn<bool>("dark");
  QTest::addColumn<int>("tone");
  QTest::addColumn<QColor>("bg");
  QTest::addColumn<QColor>("fg");
  const QColor neutralL = Rgba(0xEEF3FC), mutedL = Rgba(0x52637F);
  const QColor neutralD = Rgba(0x0F192E), mutedD = Rgba(0x9FB0CA);
  QTest::newRow("light neutral 0") << false << 0 << neutralL << mutedL;
  QTest::newRow("light -1 is neutral") << false << -1 << neutralL << mutedL;
  QTest::newRow("light 6 is neutral") << false << 6 << neutralL << mutedL;
  QTest::newRow("light accent") << false << 1 << Rgba(0x466EF5, 28) << Rgba(0x466EF5);
  QTest::newRow("light mint") << false << 2 << Rgba(0x65E4CF, 56) << Rgba(0x0D8A76);
  QTest::newRow("light success") << false << 3 << Rgba(0x16A34A, 31) << Rgba(0x16A34A);
  QTest::newRow("light warning") << false << 4 << Rgba(0xF59E0B, 38) << Rgba(0xC96A00);
  QTest::newRow("light danger") << false << 5 << Rgba(0xDC2626, 33) << Rgba(0xDC2626);
  QTest::newRow("dark 99 is neutral") << true << 99 << neutralD << mutedD;
  QTest::newRow("dark accent") << true << 1 << Rgba(0x5C82FF, 46) << Rgba(0x5C82FF);
  QTest::newRow("dark mint") << true << 2 << Rgba(0x65E4CF, 38) << Rgba(0x65E4CF);
  QTest::newRow("dark success") << true << 3 << Rgba(0x22C55E, 41) << Rgba(0x4ADE80);
  QTest::newRow("dark warning") << true << 4 << Rgba(0xF59E0B, 38) << Rgba(0xF59E0B);
  QTest::newRow("dark danger") << true << 5 << Rgba(0xDC2626, 33) << Rgba(0xF87171);
}

void KitTest::tones() {
  QFETCH(bool, dark);
  QFETCH(int, tone);
  QFETCH(QColor, bg);
  QFETCH(QColor, fg);
  const ColorPair c = ToneColors(MakeBrandTheme(dark, false), tone);
  // Compares packed 8-bit values including alpha, since comparing QColor objects would also
  // compare their colour model and 16-bit components.
  QCOMPARE(c.background.rgba(), bg.rgba());
  QCOMPARE(c.foreground.rgba(), fg.rgba());
}

// Angles are in degrees from the right, growing clockwise because y points down: -90 is the top,
// 32 the lower right. They are listed in peer order, so with three peers the first sits on top,
// the second lower left and the third lower right. A seventh peer gets no place.
void KitTest::radarPlacement_data() {
  QTest::addColumn<int>("n");
  QTest::addColumn<QList<double>>("angles");
  QTest::newRow("1") << 1 << QList<double>{-38};
  QTest::newRow("2") << 2 << QList<double>{-142, -38};
  QTest::newRow("3") << 3 << QList<double>{-90, 148, 32};
  QTest::newRow("4") << 4 << QList<double>{-138, -42, 142, 38};
  QTest::newRow("5") << 5 << QList<double>{-90, -18, 54, 126, 198};
  QTest::newRow("6") << 6 << QList<double>{-90, -30, 30, 90, 150, 210};
  QTest::newRow("7 places six") << 7 << QList<double>{-90, -30, 30, 90, 150, 210};
}

void KitTest::radarPlacement() {
  QFETCH(int, n);
  QFETCH(QList<double>, angles);
  std::vector<RadarPeer> peers;
  // The ids p0, p1 and so on come back in the chips' object names, which is how the loop below
  // finds the chip for each angle.
  for (int i = 0; i < n; ++i)
    peers.push_back({QStringLiteral("p%1").arg(i), QStringLiteral("Peer %1").arg(i), {}, Icon::Laptop});
  QWidget host;
  host.setLayoutDirection(Qt::RightToLeft);  // the radar stays left to right inside RTL layouts
  RadarStage radar(&host);
  radar.sync(Icon::Laptop, true, peers);
  QCOMPARE(radar.size(), QSize(430, 284));
  QCOMPARE(radar.layoutDirection(), Qt::LeftToRight);
  // Compared with the number of angles and not with n, which differ in the last row: seven peers,
  // six chips.
  QCOMPARE(static_cast<int>(radar.chips().size()), static_cast<int>(angles.size()));
  for (int i = 0; i < angles.size(); ++i) {
    auto* chip = radar.findChild<QWidget*>(QStringLiteral("radar-peer-p%1").arg(i));
    QVERIFY2(chip, qPrintable(QStringLiteral("chip %1 missing").arg(i)));
    const double a = angles[i] * M_PI / 180.0;
    // The ring has radius 106 around (215, 142), the middle of the 430 by 284 stage; 58 and 36
    // lead from a chip's centre to its top left corner. For -90 degrees this gives x = 215 - 58 =
    // 157 and y = 142 - 106 - 36 = 0.
    const QPoint want(static_cast<int>(std::lround(215 + 106 * std::cos(a) - 58)),
                      static_cast<int>(std::lround(142 + 106 * std::sin(a) - 36)));
    // The widget's corner lies kMargin outside the expected point on both axes, so the margin is
    // added back before comparing.
    QCOMPARE(chip->pos() + QPoint(RadarChip::kMargin, RadarChip::kMargin), want);
  }
  // p6 is the seventh peer, so this check has something to catch only in the row with n = 7.
  QVERIFY(!radar.findChild<QWidget*>(QStringLiteral("radar-peer-p6")));
}

void KitTest::radarChipsKeepIdentityAndResolveById() {
  RadarStage radar;
  radar.resize(430, 284);
  std::vector<RadarPeer> peers = {{"a", "Alpha", {}, Icon::Laptop}, {"b", "Bravo", {}, Icon::Phone}};
  radar.sync(Icon::Laptop, true, peers);
  auto* chipB = radar.findChild<RadarChip*>(QStringLiteral("radar-peer-b"));
  QVERIFY(chipB);
  // A device leaving before the click must not redirect the click to another device: the chip
  // of "b" survives as the same widget and still names "b".
  radar.sync(Icon::Laptop, true, {peers[1]});
  // Compares pointers: a new chip with the same id would not do, as a press already begun on the
  // old one would be lost.
  QCOMPARE(radar.findChild<RadarChip*>(QStringLiteral("radar-peer-b")), chipB);
  // No events are processed after the sync, so the chip must leave the stage at once; one merely
  // queued for deletion would still be found.
  QVERIFY(!radar.findChild<RadarChip*>(QStringLiteral("radar-peer-a")));
  QSignalSpy spy(&radar, &RadarStage::peerClicked);
  chipB->click();
  QCOMPARE(spy.count(), 1);
  // The signal carries the peer's id. An index would have changed here, as "b" moved from place 1
  // to place 0.
  QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("b"));
  // No peers: back to the emblem.
  radar.sync(Icon::Laptop, true, {});
  QVERIFY(radar.isEmblem());
  QCOMPARE(radar.size(), QSize(156, 156));
  QVERIFY(radar.chips().empty());
}

// Walks one radar through the conditions for running the shared driver: shown, not hidden or
// minimised, online and motion allowed. The checks that it has stopped also need no other
// animating widget to be alive, since there is one driver per process.
void KitTest::radarAnimationOnlyWhenOnScreenAndMotionAllowed() {
  auto& driver = AnimationDriver::Instance();
  // Starts from known preferences, because the theme and preferences are process-wide.
  SetCurrentTheme(MakeBrandTheme(false, false), DisplayPreferences{});
  QWidget win;
  RadarStage radar(&win);
  radar.sync(Icon::Laptop, true, {});
  QVERIFY(!driver.Running());  // window never shown
  win.show();
  // Showing a window takes effect through the event loop, so the test waits for exposure before it
  // expects ticks.
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  QTRY_VERIFY(driver.Running());
  const auto before = driver.Ticks();
  // Needs at least three further ticks, so a driver that only claims to run fails.
  QTRY_VERIFY(driver.Ticks() > before + 2);

  DisplayPreferences reduced;
  reduced.reduceMotion = true;
  SetCurrentTheme(MakeBrandTheme(false, false), reduced);
  // After a preference change the driver is told to look again, and the result is read without
  // waiting, so it must stop or start within this call.
  driver.Reevaluate();
  QVERIFY(!radar.animating());
  QVERIFY(!driver.Running());

  SetCurrentTheme(MakeBrandTheme(false, false), DisplayPreferences{});
  driver.Reevaluate();
  QVERIFY(driver.Running());
  radar.sync(Icon::Laptop, false, {});  // offline: static emblem
  // Neither Reevaluate nor a wait comes before this check: the sync call itself has to stop the
  // driver, and the next one has to start it.
  QVERIFY(!driver.Running());
  radar.sync(Icon::Laptop, true, {});
  QVERIFY(driver.Running());

  win.hide();
  // Hiding, showing and closing are polled, which leaves the driver time to notice them.
  QTRY_VERIFY(!driver.Running());
  win.show();
  QTRY_VERIFY(driver.Running());
  win.showMinimized();
  QTRY_VERIFY(!driver.Running() || !win.isMinimized());  // offscreen may refuse to minimise
  win.close();
  QTRY_VERIFY(!driver.Running());
}

void KitTest::qrCellsAndOverlap() {
  // The side is divided by the modules plus three empty ones on each edge: 21 + 6 = 27 cells of
  // about 6.8 pixels.
  QCOMPARE(QRCellSide(184, 21), 184.0 / 27.0);
  // Every module dark: the whole code area must be solid, with no hairline between modules.
  QRModules all(21, std::vector<bool>(21, true));
  const QPainterPath path = QRModulesPath(all, QRectF(0, 0, 184, 184));
  const qreal cell = 184.0 / 27.0;
  // Neighbouring squares overlap by 0.25. With the odd-even rule each overlap would count as
  // outside and come out as a light line.
  QCOMPARE(path.fillRule(), Qt::WindingFill);
  QCOMPARE(path.boundingRect().left(), 3 * cell);
  // The overlap is added to the last column too, hence 0.25 beyond 21 cells.
  QCOMPARE(path.boundingRect().width(), 21 * cell + 0.25);
  QImage img(184, 184, QImage::Format_ARGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(path, QColor(0x14, 0x20, 0x38));
  }
  // Counts pixels clearly lighter than the ink, whose red is 0x14 against 0xFF for white. The scan
  // runs from 22 to 161 on both axes, inside the code's area of about 20.4 to 163.6, so its
  // blended outer edge is not counted.
  int light = 0;
  for (int y = static_cast<int>(std::ceil(3 * cell)) + 1; y < static_cast<int>(24 * cell) - 1; ++y)
    for (int x = static_cast<int>(std::ceil(3 * cell)) + 1; x < static_cast<int>(24 * cell) - 1; ++x)
      if (qRed(img.pixel(x, y)) > 0x30) ++light;
  QCOMPARE(light, 0);
  // Each dark module is one square of the path.
  QRModules one(21, std::vector<bool>(21, false));
  // The first index is the row. Row 2 and column 5, each moved by the three empty cells, give 5
  // cells down and 8 across from the target's corner.
  one[2][5] = true;
  const QRectF r = QRModulesPath(one, QRectF(10, 20, 184, 184)).boundingRect();
  QCOMPARE(r, QRectF(10 + 8 * cell, 20 + 5 * cell, cell + 0.25, cell + 0.25));
  QVERIFY(QRModulesPath({}, QRectF(0, 0, 184, 184)).isEmpty());
}

// Local files win over everything, then text, then the address of a web link. In the text column a
// null string means that no text is offered at all, while "" means that an empty text is.
void KitTest::drops_data() {
  QTest::addColumn<QList<QUrl>>("urls");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QStringList>("paths");
  QTest::addColumn<QString>("wantText");
  QTest::addColumn<bool>("dropped");
  const QUrl f1 = QUrl::fromLocalFile("/home/u/a b.txt"), f2 = QUrl::fromLocalFile("/home/u/dir");
  const QUrl web("https://example.org/x?y=1");
  QTest::newRow("file urls are paths") << QList<QUrl>{f1, f2} << QString("ignored")
                                       << QStringList{"/home/u/a b.txt", "/home/u/dir"} << QString() << true;
  // The web link comes first in the list, so looking at the first URL alone would give the wrong
  // answer.
  QTest::newRow("files win over web urls")
      << QList<QUrl>{web, f1} << QString() << QStringList{"/home/u/a b.txt"} << QString() << true;
  QTest::newRow("web url with text gives the text")
      << QList<QUrl>{web} << QString("a link") << QStringList{} << QString("a link") << true;
  QTest::newRow("web url alone gives the url")
      << QList<QUrl>{web} << QString() << QStringList{} << QString("https://example.org/x?y=1") << true;
  QTest::newRow("plain text") << QList<QUrl>{} << QString("hello\nworld") << QStringList{}
                              << QString("hello\nworld") << true;
  QTest::newRow("empty text is nothing")
      << QList<QUrl>{} << QString("") << QStringList{} << QString() << false;
  QTest::newRow("no data is nothing") << QList<QUrl>{} << QString() << QStringList{} << QString() << false;
}

void KitTest::drops() {
  QFETCH(QList<QUrl>, urls);
  QFETCH(QString, text);
  QFETCH(QStringList, paths);
  QFETCH(QString, wantText);
  QFETCH(bool, dropped);
  QMimeData mime;
  if (!urls.isEmpty()) mime.setUrls(urls);
  // Tests for null and not for empty, so the row with "" really puts an empty text into the data.
  if (!text.isNull()) mime.setText(text);
  const DropResult r = InterpretDrop(&mime);
  QCOMPARE(r.paths, paths);
  QCOMPARE(r.text, wantText);
  QCOMPARE(r.dropped, dropped);
}

// Sends the drag events straight to a zone that is never shown. sendEvent returns after the
// handler has run, so the highlight, the scale and the signal can be read right away.
void KitTest::dropZoneHighlightsAndDrops() {
  DropZone zone;
  zone.sync(Icon::Upload, "Drop here", "Files, folders or text");
  zone.resize(360, zone.heightForWidth(360));
  QSignalSpy spy(&zone, &DropZone::dropped);
  QMimeData text;
  text.setText("pasted words");
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&zone, &enter);
  QVERIFY(enter.isAccepted());
  QVERIFY(zone.dragActive());
  // Read with no wait in between, so the scale has to jump to its value and not glide there.
  QCOMPARE(zone.scale(), 1.015);
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&zone, &drop);
  QVERIFY(!zone.dragActive());
  QCOMPARE(zone.scale(), 1.0);
  QCOMPARE(spy.count(), 1);
  QCOMPARE(spy.at(0).at(0).value<DropResult>().text, QStringLiteral("pasted words"));

  QMimeData empty;
  empty.setText("");
  // A second full drag on the same zone and spy, so the count must stay at 1.
  QDragEnterEvent enter2(QPoint(10, 10), Qt::CopyAction, &empty, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&zone, &enter2);
  QDropEvent drop2(QPointF(10, 10), Qt::CopyAction, &empty, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&zone, &drop2);
  QCOMPARE(spy.count(), 1);  // an empty text drops nothing
}

// Spacing applies only in left-to-right text; it would pull apart the joined letters of scripts
// such as Arabic. Body text has none in either direction.
void KitTest::letterSpacingFollowsParentDirection_data() {
  QTest::addColumn<int>("style");
  QTest::addColumn<bool>("rtl");
  QTest::addColumn<double>("spacing");
  QTest::newRow("display ltr") << int(TextStyle::DisplayTitle) << false << -0.45;
  QTest::newRow("display rtl") << int(TextStyle::DisplayTitle) << true << 0.0;
  QTest::newRow("modal ltr") << int(TextStyle::ModalTitle) << false << -0.2;
  QTest::newRow("modal rtl") << int(TextStyle::ModalTitle) << true << 0.0;
  QTest::newRow("caption ltr") << int(TextStyle::CaptionText) << false << 0.08;
  QTest::newRow("caption rtl") << int(TextStyle::CaptionText) << true << 0.0;
  QTest::newRow("body ltr") << int(TextStyle::BodyCopy) << false << 0.0;
}

void KitTest::letterSpacingFollowsParentDirection() {
  QFETCH(int, style);
  QFETCH(bool, rtl);
  QFETCH(double, spacing);
  QWidget parent;
  parent.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
  // The label gets no direction of its own, so it takes the one of its parent.
  TextLabel label(static_cast<TextStyle>(style), 17, &parent);
  label.setText("Quornale");
  QCOMPARE(label.letterSpacingInUse(), spacing);
  // QFont keeps spacing in 1/64 pixel steps.
  QVERIFY(std::abs(label.font().letterSpacing() - spacing) <= 1.0 / 64);
  // A later direction change of the parent restyles the text.
  parent.setLayoutDirection(rtl ? Qt::LeftToRight : Qt::RightToLeft);
  // The expectation after the flip is the reverse of the row: "display rtl" starts at 0 and must
  // now reach -0.45, while "display ltr" must drop to 0.
  const double flipped = rtl ? SpecOf(static_cast<TextStyle>(style)).letterSpacing : 0.0;
  QVERIFY(std::abs(label.font().letterSpacing() - flipped) <= 1.0 / 64);
}

void KitTest::sidebarBadge() {
  SidebarItem item("receive");
  QCOMPARE(item.objectName(), QStringLiteral("snav-receive"));
  item.sync("Receive", Icon::Receive, 0, true);
  // The badge exists even at count 0, under a name built from the item's id. The same pointer is
  // used after the later syncs, so the item must keep this widget and only show or hide it.
  auto* badge = item.findChild<CountBadge*>(QStringLiteral("snav-receive-badge"));
  QVERIFY(badge);
  // The item is never shown, so isVisible would be false whatever the count. isHidden tells
  // whether the badge itself was hidden.
  QVERIFY(badge->isHidden());
  item.sync("Receive", Icon::Receive, 12, true);
  QVERIFY(!badge->isHidden());
  QCOMPARE(badge->text(), QStringLiteral("12"));
  QCOMPARE(badge->layoutDirection(), Qt::LeftToRight);
  // The count is not part of the accessible name.
  QCOMPARE(item.accessibleName(), QStringLiteral("Receive"));
  item.sync("Receive", Icon::Receive, 0, true);
  QVERIFY(badge->isHidden());
}

// Runs over the whole enumeration, so a new icon without a source, a colour placeholder or one of
// the two stroke widths fails here by name.
void KitTest::iconsRenderInRequestedColour() {
  const QList<Icon> two = {Icon::ChevronDown, Icon::ChevronUp, Icon::Close, Icon::CheckCircle,
                           Icon::AlertCircle};
  for (int i = 0; i < kIconCount; ++i) {
    const Icon icon = static_cast<Icon>(i);
    QVERIFY2(!IconSource(icon).isEmpty(), qPrintable(IconName(icon)));
    QVERIFY(IconSource(icon).contains("currentColor"));
    QCOMPARE(IconStrokeWidth(icon), two.contains(icon) ? 2.0 : 1.9);
    const QColor want(0x46, 0x6E, 0xF5);
    // A size of 24 at pixel ratio 2 gives an image of 48 by 48.
    const QImage img = IconPixmap(icon, want, 24, 2).toImage();
    QCOMPARE(img.size(), QSize(48, 48));
    int opaque = 0, wrong = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = QColor::fromRgba(img.pixel(x, y));
        // Skips the blended edge pixels, whose colour is inexact after the alpha is divided out.
        if (c.alpha() < 250) continue;
        ++opaque;
        // Red is 70 and blue 245 in the requested colour, so an image with the two channels
        // swapped fails. The tolerance of 8 absorbs rounding.
        if (std::abs(c.red() - want.red()) > 8 || std::abs(c.blue() - want.blue()) > 8) ++wrong;
      }
    // Keeps the colour check from passing on an empty image, which would have no wrong pixels
    // either.
    QVERIFY2(opaque > 20, qPrintable(IconName(icon)));
    QVERIFY2(wrong == 0,
             qPrintable(IconName(icon) + QStringLiteral(": %1 of %2 pixels off").arg(wrong).arg(opaque)));
  }
  // The filled star covers far more than the outline.
  auto coverage = [](Icon icon) {
    const QImage img = IconPixmap(icon, Qt::black, 24, 1).toImage();
    int n = 0;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 24; ++x) n += qAlpha(img.pixel(x, y)) > 128;
    return n;
  };
  // More than one and a half times the outline's pixels, written in whole numbers to avoid a
  // division.
  QVERIFY2(coverage(Icon::StarFilled) * 2 > 3 * coverage(Icon::Star),
           qPrintable(QStringLiteral("%1 vs %2").arg(coverage(Icon::StarFilled)).arg(coverage(Icon::Star))));
  // The loop above has already drawn this icon with the same colour, size and ratio, so asking
  // again must find the stored pixmap and add no entry.
  const int cached = IconCacheSize();
  IconPixmap(Icon::Receive, QColor(0x46, 0x6E, 0xF5), 24, 2);
  QCOMPARE(IconCacheSize(), cached);
}

// Supplies main with a QApplication, which must exist before the first widget is created.
QTEST_MAIN(KitTest)
#include "kit_test.moc"
