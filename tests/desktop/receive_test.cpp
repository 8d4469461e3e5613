// The Receive tab on a real loopback engine, with real offers from a second engine: the layout
// choice, the offer sheets and what their buttons do to the files on disk, received texts, the
// inbound stage of running and finished receives, the radar and its status pill following the
// engine's LAN event, and the code and network dialogs.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "desktop/kit/animation_driver.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/qr_code.hpp"
#include "desktop/kit/radar.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/segmented.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/overlay/toast.hpp"
#include "desktop/platform/reveal.hpp"
#include "desktop/receive/offer_sheet.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/receive/receive_logic.hpp"
#include "desktop/receive/receive_view.hpp"
#include "desktop/receive/text_card.hpp"
#include "desktop/stage/transfer_stage.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"
#include "receive_held_send.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;
using quornale::testing::ReadFile;
using quornale::testing::WriteFile;

// Tests of two sorts. Some call the tab's pure functions (layout, icon, accept choice, first link,
// notification, stage model) with tables of inputs and no window. The others start a
// DesktopFixture of their own, let a PeerDevice or a HeldSend make an offer, wait for it with
// waitOffers(), and then find widgets by object names built from the session ID. They click, and
// compare labels, engine state and the files in the inbox. Engine changes reach the window as
// events, so nearly every step waits on a condition with a time limit before it looks at a widget.
Q_DECLARE_METATYPE(quornale::desktop::ReceiveLayout)

namespace {

// Waits for the engine to list `n` pending offers, then for the window to show them.
bool waitOffers(DesktopFixture& fx, size_t n) {
  // The comparison is exact: more offers than n count as not there yet, and the wait ends in false
  // after 30 seconds. The redraw comes second because the sheets are looked up right after this
  // returns.
  if (!QTest::qWaitFor([&] { return fx.Engine().PendingOffers().size() == n; }, 30000)) return false;
  return fx.Redraw();
}

// WaitFor(0) asks without blocking, and qWaitFor handles events between the questions, so the
// window under test stays alive while the job runs. "Finished" covers every ending, completed,
// declined or cancelled; a caller that cares checks the job's phase afterwards.
bool waitFinished(const std::shared_ptr<engine::SendJob>& job) {
  return QTest::qWaitFor([&] { return job->WaitFor(std::chrono::milliseconds(0)); }, 60000);
}

// The session ID of the first pending offer, or an empty string when there is none. Callers use it
// while one offer is pending, and keep the result, because the list changes as soon as the offer
// is answered.
QString sid0(DesktopFixture& fx) {
  const auto offers = fx.Engine().PendingOffers();
  return offers.empty() ? QString() : QString::fromStdString(offers.front().SessionID);
}

// Null when the view under that name is missing or of another type, as qobject_cast checks the
// real class.
ReceiveView* receiveView(DesktopFixture& fx) {
  return qobject_cast<ReceiveView*>(fx.Window()->view(QStringLiteral("receive")));
}

// Records the links handed to the desktop's default handler.
class LinkRecorder : public QObject {
  Q_OBJECT
 public:
  // In order of arrival. Tests that expect several links take each one out after checking it, so
  // that an empty list means nothing new was opened.
  QList<QUrl> opened;
 public slots:
  // QDesktopServices calls this slot by the name given to setUrlHandler(), as a string. Renaming
  // it compiles, but the links are then no longer recorded.
  void open(const QUrl& url) { opened << url; }
};

// Finds one part of a receive's stage: session "s1" with suffix "-hero" gives the object name
// "inbound-s1-hero". The result is null when that stage is not in the window, which the tests use
// to show that a stage has gone.
template <class W = QWidget>
W* stagePart(DesktopFixture& fx, const std::string& sid, const char* suffix) {
  return fx.Find<W>(QStringLiteral("inbound-") + QString::fromStdString(sid) + QLatin1String(suffix));
}

// The offers that sheetVariants() can build. Each value needs a case in its switch and a row with
// the expected look in sheetVariants_data().
enum class Sheet { FiveFiles, SixFiles, OneText, ReplaceableConflicts, FolderConflict, TrustedSender };

}  // namespace

// QTest keeps table cells as QVariant, so an enum used as a column has to be a known metatype. The
// macro specializes a Qt template and must therefore stand at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Sheet)

class ReceiveTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  // QTest pairs the slots by name: a slot ending in _data fills the table, then the slot without
  // the ending runs once for each row. Both must be private slots to be found.
  void layoutChoice_data();
  void layoutChoice();
  void radarIcons_data();
  void radarIcons();
  void acceptChoice_data();
  void acceptChoice();
  void firstWebLink_data();
  void firstWebLink();
  void notificationText();
  void sheetVariants_data();
  void sheetVariants();
  void sheetWithoutFingerprint();
  void outsideTextStaysText();
  void acceptDecision_data();
  void acceptDecision();
  void declineForgetsTrustAndRejects();
  void trustAfterAccept_data();
  void trustAfterAccept();
  void approveErrorKeepsSheet();
  void senderCancelsBeforeAccept();
  void textCardsAndScrolling();
  void radarPeersAndClick();
  void lanEventFlipsPillAndDialogs();
  void connectionCode();
  void inboundModel_data();
  void inboundModel();
  void stageFailedLook();
  void stagesWhileRunningAndCancel();
  void stageCompletedRevealAndDone();
};

// Runs once before the tests. Many of them compare whole English sentences, so the locale is fixed
// here rather than taken from the machine.
void ReceiveTest::initTestCase() {
  QVERIFY(locales::Init());
  locales::SetChosenLocale("en");
}

// The order of precedence: a waiting offer comes first, then a running or finished receive, then
// the plain radar. One offer with two running receives still gives Home, since the offer sheets
// are part of that layout.
void ReceiveTest::layoutChoice_data() {
  QTest::addColumn<int>("offers");
  QTest::addColumn<int>("active");
  QTest::addColumn<bool>("summary");
  QTest::addColumn<ReceiveLayout>("layout");
  QTest::newRow("nothing: radar") << 0 << 0 << false << ReceiveLayout::Home;
  QTest::newRow("running receive: stage") << 0 << 1 << false << ReceiveLayout::Stage;
  QTest::newRow("finished receive: stage") << 0 << 0 << true << ReceiveLayout::Stage;
  QTest::newRow("offer beats running receive") << 1 << 2 << false << ReceiveLayout::Home;
  QTest::newRow("offer beats summary") << 1 << 0 << true << ReceiveLayout::Home;
}

void ReceiveTest::layoutChoice() {
  QFETCH(int, offers);
  QFETCH(int, active);
  QFETCH(bool, summary);
  QFETCH(ReceiveLayout, layout);
  QCOMPARE(ChooseReceiveLayout(offers, active, summary), layout);
}

// Names match as a whole but in any letter case. "iOS " with a trailing space, "Android TV" and
// "iphone" are not on the list and fall back to the laptop, as an empty platform does.
void ReceiveTest::radarIcons_data() {
  QTest::addColumn<QString>("platform");
  QTest::addColumn<bool>("phone");
  for (const char* p : {"Android", "android", "ANDROID", "iOS", "ios", "IOS", "iPadOS", "IPADOS", "ipados"})
    QTest::newRow(p) << p << true;
  // The quotes in the row name make the empty platform and the trailing space visible in the
  // test's output.
  for (const char* p : {"macOS", "Linux", "Windows", "", "iOS ", "Android TV", "iphone"})
    QTest::newRow(qPrintable(QStringLiteral("laptop:'%1'").arg(QLatin1String(p)))) << p << false;
}

void ReceiveTest::radarIcons() {
  QFETCH(QString, platform);
  QFETCH(bool, phone);
  QCOMPARE(RadarIconForPlatform(platform.toStdString()), phone ? Icon::Phone : Icon::Laptop);
}

// Replacing takes three things together: at least one conflict, an offer that can be replaced as a
// whole, and stored choice 1. The pill goes by the conflicts and the stored choice alone, so with
// a folder conflict and choice 1 the decision is still keep both although the pill is hidden.
void ReceiveTest::acceptChoice_data() {
  QTest::addColumn<int>("conflicts");
  QTest::addColumn<bool>("canReplaceAll");
  QTest::addColumn<int>("choice");
  QTest::addColumn<bool>("replace");
  QTest::addColumn<bool>("keepBothPill");
  QTest::newRow("no conflicts, replace stored") << 0 << true << 1 << false << true;
  QTest::newRow("conflicts, keep both") << 2 << true << 0 << false << true;
  QTest::newRow("conflicts, replace") << 2 << true << 1 << true << false;
  QTest::newRow("folder conflict never replaces") << 1 << false << 1 << false << false;
  QTest::newRow("folder conflict, keep both") << 1 << false << 0 << false << true;
}

void ReceiveTest::acceptChoice() {
  QFETCH(int, conflicts);
  QFETCH(bool, canReplaceAll);
  QFETCH(int, choice);
  QFETCH(bool, replace);
  QFETCH(bool, keepBothPill);
  engine::PendingOffer o;
  // Default entries are enough, since the table varies the number of conflicts and not what is in
  // them.
  o.Conflicts.resize(conflicts);
  o.CanReplaceAll = canReplaceAll;
  const AcceptChoice c = AcceptChoiceFor(o, choice);
  QCOMPARE(c.decision == engine::ConflictDecision::Replace, replace);
  // The button's label has to follow the decision: it may say Replace just when accepting would
  // really replace files.
  QCOMPARE(c.replaceLabel, replace);
  QCOMPARE(ShowKeepBothPill(o, choice), keepBothPill);
}

// The text is split at white space, tabs and line breaks included, and the first piece that is an
// http or https address with a host wins. Pieces without a host, or with another scheme such as
// javascript, are passed over and the search goes on.
void ReceiveTest::firstWebLink_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("link");
  QTest::newRow("two links, first wins") << "see https://a.example/x?y=1 and http://b.example"
                                         << "https://a.example/x?y=1";
  QTest::newRow("scheme case") << "HTTP://Example.org/Path"
                               << "http://example.org/Path";
  QTest::newRow("no link") << "just words, no address"
                           << "";
  QTest::newRow("broken: no host") << "http:// https:///path"
                                   << "";
  QTest::newRow("other schemes skipped")
      << "ftp://a.example mailto:x@y.z javascript:alert(1) http://ok.example"
      << "http://ok.example";
  QTest::newRow("line breaks split") << "first\nhttps://c.example/a\tmore"
                                     << "https://c.example/a";
}

void ReceiveTest::firstWebLink() {
  QFETCH(QString, text);
  QFETCH(QString, link);
  QCOMPARE(QString::fromStdString(FirstWebLink(text.toStdString())), link);
}

// The same offer is turned into a notification twice, once for a server that shows the body as
// plain text and once for one that reads markup, and the markup form alone is escaped.
void ReceiveTest::notificationText() {
  engine::PendingOffer o;
  o.SenderName = "<b>Eve</b> & \u202Eco";
  o.Manifest.kind = "batch";
  o.Manifest.name = "<img src=x>.png";
  o.Manifest.sizeBytes = 2048;
  // Three items in a batch: the title has to give this count, while the body gives the batch's
  // name and size, 2048 bytes as 2.0 KiB.
  o.Manifest.items.resize(3);
  const auto plain = OfferNotificationFor("en", o, false);
  const auto markup = OfferNotificationFor("en", o, true);
  // The title names the sender and the count; the sender's text is isolated so that its
  // right-to-left override ends with it.
  QVERIFY(plain.summary.contains(QStringLiteral("\u2068<b>Eve</b> & \u202Eco\u2069")));
  QVERIFY(plain.summary.contains(QStringLiteral("3")));
  // The name is wrapped in isolate characters (U+2068 and U+2069) in both forms, so that its
  // writing direction cannot reach the size behind it.
  QCOMPARE(plain.body, QStringLiteral("\u2068<img src=x>.png\u2069 (2.0 KiB)"));
  QCOMPARE(markup.body, QStringLiteral("\u2068&lt;img src=x&gt;.png\u2069 (2.0 KiB)"));
  // Very long names are cut, never inside a surrogate pair.
  o.Manifest.name = std::string(79, 'a') + "\U0001F600" + std::string(50, 'b');
  // In UTF-16 the emoji takes units 80 and 81, right behind the 79 letters. A cut after unit 80
  // would leave half a character, so the whole emoji goes and the ellipsis follows the last "a".
  const QString cut = OfferNotificationFor("en", o, false).body;
  QVERIFY(cut.startsWith(QStringLiteral("\u2068") + QString(79, QLatin1Char('a')) + QChar(0x2026)));
}

// The expected look of each offer: item rows listed, the label for the rest, conflicts counted,
// whether the keep-both or replace switch is offered, and whether the sender can be trusted from
// the sheet. At most five items get a row, so six files give five rows and "+1 more items".
void ReceiveTest::sheetVariants_data() {
  QTest::addColumn<Sheet>("variant");
  QTest::addColumn<int>("rows");
  QTest::addColumn<QString>("more");
  QTest::addColumn<int>("conflicts");
  QTest::addColumn<bool>("segmented");
  QTest::addColumn<bool>("trustBox");
  QTest::newRow("5 files list 5") << Sheet::FiveFiles << 5 << "" << 0 << false << true;
  QTest::newRow("6 files list 5 and 1 more") << Sheet::SixFiles << 5 << "+1 more items" << 0 << false << true;
  QTest::newRow("one text") << Sheet::OneText << 1 << "" << 0 << false << true;
  QTest::newRow("replaceable conflicts") << Sheet::ReplaceableConflicts << 2 << "" << 2 << true << true;
  QTest::newRow("folder conflict") << Sheet::FolderConflict << 2 << "" << 2 << false << true;
  QTest::newRow("trusted sender") << Sheet::TrustedSender << 1 << "" << 0 << false << false;
}

// Prepares the files for one kind of offer, on the sender's side and where needed in the inbox,
// makes the offer and reads the sheet by its object names. No button is pressed here; the offer is
// withdrawn at the end.
void ReceiveTest::sheetVariants() {
  QFETCH(Sheet, variant);
  QFETCH(int, rows);
  QFETCH(QString, more);
  QFETCH(int, conflicts);
  QFETCH(bool, segmented);
  QFETCH(bool, trustBox);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const fs::path src = alice.Dir();
  const fs::path inbox = fx.Engine().ReceiveDir();
  std::vector<std::string> paths;
  std::shared_ptr<engine::SendJob> job;
  switch (variant) {
    case Sheet::FiveFiles:
    case Sheet::SixFiles:
      // Both cases share this loop, and the number of files is the one difference between them:
      // five fill the list exactly, six go one over.
      for (int i = 0; i < (variant == Sheet::FiveFiles ? 5 : 6); ++i) {
        WriteFile(src / ("f" + std::to_string(i) + ".txt"), std::string(100 + i, 'x'));
        paths.push_back(src / ("f" + std::to_string(i) + ".txt"));
      }
      break;
    case Sheet::OneText:
      // A text has no path, so its job starts here and the OfferPaths() call behind the switch is
      // skipped. Its 42 characters appear as "42 B" on the sheet.
      job = alice.OfferText(fx.Engine(), std::string(42, 't'));
      break;
    case Sheet::ReplaceableConflicts:
      // Plain files on both sides under the same names: the kind of conflict that can be replaced.
      for (const char* n : {"a.txt", "b.txt"}) {
        WriteFile(src / n, "new");
        WriteFile(inbox / n, "old");
        paths.push_back(src / n);
      }
      break;
    case Sheet::FolderConflict:
      // One folder and one file are in conflict. The file alone could be replaced, but the choice
      // holds for the offer as a whole, so the folder takes the switch away for both and a note
      // stands in its place.
      WriteFile(src / "album" / "1.jpg", "jpg");
      WriteFile(inbox / "album" / "old.jpg", "old");
      WriteFile(src / "c.txt", "new");
      WriteFile(inbox / "c.txt", "old");
      paths = {src / "album", src / "c.txt"};
      break;
    case Sheet::TrustedSender:
      // With automatic saving off, an offer from a trusted sender still waits on a sheet. There is
      // no check box on it, as there is nothing left to trust.
      QVERIFY(fx.Engine().SetTrustedAutoSave(false));
      QVERIFY(fx.Engine().TrustPeer(alice.Engine().Fingerprint(), "alice", ""));
      WriteFile(src / "t.txt", "t");
      paths = {src / "t.txt"};
      break;
  }
  // Set already for the text offer; the other variants send the paths collected above.
  if (!job) job = alice.OfferPaths(fx.Engine(), paths);
  QVERIFY(job);
  QVERIFY(waitOffers(fx, 1));
  const QString sid = sid0(fx);
  auto* sheet = fx.Find<OfferSheet>(QStringLiteral("offer-") + sid);
  QVERIFY(sheet);
  QVERIFY(sheet->isVisible());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("radar-block"))->isVisible());  // the offer takes the tab
  for (const char* id : {"accept-", "decline-"}) QVERIFY(fx.Find<QWidget>(QLatin1String(id) + sid));

  // Counts the rows by asking for item 0, 1, 2 and so on until one is missing. This relies on the
  // rows being numbered without gaps.
  int shown = 0;
  while (fx.Find<QWidget>(QStringLiteral("offer-%1-item-%2").arg(sid).arg(shown))) ++shown;
  QCOMPARE(shown, rows);
  auto* moreLabel = fx.Find<TextLabel>(QStringLiteral("offer-%1-more").arg(sid));
  // A missing label and an empty one both count as "no more items", so the sheet is free to do
  // either.
  QCOMPARE(moreLabel ? moreLabel->text() : QString(), more);
  if (variant == Sheet::OneText) {
    auto* row = fx.Find<QWidget>(QStringLiteral("offer-%1-item-0").arg(sid));
    // The row's labels are expected in this order, title first and size second. Another label in
    // the row, or a changed order of creation, breaks the check.
    const auto labels = row->findChildren<TextLabel*>();
    QCOMPARE(labels.size(), 2);
    QCOMPARE(labels[0]->text(), QStringLiteral("Text"));
    QCOMPARE(labels[1]->text(), QStringLiteral("42 B"));
  }

  auto* count = fx.Find<TextLabel>(QStringLiteral("offer-%1-conflicts").arg(sid));
  // The label exists in every variant and is merely hidden without conflicts, so it can be asked
  // without a null check.
  QCOMPARE(count->isVisible(), conflicts > 0);
  if (conflicts > 0) {
    QCOMPARE(count->text(), QStringLiteral("%1 file name conflict(s)").arg(conflicts));
    QCOMPARE(count->color(), CurrentTheme().warning);
    // With conflicts, exactly one of the two is on screen: the switch when everything can be
    // replaced, otherwise the note about folders.
    QCOMPARE(fx.Find<QWidget>(QStringLiteral("conflict-seg-") + sid)->isVisible(), segmented);
    QCOMPARE(fx.Find<QWidget>(QStringLiteral("offer-%1-folders-note").arg(sid))->isVisible(), !segmented);
  }
  QCOMPARE(fx.Find<QWidget>(QStringLiteral("trust-sender-") + sid)->isVisible(), trustBox);
  QCOMPARE(fx.Find<KitButton>(QStringLiteral("accept-") + sid)->text(), QStringLiteral("Accept"));
  // Nothing has been chosen yet, and keeping both files is the starting choice in every variant,
  // so the button says Accept and the pill shows even where Replace is on offer.
  QVERIFY(fx.Find<StatusPill>(QStringLiteral("offer-%1-keep-both").arg(sid))->isVisible());

  // Ends the offer while both engines still run, so that no job is left waiting for an answer when
  // the devices are torn down.
  job->Cancel();
  QVERIFY(waitFinished(job));
}

void ReceiveTest::sheetWithoutFingerprint() {
  // An unidentified sender cannot be trusted: no check box, and an accept never trusts.
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // SenderCertSHA256 stays empty, and that is what makes the sender unidentified. The sheet is
  // built directly from this offer, without the engine knowing of it.
  engine::PendingOffer o;
  o.SessionID = "anon";
  o.SenderName = "someone";
  o.Manifest.kind = "file";
  o.Manifest.name = "x.bin";
  o.Manifest.sizeBytes = 10;
  Frame f = fx.App().buildFrame();
  OfferSheet sheet(fx.App(), o.SessionID);
  // Stored as true on purpose: even an earlier "trust" for this session must not bring the check
  // box back.
  fx.App().trustSenderChoice["anon"] = true;
  sheet.sync(f, o, false);
  sheet.show();
  // isVisibleTo() asks whether the part would show within the sheet, so the answer does not depend
  // on the state of the window around it.
  QVERIFY(!sheet.findChild<QWidget*>(QStringLiteral("trust-sender-anon"))->isVisibleTo(&sheet));
  QVERIFY(sheet.findChild<QWidget*>(QStringLiteral("accept-anon"))->isVisibleTo(&sheet));
}

void ReceiveTest::outsideTextStaysText() {
  // Markup, direction overrides, very long names and a 1,000-item offer: shown as text, cut,
  // and the sheet keeps its width.
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // Built by hand, because the names and the number of items matter here and no real transfer is
  // needed. The 64-digit fingerprint makes the sender an identified one, unlike in the test above.
  engine::PendingOffer o;
  o.SessionID = "big";
  o.SenderName = "<a href='x'>mallory</a>\u202E" + std::string(400, 'm');
  o.SenderCertSHA256 = std::string(64, 'f');
  o.Manifest.kind = "batch";
  o.Manifest.name = "batch";
  for (int i = 0; i < 1000; ++i) {
    engine::Manifest item;
    item.kind = "file";
    item.name = "<img src=x>" + std::string(240, 'n') + std::to_string(i);
    item.sizeBytes = i;
    o.Manifest.items.push_back(item);
    // The sizes run from 0 to 999 and add up to 499,500 bytes, which is 487.8 KiB in the summary
    // checked below.
    o.Manifest.sizeBytes += i;
  }
  Frame f = fx.App().buildFrame();
  OfferSheet sheet(fx.App(), o.SessionID);
  sheet.sync(f, o, false);
  sheet.show();
  QCOMPARE(sheet.width(), kOfferSheetWidth);
  // The title keeps the markup as visible characters and cuts the 400 letters with an ellipsis, so
  // the name cannot push the sheet wider.
  const QString title = sheet.findChild<TextLabel*>(QStringLiteral("offer-big-title"))->text();
  QVERIFY(title.contains(QStringLiteral("<a href='x'>mallory</a>")));
  QVERIFY(title.contains(QChar(0x2026)));
  QVERIFY(title.size() < 120);
  // 1,000 items less the five listed. Item 5 must not exist, because the rows are numbered from 0.
  QCOMPARE(sheet.findChild<TextLabel*>(QStringLiteral("offer-big-more"))->text(),
           QStringLiteral("+995 more items"));
  QVERIFY(!sheet.findChild<QWidget*>(QStringLiteral("offer-big-item-5")));
  QCOMPARE(sheet.findChild<TextLabel*>(QStringLiteral("offer-big-summary"))->text(),
           QStringLiteral("1,000 item(s) · 487.8 KiB"));
}

void ReceiveTest::acceptDecision_data() {
  QTest::addColumn<bool>("replace");
  QTest::newRow("keep both") << false;
  QTest::newRow("replace") << true;
}

// Follows one conflict from the sheet to the disk: the inbox already has a report.txt, a second
// one is offered, and the click on Accept or Replace decides what the folder holds afterwards.
void ReceiveTest::acceptDecision() {
  QFETCH(bool, replace);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const fs::path src = alice.Dir();
  const fs::path inbox = fx.Engine().ReceiveDir();
  WriteFile(src / "report.txt", "the new report");
  WriteFile(inbox / "report.txt", "the old report");
  auto job = alice.OfferPaths(fx.Engine(), {src / "report.txt"});
  QVERIFY(job);
  QVERIFY(waitOffers(fx, 1));
  const QString sid = sid0(fx);
  auto* keepBoth = fx.Find<StatusPill>(QStringLiteral("offer-%1-keep-both").arg(sid));
  auto* accept = fx.Find<KitButton>(QStringLiteral("accept-") + sid);
  if (replace) {
    auto* seg = fx.Find<Segmented>(QStringLiteral("conflict-seg-") + sid);
    // Segment 1 is Replace. The click goes to the centre of the segment's own rectangle, so the
    // test does not depend on how wide the labels are.
    QTest::mouseClick(seg, Qt::LeftButton, {}, seg->segmentRect(1).center().toPoint());
    QVERIFY(fx.WaitForUpdate());
    QCOMPARE(fx.App().conflictChoice[sid.toStdString()], 1);
    // The pill and the button change together: the button says Replace from the moment when the
    // old file would be lost, before anything is accepted.
    QVERIFY(!keepBoth->isVisible());
    QCOMPARE(accept->text(), QStringLiteral("Replace"));
  } else {
    QVERIFY(keepBoth->isVisible());
    QCOMPARE(accept->text(), QStringLiteral("Accept"));
  }
  QTest::mouseClick(accept, Qt::LeftButton);
  QVERIFY(waitFinished(job));
  QCOMPARE(int(job->Snapshot().phase), int(engine::SendJobPhase::Completed));
  // The whole folder is listed rather than the expected names alone, so a leftover partial file
  // would be noticed too. It is sorted because a directory iterator gives no fixed order.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(inbox)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  if (replace) {
    // Exactly one name may be left: the new content is under the old name and no copy lies beside
    // it.
    QCOMPARE(names, std::vector<std::string>{"report.txt"});
    QCOMPARE(ReadFile(inbox / "report.txt"), std::string("the new report"));
  } else {
    QCOMPARE(names.size(), size_t(2));
    QCOMPARE(ReadFile(inbox / "report.txt"), std::string("the old report"));
    // How the second file gets its name is not this test's concern, so the new one is simply the
    // name that is not report.txt.
    const fs::path other = inbox / (names[0] == "report.txt" ? names[1] : names[0]);
    QCOMPARE(ReadFile(other), std::string("the new report"));
  }
  // The engine is done before the window has heard of it, so the sheet's going is waited for and
  // not checked at once.
  QVERIFY(QTest::qWaitFor([&] { return !fx.Find<QWidget>(QStringLiteral("offer-") + sid); }, 10000));
}

// Ticks the trust box, then declines: the tick must be dropped with the offer, the sender must
// hear "declined", and the sender must not be trusted afterwards.
void ReceiveTest::declineForgetsTrustAndRejects() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  auto job = alice.OfferText(fx.Engine(), "no thanks");
  QVERIFY(waitOffers(fx, 1));
  const QString sid = sid0(fx);
  auto* trust = fx.Find<QAbstractButton>(QStringLiteral("trust-sender-") + sid);
  QTest::mouseClick(trust, Qt::LeftButton, {}, QPoint(trust->width() / 2, trust->height() / 2));
  QVERIFY(fx.App().trustSenderChoice[sid.toStdString()]);
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("decline-") + sid), Qt::LeftButton);
  // Checked straight after the click, with no wait, so the click handler itself has to erase the
  // choice.
  QVERIFY(!fx.App().trustSenderChoice.contains(sid.toStdString()));
  QVERIFY(waitFinished(job));
  // This is the phase on the sender's side, which shows that the refusal travelled back and was
  // not taken for a lost connection or a cancel.
  QCOMPARE(int(job->Snapshot().phase), int(engine::SendJobPhase::Declined));
  QVERIFY(QTest::qWaitFor([&] { return !fx.Find<QWidget>(QStringLiteral("offer-") + sid); }, 10000));
  QVERIFY(!fx.Engine().IsPeerTrusted(alice.Engine().Fingerprint()));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("radar-block"))->isVisible());
}

void ReceiveTest::trustAfterAccept_data() {
  QTest::addColumn<bool>("settingsWritable");
  QTest::newRow("trust stored") << true;
  QTest::newRow("settings cannot be written") << false;
}

// Accepts with the trust box ticked, once with a settings file that can be written and once
// without. The transfer completes in both cases: storing the trust is a separate step whose
// failure shows in the toast and does not undo the receive.
void ReceiveTest::trustAfterAccept() {
  QFETCH(bool, settingsWritable);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  auto job = alice.OfferText(fx.Engine(), "trust me");
  QVERIFY(waitOffers(fx, 1));
  const QString sid = sid0(fx);
  if (!settingsWritable) {
    // A folder where the settings file goes: the rewrite cannot replace it.
    const fs::path settings = fx.Engine().SettingsPath();
    // Done after the offer is on screen, so the engine has started with normal settings. A file
    // cannot be renamed over a folder, and the folder inside keeps this one from being empty.
    fs::remove(settings);
    fs::create_directories(settings / "blocked");
  }
  auto* trust = fx.Find<QAbstractButton>(QStringLiteral("trust-sender-") + sid);
  QTest::mouseClick(trust, Qt::LeftButton, {}, QPoint(trust->width() / 2, trust->height() / 2));
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("accept-") + sid), Qt::LeftButton);
  // The choice is used up by the click, whether or not the trust can be stored later.
  QVERIFY(!fx.App().trustSenderChoice.contains(sid.toStdString()));
  QVERIFY(waitFinished(job));
  QCOMPARE(int(job->Snapshot().phase), int(engine::SendJobPhase::Completed));
  Toast* toast = fx.Window()->toast();
  const QString trusted = QStringLiteral("Trusted alice for automatic saving");
  QVERIFY(QTest::qWaitFor([&] { return toast->showing() && !toast->text().isEmpty(); }, 10000));
  if (settingsWritable) {
    QCOMPARE(toast->text(), trusted);
    QVERIFY(fx.Engine().IsPeerTrusted(alice.Engine().Fingerprint()));
    const auto peers = fx.Engine().TrustedPeers();
    // The stored entry holds the name from the offer and an empty platform, and the sender is
    // listed once.
    QCOMPARE(peers.size(), size_t(1));
    QCOMPARE(peers[0].Name, std::string("alice"));
    QCOMPARE(peers[0].Platform, std::string());
  } else {
    // The wording of the error depends on the system, so the test asks for some message that is
    // not the one for success.
    QVERIFY2(toast->text() != trusted, qPrintable(toast->text()));
    QVERIFY(!toast->text().isEmpty());
  }
}

void ReceiveTest::approveErrorKeepsSheet() {
  // Replace was chosen, then the conflicting file became a folder: replacing is no longer
  // possible, the error is a toast and the sheet stays until the offer goes.
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const fs::path src = alice.Dir();
  const fs::path inbox = fx.Engine().ReceiveDir();
  WriteFile(src / "doc.txt", "new");
  WriteFile(inbox / "doc.txt", "old");
  auto job = alice.OfferPaths(fx.Engine(), {src / "doc.txt"});
  QVERIFY(waitOffers(fx, 1));
  const QString sid = sid0(fx);
  auto* seg = fx.Find<Segmented>(QStringLiteral("conflict-seg-") + sid);
  // The choice is made while doc.txt is still a plain file, which is when the sheet offers the
  // switch at all.
  QTest::mouseClick(seg, Qt::LeftButton, {}, seg->segmentRect(1).center().toPoint());
  QVERIFY(fx.WaitForUpdate());
  // Changed behind the window's back: the sheet still offers Replace, so the click below sends a
  // decision that no longer fits the disk. The engine has to look at the folder again when it
  // approves.
  fs::remove(inbox / "doc.txt");
  fs::create_directories(inbox / "doc.txt" / "inside");
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("accept-") + sid), Qt::LeftButton);
  Toast* toast = fx.Window()->toast();
  QVERIFY(QTest::qWaitFor([&] { return toast->showing(); }, 10000));
  // The engine's error code is part of the toast, which tells this refusal apart from any other
  // error.
  QVERIFY2(toast->text().contains(QStringLiteral("FILE_ALREADY_EXISTS")), qPrintable(toast->text()));
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("offer-") + sid));
  // Enabled again after the failed try, so the user can change the choice and accept once more.
  // The offer is still pending in the engine as well.
  QVERIFY(fx.Find<QWidget>(QStringLiteral("accept-") + sid)->isEnabled());
  QCOMPARE(fx.Engine().PendingOffers().size(), size_t(1));
  // The sheet leaves because the offer does, and not because of the error before it.
  job->Cancel();
  QVERIFY(QTest::qWaitFor([&] { return !fx.Find<QWidget>(QStringLiteral("offer-") + sid); }, 20000));
  QVERIFY(fs::is_directory(inbox / "doc.txt" / "inside"));  // nothing was replaced
}

void ReceiveTest::senderCancelsBeforeAccept() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  auto job = alice.OfferText(fx.Engine(), "changed my mind");
  QVERIFY(waitOffers(fx, 1));
  const QString sid = sid0(fx);
  // Fetched before the cancel, because the click below has to hit the sheet as the user still sees
  // it.
  auto* accept = fx.Find<KitButton>(QStringLiteral("accept-") + sid);
  // The sender cancels; the receiver drops the offer before the window has heard of it (no event
  // is processed here), and the user's click comes in between.
  job->Cancel();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A plain sleep and not qWaitFor(): that would handle events, the sheet would vanish, and the
  // moment between the engine's change and the window's would be lost. The 20 seconds keep a
  // failed cancel from hanging the test.
  while (!fx.Engine().PendingOffers().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  QVERIFY(fx.Engine().PendingOffers().empty());
  // Calls the button directly, which runs its handler at once without going through the event loop
  // first.
  accept->click();
  Toast* toast = fx.Window()->toast();
  QVERIFY(QTest::qWaitFor([&] { return toast->showing(); }, 10000));
  // The engine refuses a session that is no longer pending, and the user gets to read why the
  // click had no effect.
  QVERIFY2(toast->text().contains(QStringLiteral("PERMISSION_DENIED")), qPrintable(toast->text()));
  QVERIFY(QTest::qWaitFor([&] { return !fx.Find<QWidget>(QStringLiteral("offer-") + sid); }, 10000));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("radar-block"))->isVisible());
}

// Receives two texts, one with links and one without, and checks the cards, their buttons and when
// the body of the tab becomes a scroll area.
void ReceiveTest::textCardsAndScrolling() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  LinkRecorder links;
  // Both web schemes go to the recorder, so the click on a link opens no browser on the machine
  // that runs the test.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &links, "open");
  QDesktopServices::setUrlHandler(QStringLiteral("http"), &links, "open");
  PeerDevice alice("alice"), bob("bob");
  ReceiveView* view = receiveView(fx);
  QVERIFY(view);
  QVERIFY(!view->bodyScrolls());

  // Two offers: the body scrolls.
  const std::string linked = "read https://first.example/a then http://second.example/b";
  auto j1 = alice.OfferText(fx.Engine(), linked);
  auto j2 = bob.OfferText(fx.Engine(), "plain words http:// only");
  QVERIFY(waitOffers(fx, 2));
  QVERIFY(view->bodyScrolls());
  for (const auto& o : fx.Engine().PendingOffers())
    QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("accept-") + QString::fromStdString(o.SessionID)),
                      Qt::LeftButton);
  QVERIFY(waitFinished(j1));
  QVERIFY(waitFinished(j2));
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().ReceivedTexts().size() == 2; }, 10000));
  QVERIFY(fx.Redraw());
  QVERIFY(view->bodyScrolls());  // texts: still a scroll area
  QVERIFY(fx.Find<QWidget>(QStringLiteral("radar-block"))->isVisible());

  // The two texts may arrive in either order, so each card is told apart by its text and not by
  // its position.
  for (const auto& t : fx.Engine().ReceivedTexts()) {
    const QString id = QString::fromStdString(t.ID);
    auto* card = fx.Find<ReceivedTextCard>(QStringLiteral("rx-text-") + id);
    QVERIFY(card);
    QCOMPARE(fx.Find<TextLabel>(QStringLiteral("rx-text-%1-time").arg(id))->text(),
             LocalClockTime(t.ReceivedAt));
    QCOMPARE(fx.Find<TextLabel>(QStringLiteral("rx-text-%1-body").arg(id))->text(),
             QString::fromStdString(t.Text));
    auto* open = fx.Find<QWidget>(QStringLiteral("open-link-") + id);
    if (t.Text == linked) {
      QVERIFY(open);
      QTest::mouseClick(open, Qt::LeftButton);
      // The second link in the text is left alone: one click opens the first address and nothing
      // else.
      QCOMPARE(links.opened, QList<QUrl>{QUrl(QStringLiteral("https://first.example/a"))});
      QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("copy-text-") + id), Qt::LeftButton);
      // The clipboard gets the whole text as received, not just the link that was found in it.
      QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(linked));
      QVERIFY(fx.Redraw());
      QCOMPARE(fx.Window()->toast()->text(), QStringLiteral("Copied to clipboard"));
    } else {
      QVERIFY(!open);
    }
  }
  // The recorder is a local object, so the handlers are taken off before it goes out of scope.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

  // Dismissing both: the cards go and the body no longer scrolls.
  for (const auto& t : fx.Engine().ReceivedTexts())
    QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("dismiss-text-") + QString::fromStdString(t.ID)),
                      Qt::LeftButton);
  // The redraw is part of the condition: each try brings the window up to date first and then asks
  // whether the body has stopped scrolling.
  QVERIFY(QTest::qWaitFor([&] { return fx.Redraw() && !view->bodyScrolls(); }, 10000));
  QVERIFY(fx.Engine().ReceivedTexts().empty());
  QVERIFY(view->findChildren<ReceivedTextCard*>().isEmpty());
}

void ReceiveTest::radarPeersAndClick() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(fx.Redraw());
  auto* radar = receiveView(fx)->radar();
  // Without devices around, the radar shows its emblem and no chips.
  QVERIFY(radar->isEmblem());
  fx.AddNearbyPeers(3);
  QVERIFY(fx.Redraw());
  QCOMPARE(radar->chips().size(), size_t(3));
  const auto peers = fx.Engine().NearbyPeers();
  // Chips are looked up by peer ID, so the check holds in whatever order the radar places them.
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto* chip =
        fx.Find<RadarChip>(QStringLiteral("radar-peer-") + QString::fromStdString(peers[i].ID));
    QVERIFY(chip);
    QCOMPARE(chip->peer().icon, RadarIconForPlatform(peers[i].Platform));
    QCOMPARE(chip->peer().sub, QString::fromStdString(peers[i].Platform));
  }
  // Makes sure that the sample has a phone in it. Without one, the loop above would compare laptop
  // icons alone.
  QVERIFY(std::any_of(peers.begin(), peers.end(), [](const auto& p) { return p.Platform == "iOS"; }));
  // The pulse runs while the radar is on screen and online, and stops with the tab.
  QVERIFY(QTest::qWaitFor([] { return AnimationDriver::Instance().Running(); }, 5000));
  // The chip widget has a margin around it; the offset starts behind kMargin so that the click
  // lands on the chip itself.
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("radar-peer-") + QString::fromStdString(peers[1].ID)),
                    Qt::LeftButton, {}, QPoint(RadarChip::kMargin + 58, RadarChip::kMargin + 36));
  QVERIFY(fx.WaitForUpdate());
  // Clicking a device leads to the Send tab, and with the radar off screen the shared animation
  // driver has to come to rest.
  QCOMPARE(fx.App().activeTab, QStringLiteral("send"));
  QVERIFY(QTest::qWaitFor([] { return !AnimationDriver::Instance().Running(); }, 5000));
}

// Replaces the system's address by a value the test controls, takes it away and gives it back. The
// pill, the radar and both dialogs are checked at each stage.
void ReceiveTest::lanEventFlipsPillAndDialogs() {
  auto lan = std::make_shared<std::optional<std::string>>("10.20.30.40");
  auto mu = std::make_shared<std::mutex>();
  FixtureOptions opts;
  // The engine may call this from a thread of its own, hence the mutex. The shared pointers keep
  // value and mutex alive for as long as the engine holds the callback.
  opts.lanLookup = [lan, mu]() -> std::optional<std::string> {
    std::lock_guard lk(*mu);
    return *lan;
  };
  DesktopFixture fx(opts);
  QVERIFY(fx.Started());
  QVERIFY(fx.Redraw());
  auto* pill = fx.Find<StatusPill>(QStringLiteral("status-pill"));
  QCOMPARE(pill->text(), QStringLiteral("Ready to Receive"));
  QCOMPARE(pill->tone(), int(kToneSuccess));
  auto* radar = receiveView(fx)->radar();
  QVERIFY(radar->animating());

  // The network goes away: the engine's event (not a poll) flips the pill.
  {
    std::lock_guard lk(*mu);
    lan->reset();
  }
  QVERIFY(fx.Redraw());
  QCOMPARE(pill->text(), QStringLiteral("Ready to Receive"));  // nothing asks the system per update
  // Makes the engine look the address up now. It finds the change and sends the event that the
  // window follows.
  fx.Engine().CheckLANStatus();
  QVERIFY(QTest::qWaitFor([&] { return pill->text() == QStringLiteral("Offline"); }, 10000));
  QCOMPARE(pill->tone(), int(kToneWarning));
  // Offline, the radar falls back to its emblem and stands still, which in turn lets the animation
  // driver stop.
  QVERIFY(radar->isEmblem());
  QVERIFY(!radar->animating());
  QVERIFY(QTest::qWaitFor([] { return !AnimationDriver::Instance().Running(); }, 5000));

  // Network info offline: "Not connected", the port still shown.
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("show-net-info")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(fx.Find<SettingRow>(QStringLiteral("net-info-ip"))->subtitle()->text(),
           QStringLiteral("Not connected"));
  const QString port = QString::number(fx.Engine().LANStatus().port);
  // The engine keeps a real port while the network is away, and the dialog shows that same number.
  QVERIFY(port != QStringLiteral("0"));
  QCOMPARE(fx.Find<SettingRow>(QStringLiteral("net-info-port"))->subtitle()->text(), port);
  QCOMPARE(fx.Find<SettingRow>(QStringLiteral("net-info-save-folder"))->subtitle()->text(),
           QStringLiteral("inbox"));
  QCOMPARE(fx.Find<SettingRow>(QStringLiteral("net-info-device-name"))->subtitle()->text(),
           QString::fromStdString(fx.Engine().Settings().DeviceName));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("modal-open-dir")));
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("btn-close-info")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().infoModalOpen);

  // The code dialog offline shows the engine's words in red, no QR and no digits.
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("show-conn-code")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  auto* error = fx.Find<TextLabel>(QStringLiteral("code-error"));
  QVERIFY(error->isVisible());
  // The sentence comes from the engine, so the dialog passes the error on and does not word its
  // own.
  QCOMPARE(error->text(), QStringLiteral("connect to Wi-Fi or Ethernet LAN to generate a connection code"));
  QCOMPARE(error->color(), QColor(0xD7, 0x00, 0x15));
  // The three parts that need a code are hidden, so an old code cannot be read or copied while the
  // machine is offline.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("code-qr"))->isVisible());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("code-pin-box"))->isVisible());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("btn-copy-code"))->isVisible());

  // The network comes back while the dialog is open: the dialog follows with a fresh code.
  {
    std::lock_guard lk(*mu);
    *lan = "10.20.30.41";
  }
  // The new address ends in 41 and not 40, so the check of the info dialog at the end proves that
  // it shows the new lookup and not a remembered value.
  fx.Engine().CheckLANStatus();
  QVERIFY(
      QTest::qWaitFor([&] { return fx.Find<QWidget>(QStringLiteral("code-pin-box"))->isVisible(); }, 10000));
  QVERIFY(!error->isVisible());
  QCOMPARE(pill->isVisible(), true);
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("btn-close-code")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(pill->text(), QStringLiteral("Ready to Receive"));

  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("show-net-info")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  // A real address is wrapped for left-to-right display, so that its parts keep their order in a
  // right-to-left language. "Not connected" above is a translated sentence and goes without.
  QCOMPARE(fx.Find<SettingRow>(QStringLiteral("net-info-ip"))->subtitle()->text(),
           LtrIsolate(QStringLiteral("10.20.30.41")));
}

void ReceiveTest::connectionCode() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(fx.Redraw());
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("show-conn-code")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  auto* pin = fx.Find<TextLabel>(QStringLiteral("code-pin"));
  const QString first = pin->text();
  // Six digits with a space in the middle, seven characters in all. The dialog has no error to
  // show here because the fixture starts out connected.
  QVERIFY2(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$")).match(first).hasMatch(), qPrintable(first));
  auto* qr = fx.Find<QRCode>(QStringLiteral("code-qr"));
  QVERIFY(qr->isVisible());
  QVERIFY(!qr->modules().empty());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("code-error"))->isVisible());
  // A copy, since the widget's modules change with the refresh below.
  const auto firstQR = qr->modules();

  // Refresh issues a fresh bundle: another code and another invitation.
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("btn-refresh-code")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  // Digits and QR code come from the same bundle, so both have to change. If one stayed, the two
  // ways of pairing would belong to different codes.
  QVERIFY(pin->text() != first);
  QVERIFY(qr->modules() != firstQR);

  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("btn-copy-code")), Qt::LeftButton);
  const QString copied = QGuiApplication::clipboard()->text();
  // The copied code is just what the label shows, space included, which makes it seven characters.
  QCOMPARE(copied, pin->text());
  QCOMPARE(copied.size(), 7);
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(fx.Window()->toast()->text(), QStringLiteral("Copied to clipboard"));

  // Closing and opening again issues another bundle.
  const QString second = pin->text();
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("btn-close-code")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  // Closing removes the dialog's widgets, so the pointers pin and qr must not be used from here
  // on. The code is looked up anew after reopening.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("code-pin")));
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("show-conn-code")), Qt::LeftButton);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.Find<TextLabel>(QStringLiteral("code-pin"))->text() != second);
}

// Each row gives a state, the bytes confirmed and the receiver's error, and expects the stage's
// flags, its status line and its title.
void ReceiveTest::inboundModel_data() {
  QTest::addColumn<QString>("state");
  QTest::addColumn<qint64>("confirmed");
  QTest::addColumn<QString>("error");
  QTest::addColumn<QString>("sender");
  QTest::addColumn<QString>("flags");  // a active, d data phase, p preparing, c completed, f failed
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("title");
  // The name from outside is isolated within the title, whatever its writing direction. The
  // fallback "Device" in the last row is the program's own word and is not.
  const QString isolated = QStringLiteral("Received from \u2068Eve\u2069");
  // Preparing means active with nothing confirmed yet. The next row differs by its first 10 bytes,
  // and the "p" is gone.
  QTest::newRow("waiting, nothing yet: preparing") << "WAITING" << qint64(0) << ""
                                                   << "Eve"
                                                   << "adp"
                                                   << "IN PROGRESS" << isolated;
  QTest::newRow("running with bytes") << "RUNNING" << qint64(10) << ""
                                      << "Eve"
                                      << "ad"
                                      << "IN PROGRESS" << isolated;
  QTest::newRow("completed") << "COMPLETED" << qint64(30) << ""
                             << "Eve"
                             << "c"
                             << "COMPLETED" << isolated;
  // An interrupted receive keeps its state as the status even though there is an error text,
  // unlike the failed and cancelled rows, where the receiver's words take its place.
  QTest::newRow("interrupted") << "INTERRUPTED" << qint64(10) << "disk full"
                               << "Eve"
                               << "f"
                               << "INTERRUPTED" << isolated;
  QTest::newRow("failed with the receiver's error") << "FAILED" << qint64(10) << "checksum mismatch"
                                                    << "Eve"
                                                    << "f"
                                                    << "checksum mismatch" << isolated;
  // Without an error text the status falls back to the name of the state, so the line is not left
  // blank.
  QTest::newRow("failed without an error") << "FAILED" << qint64(0) << ""
                                           << "Eve"
                                           << "f"
                                           << "FAILED" << isolated;
  QTest::newRow("cancelled with the receiver's error") << "CANCELLED" << qint64(0) << "cancelled by sender"
                                                       << "Eve"
                                                       << "f"
                                                       << "cancelled by sender" << isolated;
  QTest::newRow("no sender name: Device") << "RUNNING" << qint64(1) << ""
                                          << ""
                                          << "ad"
                                          << "IN PROGRESS"
                                          << "Received from Device";
}

void ReceiveTest::inboundModel() {
  QFETCH(QString, state);
  QFETCH(qint64, confirmed);
  QFETCH(QString, error);
  QFETCH(QString, sender);
  QFETCH(QString, flags);
  QFETCH(QString, status);
  QFETCH(QString, title);
  engine::ReceiveSessionView v;
  v.SessionID = "s1";
  v.SenderName = sender.toStdString();
  v.State = state.toStdString();
  v.ConfirmedBytes = confirmed;
  v.TotalBytes = 30;
  v.ErrorMessage = error.toStdString();
  v.ReceiveDir = "/inbox";
  v.StartedAt = FromMillis(1'700'000'000'000);
  v.Manifest.kind = "batch";
  // One item of each kind, 10 bytes each, which makes up the total of 30 set above.
  for (const char* kind : {"file", "text", "folder"}) {
    engine::Manifest item;
    item.transferId = std::string("t-") + kind;
    item.kind = kind;
    item.name = std::string("name-") + kind;
    item.sizeBytes = 10;
    v.Manifest.items.push_back(item);
  }
  // Keyed by the item's transferId. The text has no entry, and the folder was saved under another
  // name than the one offered, so a row must take its path from here and not build it from the
  // name.
  v.SavedPaths["t-file"] = "/inbox/name-file";
  v.SavedPaths["t-folder"] = "/inbox/name-folder (2)";
  Frame f;
  f.tag = "en";
  const StageModel m = InboundStageModel(v, f);
  QCOMPARE(m.idPrefix, QStringLiteral("inbound-s1"));
  QVERIFY(!m.outbound);
  // Five flags become one string, so that a single comparison shows all of them when it fails. The
  // letters are added in a fixed order, and the table has to use the same one.
  QString got;
  if (m.active) got += 'a';
  if (m.dataPhase) got += 'd';
  if (m.preparing) got += 'p';
  if (m.completed) got += 'c';
  if (m.failed) got += 'f';
  QCOMPARE(got, flags);
  QCOMPARE(m.status, status);
  QCOMPARE(m.title, title);
  QCOMPARE(m.confirmed, confirmed);
  QCOMPARE(m.total, int64_t(30));
  QCOMPARE(m.receiveDir, std::string("/inbox"));
  QVERIFY(m.startedAt == v.StartedAt);
  // No completion time was set in the view, so the model has to leave it at its default, in the
  // completed row too.
  QVERIFY(m.completedAt == TimePoint{});
  // Rows by "transferId"; a text is named "Text"; saved paths where the receiver has them.
  QCOMPARE(m.rows.size(), size_t(3));
  QCOMPARE(m.rows[0].ID, std::string("t-file"));
  QCOMPARE(m.rows[0].Name, std::string("name-file"));
  QCOMPARE(m.rows[0].SavedPath, std::string("/inbox/name-file"));
  QCOMPARE(m.rows[1].Name, std::string("Text"));
  QCOMPARE(m.rows[1].Kind, std::string("text"));
  QCOMPARE(m.rows[1].SavedPath, std::string());
  QCOMPARE(m.rows[2].SavedPath, std::string("/inbox/name-folder (2)"));

  // A single item is its own row.
  v.Manifest = v.Manifest.items[0];
  // The manifest is now the file itself and has no items of its own, yet the stage still needs a
  // row to show.
  QCOMPARE(InboundStageModel(v, f).rows.size(), size_t(1));
}

void ReceiveTest::stageFailedLook() {
  // A receive that ended in an error: the danger look with the receiver's words, no Cancel, no
  // open-folder and no reveal buttons, Done only.
  DesktopFixture fx;
  QVERIFY(fx.Started());
  engine::ReceiveSessionView v;
  v.SessionID = "bad";
  v.SenderName = "Eve";
  v.State = engine::HistoryState::Failed;
  v.ErrorMessage = "<b>checksum</b> mismatch";
  v.Manifest.kind = "file";
  v.Manifest.transferId = "t1";
  v.Manifest.name = "a.bin";
  v.Manifest.sizeBytes = 100;
  v.ConfirmedBytes = 40;
  v.TotalBytes = 100;
  v.ReceiveDir = fx.Engine().ReceiveDir();
  // A saved path is given on purpose: even with one, a failed receive must not offer to reveal the
  // file.
  v.SavedPaths["t1"] = fx.Engine().ReceiveDir() + "/a.bin";
  QWidget host;
  host.resize(700, 600);
  auto* stage = new TransferStage(fx.App(), &host);
  stage->resize(680, 580);
  host.show();
  // Set up before the first sync, so that a signal sent by the sync itself would be counted as
  // well.
  QSignalSpy dones(stage, &TransferStage::doneRequested);
  stage->sync(fx.App().buildFrame(), InboundStageModel(v, fx.App().buildFrame()));
  auto part = [&](const char* suffix) {
    return stage->findChild<QWidget*>(QStringLiteral("inbound-bad") + QLatin1String(suffix));
  };
  auto* status = qobject_cast<TextLabel*>(part("-status"));
  // The error text comes from outside the window, so its markup has to appear as plain characters.
  QCOMPARE(status->text(), QStringLiteral("<b>checksum</b> mismatch"));
  auto* pct = qobject_cast<TextLabel*>(part("-pct"));
  // 40 of 100 bytes: the stage stops at the progress it had reached, now in the danger colour.
  QCOMPARE(pct->text(), QStringLiteral("40%"));
  QCOMPARE(pct->color(), CurrentTheme().danger);
  QVERIFY(!part("-btn-cancel")->isVisibleTo(stage));
  QVERIFY(!part("-btn-open-dir")->isVisibleTo(stage));
  QVERIFY(!part("-reveal-0")->isVisibleTo(stage));
  QVERIFY(part("-btn-done")->isVisibleTo(stage));
  QTest::mouseClick(part("-btn-done"), Qt::LeftButton);
  QCOMPARE(dones.count(), 1);
}

// Keeps two receives running at once by holding their senders, so that the stages, the keyboard
// focus and each Cancel can be checked without racing the data.
void ReceiveTest::stagesWhileRunningAndCancel() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  ReceiveView* view = receiveView(fx);
  const fs::path src = fx.ConfigDir() + "/outgoing";
  WriteFile(src / "small.txt", "0123456789");
  WriteFile(src / "big.bin", std::string(3 << 20, 'b'));
  const fs::path inbox = fx.Engine().ReceiveDir();

  // Two senders, each accepted and then held after its first data frame.
  auto first =
      std::make_unique<HeldSend>(fx.Engine(), "First Sender", drafts({src / "small.txt", src / "big.bin"}));
  // The first offer is accepted before the second is made, so sid0() refers to a single pending
  // offer each time.
  QVERIFY(waitOffers(fx, 1));
  const std::string firstSid = sid0(fx).toStdString();
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("accept-") + sid0(fx)), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return first->held(); }, 30000));
  // The accepted sheet had the keyboard focus: the stage that replaces it takes it over (its
  // Cancel), rather than Qt passing it on to the sidebar.
  QVERIFY(QTest::qWaitFor([&] { return fx.Redraw() && view->showingStage(); }, 20000));
  // Focus on Cancel shows that a user who accepted by keyboard can go on from the new stage.
  QCOMPARE(fx.Window()->focusWidget(), stagePart(fx, firstSid, "-btn-cancel"));
  auto second = std::make_unique<HeldSend>(fx.Engine(), "Second Sender", drafts({src / "big.bin"}));
  QVERIFY(waitOffers(fx, 1));
  // An offer waiting takes the tab from the running receive.
  QVERIFY(!view->showingStage());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("offer-") + sid0(fx))->isVisible());
  // Saved before the click, because the offer leaves the pending list once it is accepted and
  // sid0() would then return an empty string.
  const std::string secondSid = sid0(fx).toStdString();
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("accept-") + sid0(fx)), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return second->held(); }, 30000));
  QVERIFY(QTest::qWaitFor(
      [&] {
        // The first receive must have confirmed at least 10 bytes, the full size of small.txt, so
        // that its second file is the one under way in the checks below.
        const auto active = fx.Engine().ActiveReceiveSessions();
        return active.size() == 2 && active[0].ConfirmedBytes >= 10;
      },
      30000));
  QVERIFY(fx.Redraw());
  // Of two stages, the one of the offer just accepted takes the focus.
  QCOMPARE(fx.Window()->focusWidget(), stagePart(fx, secondSid, "-btn-cancel"));

  // One stage per running receive, in the receiver's order; the radar is gone.
  const auto active = fx.Engine().ActiveReceiveSessions();
  QVERIFY(view->showingStage());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("radar-block"))->isVisible());
  QCOMPARE(view->stages().size(), size_t(2));
  // The stages have to stand in the engine's order, so each one is compared with the session at
  // the same index.
  for (size_t i = 0; i < 2; ++i)
    QCOMPARE(view->stages()[i]->prefix(),
             QStringLiteral("inbound-") + QString::fromStdString(active[i].SessionID));
  const std::string sid1 = active[0].SessionID, sid2 = active[1].SessionID;
  QCOMPARE(active[0].SenderName, std::string("First Sender"));
  QCOMPARE(stagePart<TextLabel>(fx, sid1, "-title")->text(),
           QStringLiteral("Received from \u2068First Sender\u2069"));
  QCOMPARE(stagePart<TextLabel>(fx, sid1, "-status")->text(), QStringLiteral("IN PROGRESS"));
  QVERIFY(stagePart(fx, sid1, "-hero")->isVisible());
  QVERIFY(stagePart(fx, sid1, "-btn-cancel")->isVisible());
  QVERIFY(!stagePart(fx, sid1, "-btn-done")->isVisible());
  QVERIFY(!stagePart(fx, sid1, "-btn-open-dir")->isVisible());
  // The small file is in, the big one under way; no reveal while running.
  const auto items = OfferItems(active[0].Manifest);
  // A row's name holds both the position and the transferId, so this finds the row only if the
  // right item is in the right place.
  QVERIFY(
      fx.Find<QWidget>(QStringLiteral("inbound-%1-item-0-%2")
                           .arg(QString::fromStdString(sid1), QString::fromStdString(items[0].transferId))));
  auto* row1 =
      fx.Find<QWidget>(QStringLiteral("inbound-%1-item-1-%2")
                           .arg(QString::fromStdString(sid1), QString::fromStdString(items[1].transferId)));
  QVERIFY(row1);
  QVERIFY(row1->findChild<QProgressBar*>()->isVisible());
  QCOMPARE(row1->findChild<QProgressBar*>()->accessibleName(), QStringLiteral("big.bin"));
  QVERIFY(!stagePart(fx, sid1, "-reveal-0")->isVisible());
  // One file is in and the second is under way, and the pill says 2 / 2: the item being received
  // counts as well.
  QCOMPARE(stagePart<StatusPill>(fx, sid1, "-pill-items")->text(), LtrIsolate(QStringLiteral("2 / 2")));

  // Cancel on the first stage ends that receive only; the second stays on screen.
  QTest::mouseClick(stagePart(fx, sid1, "-btn-cancel"), Qt::LeftButton);
  // First the engine, then the window: if this test fails, the step that timed out tells which of
  // the two did not follow the cancel.
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().ActiveReceiveSessions().size() == 1; }, 20000));
  QVERIFY(QTest::qWaitFor([&] { return fx.Redraw() && view->stages().size() == 1; }, 20000));
  QVERIFY(!stagePart(fx, sid1, "-hero"));
  QVERIFY(stagePart(fx, sid2, "-hero")->isVisible());
  // The sender's thread still waits in its frame callback and learns of the cancel once it is let
  // go. Asking for the outcome first would use up its one-minute limit.
  first->release();
  const auto out1 = first->outcome();
  QVERIFY(out1.has_value());
  // Two layers: the optional says that the send has ended in time, and the status within it must
  // be an error.
  QVERIFY(!out1->has_value());  // the sender learns that the receive ended

  // Cancel the second: no stage is left and no summary, so the radar returns.
  QTest::mouseClick(stagePart(fx, sid2, "-btn-cancel"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return fx.Redraw() && !view->showingStage(); }, 20000));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("radar-block"))->isVisible());
  QVERIFY(!stagePart(fx, sid2, "-hero"));
  // A cancelled receive leaves no summary behind; with one, the stage would stay on screen instead
  // of the radar.
  QVERIFY(!fx.Engine().CompletedReceiveSummary());
  second->release();
  QVERIFY(second->outcome().has_value());
  // Nothing of either receive was committed.
  QVERIFY(!fs::exists(inbox / "small.txt"));
  QVERIFY(!fs::exists(inbox / "big.bin"));
}

// Takes one receive of two files, a folder and a text to its end and tries each button of the
// finished stage, also with a file that has gone and with no program to open folders.
void ReceiveTest::stageCompletedRevealAndDone() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  LinkRecorder urls;  // the open-folder button's and the reveal's file URLs
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "open");
  // A process-wide switch, like the URL handler above, so both are set back at the end of the
  // test.
  SetRevealOutsideLiveApp(true);
  ReceiveView* view = receiveView(fx);
  PeerDevice alice("alice"), bob("bob");
  const fs::path src = alice.Dir();
  const fs::path inbox = fx.Engine().ReceiveDir();
  WriteFile(src / "a.txt", "alpha");
  WriteFile(src / "b.txt", "bravo");
  WriteFile(src / "album" / "1.jpg", "jpg");
  // The order fixes the numbers of the reveal buttons used below: a.txt is 0, b.txt is 1, the
  // album is 2 and the note added next is 3.
  auto items = drafts({src / "a.txt", src / "b.txt", src / "album"});
  items.push_back(*engine::PrepareTextDraftItem("a note"));
  auto job = alice.Offer(fx.Engine(), items);
  QVERIFY(waitOffers(fx, 1));
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("accept-") + sid0(fx)), Qt::LeftButton);
  QVERIFY(waitFinished(job));
  // The sender may finish a moment before the receiver has its summary ready, so this is a wait of
  // its own.
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().CompletedReceiveSummary().has_value(); }, 20000));
  QVERIFY(fx.Redraw());
  // A copy, so that the session ID and the folder remain usable after the summary is dismissed
  // below.
  const auto summary = *fx.Engine().CompletedReceiveSummary();
  const std::string sid = summary.SessionID;

  // The finished receive: 100 % in Success, every item counted, reveal buttons for the saved
  // files and the folder, the text without one; the open-folder button and Done.
  QVERIFY(view->showingStage());
  QCOMPARE(view->stages().size(), size_t(1));
  QCOMPARE(stagePart<TextLabel>(fx, sid, "-title")->text(),
           QStringLiteral("Received from \u2068alice\u2069"));
  QCOMPARE(stagePart<TextLabel>(fx, sid, "-status")->text(), QStringLiteral("COMPLETED"));
  QCOMPARE(stagePart<TextLabel>(fx, sid, "-pct")->text(), QStringLiteral("100%"));
  QCOMPARE(stagePart<TextLabel>(fx, sid, "-pct")->color(), CurrentTheme().success);
  // A text has no file to reveal but is an item like the others, so all four are counted.
  QCOMPARE(stagePart<StatusPill>(fx, sid, "-pill-items")->text(), LtrIsolate(QStringLiteral("4 / 4")));
  QVERIFY(stagePart(fx, sid, "-pill-time")->isVisible());
  QVERIFY(!stagePart(fx, sid, "-btn-cancel")->isVisible());
  // Accepted with a click: the keyboard focus went to the stage, and from its Cancel on to Done
  // when the receive finished (not along the tab chain to a reveal button).
  QCOMPARE(fx.Window()->focusWidget(), stagePart(fx, sid, "-btn-done"));
  for (int i = 0; i < 3; ++i) {
    auto* reveal =
        fx.Find<KitButton>(QStringLiteral("inbound-%1-reveal-%2").arg(QString::fromStdString(sid)).arg(i));
    QVERIFY(reveal->isVisible());
    QCOMPARE(reveal->text(), QStringLiteral("Show in Folder"));
  }
  QVERIFY(!stagePart(fx, sid, "-reveal-3")->isVisible());
  auto* open = stagePart<KitButton>(fx, sid, "-btn-open-dir");
  QVERIFY(open->isVisible());
  QCOMPARE(open->accessibleName(), QStringLiteral("Open Save Folder"));
  // The layout must not squeeze the button to less than its label needs.
  QVERIFY(open->width() >= open->sizeHint().width());

  // Reveal goes to the item's saved path: a.txt is gone (the toast says so), b.txt is shown (no
  // file manager on this bus-less test: its folder is opened).
  QVERIFY(fs::remove(inbox / "a.txt"));
  QTest::mouseClick(stagePart(fx, sid, "-reveal-0"), Qt::LeftButton);
  Toast* toast = fx.Window()->toast();
  QVERIFY(QTest::qWaitFor([&] { return toast->showing(); }, 10000));
  QCOMPARE(toast->text(), QStringLiteral("The file is no longer at its saved location."));
  // For a missing file the toast is the whole answer: no folder may be opened along with it.
  QVERIFY(urls.opened.isEmpty());
  QTest::mouseClick(stagePart(fx, sid, "-reveal-1"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return !urls.opened.isEmpty(); }, 10000));
  // The folder that holds b.txt, not the file itself. takeFirst() empties the list again, so the
  // next wait cannot be met by this URL.
  QCOMPARE(urls.opened.takeFirst(), QUrl::fromLocalFile(QString::fromStdString(inbox.string())));
  QTest::mouseClick(open, Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return !urls.opened.isEmpty(); }, 10000));
  QCOMPARE(urls.opened.takeFirst(), QUrl::fromLocalFile(QString::fromStdString(summary.ReceiveDir)));
  // A desktop with nothing to open folders with: both buttons say so instead of doing nothing.
  SetFolderOpenerForTests([](const QUrl&) { return false; });
  // Each button with the folder its message has to name. For the reveal that is the folder around
  // b.txt.
  const std::pair<const char*, std::string> refused[] = {{"-btn-open-dir", summary.ReceiveDir},
                                                         {"-reveal-1", inbox.string()}};
  for (const auto& [button, folder] : refused) {
    QTest::mouseClick(stagePart(fx, sid, button), Qt::LeftButton);
    const QString said = QStringLiteral("no application could open ") + QString::fromStdString(folder);
    QVERIFY2(QTest::qWaitFor([&] { return toast->showing() && toast->text() == said; }, 10000),
             qPrintable(toast->text()));
    // The next round may expect the very same words, so the old toast has to go first or it would
    // pass for the new one.
    toast->dismiss();
  }
  SetFolderOpenerForTests({});
  // The refusing opener stood in for the whole step, so nothing reached the URL handler meanwhile.
  QVERIFY(urls.opened.isEmpty());

  // A new offer takes the tab from the summary; declining it brings the same stage back.
  auto other = bob.OfferText(fx.Engine(), "one more");
  QVERIFY(waitOffers(fx, 1));
  QVERIFY(!view->showingStage());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("offer-") + sid0(fx))->isVisible());
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("decline-") + sid0(fx)), Qt::LeftButton);
  QVERIFY(waitFinished(other));
  // Declining adds no summary of its own and leaves the earlier one in place, so the layout goes
  // back from the sheet to the same session's stage.
  QVERIFY(QTest::qWaitFor([&] { return fx.Redraw() && view->showingStage(); }, 10000));
  QVERIFY(stagePart(fx, sid, "-hero")->isVisible());

  // Done dismisses the summary: home again, without the stage's ids.
  QTest::mouseClick(stagePart(fx, sid, "-btn-done"), Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return fx.Redraw() && !view->showingStage(); }, 10000));
  // The summary has to be gone from the engine and not just hidden, or the stage would come back
  // with the next update.
  QVERIFY(!fx.Engine().CompletedReceiveSummary());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("radar-block"))->isVisible());
  QVERIFY(!stagePart(fx, sid, "-hero"));
  SetRevealOutsideLiveApp(false);
  // The handler points to the local recorder, which is destroyed when this function returns.
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// Written out in place of QTEST_MAIN because the environment has to be changed before the
// QApplication exists; a connection to the session bus made earlier would not notice the change.
int main(int argc, char** argv) {
  // No session bus: the reveal cannot reach a file manager (not even the user's own) and opens the
  // folder through the recorded URL handler instead.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quornale-receive-test");
  QApplication app(argc, argv);
  ReceiveTest test;
  // Tells QTest where the sources lie, which QTEST_MAIN would otherwise have done.
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&test, argc, argv);
}
#include "receive_test.moc"
#include "support/files.hpp"
