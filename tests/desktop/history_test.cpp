// The History tab on a real loopback engine: the rules as tables (search, sorts with ties, state
// badges, the built-in dialog wordings), the list and trash views over the fixture's own history
// store, and the row and bulk actions on real files received from a second engine, with their
// dialogs and undo toasts.
#include <sys/stat.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "desktop/history/history_actions.hpp"
#include "desktop/history/history_logic.hpp"
#include "desktop/history/history_view.hpp"
#include "desktop/history/history_widgets.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/segmented.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/overlay/dialog_layer.hpp"
#include "desktop/overlay/toast.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"
#include "support/files.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;
using engine::HistoryItem;
using engine::HistoryRecord;

namespace {

using quornale::testing::WriteFile;

// Checks the history rules as plain functions over tables, then drives the History tab of a
// running fixture window against that fixture's own store. View tests save records straight into
// the store or receive real files from a second engine, click widgets found by object name, and
// compare app state, store, files and toasts. Work started by a click may finish on the serial
// worker, so settle() or waitToast() comes before its results are checked, and a changed App()
// field needs a redraw first. Each view test builds its own fixture; the English locale set in
// initTestCase is shared.
HistoryItem item(const std::string& tid, const std::string& name, const std::string& saved = {},
                 const std::string& kind = "file", int64_t size = 10) {
  HistoryItem i;
  i.TransferID = tid;
  i.Kind = kind;
  i.Name = name;
  i.SizeBytes = size;
  i.SavedPath = saved;
  return i;
}

// The total is taken as given and not summed from the items, so a test can set the size of a
// record apart from its item sizes. The session ID is derived from the record ID ("r1" gives
// "s-r1"), which keeps it distinct as long as the IDs are.
HistoryRecord record(const std::string& id, bool outbound, const std::string& peer,
                     std::vector<HistoryItem> items, const std::string& state = "COMPLETED",
                     int64_t updated = 1'700'000'000'000, int64_t total = 10) {
  HistoryRecord r;
  r.ID = id;
  r.Outbound = outbound;
  r.PeerName = peer;
  r.SessionID = "s-" + id;
  r.Items = std::move(items);
  r.State = state;
  r.TotalBytes = total;
  r.ConfirmedBytes = total;
  r.UpdatedAtMilli = updated;
  return r;
}

// Keeps the order of the records, so comparing the result checks the order as well as the set.
std::vector<std::string> ids(const std::vector<HistoryRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.ID);
  return out;
}

// Gives null when the window has no "history" view or the view is of another type; showHistory()
// turns that into a plain failure.
HistoryView* historyView(DesktopFixture& fx) {
  return qobject_cast<HistoryView*>(fx.Window()->view(QStringLiteral("history")));
}

// Opens the History tab and waits for it to show the store's current state.
bool showHistory(DesktopFixture& fx) {
  fx.App().setActiveTab(QStringLiteral("history"));
  return fx.Redraw() && historyView(fx) != nullptr;
}

// Waits until the serial worker ran everything posted so far, then for a window update.
bool settle(DesktopFixture& fx) {
  // The order matters: Drain() lets the posted jobs finish, processEvents() then delivers what
  // they queued for this thread, and only after that can a redraw show their results.
  fx.Runtime().Worker().Drain();
  QCoreApplication::processEvents();
  return fx.Redraw();
}

// Checks the widget first, so that a missing, hidden or disabled one is reported by name and not
// as a puzzling mismatch later. A failed check returns from click() only: the test is marked as
// failed, but the caller goes on with its next line.
void click(QWidget* w) {
  QVERIFY2(w, "no such widget");
  QVERIFY2(w->isVisible(), qPrintable(w->objectName() + " is hidden"));
  QVERIFY2(w->isEnabled(), qPrintable(w->objectName() + " is disabled"));
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
}

// Polls with a zero timeout instead of blocking in WaitFor(), so the event loop keeps running
// while the transfer is under way. A null job counts as unfinished and gives false after 60
// seconds.
bool waitFinished(const std::shared_ptr<engine::SendJob>& job) {
  return QTest::qWaitFor([&] { return job && job->WaitFor(std::chrono::milliseconds(0)); }, 60000);
}

// A second engine sends `names` (created in its folder) to the fixture, which accepts through
// the engine; returns the history record of the receive.
std::optional<HistoryRecord> receiveFiles(DesktopFixture& fx, PeerDevice& peer,
                                          const std::vector<std::string>& names) {
  std::vector<std::string> paths;
  for (const auto& n : names) {
    const fs::path p = fs::path(peer.Dir()) / "out" / n;
    WriteFile(p, "content of " + n);
    paths.push_back(p);
  }
  // Taken before the offer, so the wait below can tell that the history has grown.
  const auto before = fx.Engine().History().List().size();
  auto job = peer.OfferPaths(fx.Engine(), paths);
  if (!job) return std::nullopt;
  // The offer reaches the fixture's engine some time after OfferPaths() returns. Taking the front
  // one below relies on no other offer being pending, so call this for one transfer at a time.
  if (!QTest::qWaitFor([&] { return !fx.Engine().PendingOffers().empty(); }, 30000)) return std::nullopt;
  const auto offer = fx.Engine().PendingOffers().front();
  // Approval names both the session and the manifest hash of the offer just read, which ties it to
  // that exact list of files.
  if (!fx.Engine().Approve(offer.SessionID, offer.ManifestSHA256, engine::ConflictDecision::KeepBoth))
    return std::nullopt;
  if (!waitFinished(job)) return std::nullopt;
  // The sender's job being done does not mean that the receiver has written its record. Callers
  // use the saved paths and the ID at once, so this waits until a record of this session reads
  // COMPLETED.
  if (!QTest::qWaitFor(
          [&] {
            const auto list = fx.Engine().History().List();
            return list.size() > before && std::any_of(list.begin(), list.end(), [&](const HistoryRecord& r) {
                     return r.SessionID == offer.SessionID && r.State == "COMPLETED";
                   });
          },
          30000))
    return std::nullopt;
  for (const auto& r : fx.Engine().History().List())
    if (r.SessionID == offer.SessionID) return r;
  return std::nullopt;
}

Toast* toast(DesktopFixture& fx) {
  return fx.Window()->toast();
}

// Needs the toast to be showing with exactly this text. When an earlier toast could have the same
// text, dismiss it first, or the wait may end on the old one.
bool waitToast(DesktopFixture& fx, const QString& text) {
  return QTest::qWaitFor([&] { return toast(fx)->showing() && toast(fx)->text() == text; }, 15000);
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, with initTestCase first. A slot
// named like a test plus _data fills the table for that test, which then runs once per row.
class HistoryTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void matchesQuery_data();
  void matchesQuery();
  void sorts_data();
  void sorts();
  void stateBadge_data();
  void stateBadge();
  void dialogWording_data();
  void dialogWording();
  void emptyTrashBody_data();
  void emptyTrashBody();
  void itemPaths();
  void modelCachesByRevisionAndQuery();

  void headerCountsAndSwitch();
  void searchExpandsBatchWhileItLasts();
  void rowsShowBadgesErrorsAndActions();
  void outsideTextStaysText();
  void sortSelectAndOutOfRangeIndex();
  void emptyStates();
  void trashFinishedWithOnlySentRecords();
  void pagedRowsGrowWhenScrolled();

  void realStoreTrashAndUndoOne();
  void realStoreBatchAndUndoAll();
  void vanishedFilesForgottenWithoutDialog();
  void emptyTrashDialog();
  void restoreIntoUnusableFolderShowsError();
  void contextMenus();
};

void HistoryTest::initTestCase() {
  QVERIFY(locales::Init());
  // The view tests compare labels with literal English text, so the locale is fixed here and does
  // not depend on the machine.
  locales::SetChosenLocale("en");
}

void HistoryTest::matchesQuery_data() {
  QTest::addColumn<QString>("query");
  QTest::addColumn<QString>("peer");
  QTest::addColumn<QStringList>("items");
  QTest::addColumn<bool>("matches");
  // True when the match comes from an item in a record of several items. The view uses this to
  // open a batch during a search, see searchExpandsBatchWhileItLasts().
  QTest::addColumn<bool>("inside");
  const QStringList five{"a.txt", "b.txt", "Quarterly-Report.pdf", "d.txt", "e.txt"};
  QTest::newRow("empty query") << ""
                               << "Alice" << five << true << false;
  QTest::newRow("peer, any case") << "ALI"
                                  << "Alice" << five << true << false;
  // "a" occurs in "Alice" and in "a.txt" alike. A match on the peer already explains why the
  // record is listed, so inside stays false and nothing needs opening.
  QTest::newRow("peer wins over items") << "a"
                                        << "Alice" << five << true << false;
  QTest::newRow("third of five items") << "quarterly"
                                       << "Alice" << five << true << true;
  // A record with one item shows that item's name as its title, so there is no list to expand even
  // though the item is what matched.
  QTest::newRow("single item: not inside") << "report"
                                           << "Bob" << QStringList{"report.pdf"} << true << false;
  QTest::newRow("no match") << "zebra"
                            << "Bob" << five << false << false;
  // Both sides need Unicode case folding: lowering ASCII letters only would leave "É" unequal to
  // "é".
  QTest::newRow("unicode lower-casing") << "ÉTÉ"
                                        << "x" << QStringList{"Photos d'été.zip", "b"} << true << true;
  QTest::newRow("greek") << "σοφία"
                         << "ΣΟΦΊΑ" << QStringList{} << true << false;
  // The query is plain text. Read as a pattern, the brackets, star and dot would not match these
  // same characters in the name.
  QTest::newRow("special characters") << "[a-z]*.(txt)"
                                      << "p" << QStringList{"[a-z]*.(txt) file", "x"} << true << true;
  QTest::newRow("markup in names") << "<b>"
                                   << "<b>Bob</b>" << QStringList{} << true << false;
  QTest::newRow("no items") << "x"
                            << "" << QStringList{} << false << false;
}

void HistoryTest::matchesQuery() {
  QFETCH(QString, query);
  QFETCH(QString, peer);
  QFETCH(QStringList, items);
  QFETCH(bool, matches);
  QFETCH(bool, inside);
  std::vector<HistoryItem> its;
  for (int i = 0; i < items.size(); ++i) its.push_back(item("t" + std::to_string(i), items[i].toStdString()));
  const auto m = HistoryRecordMatchesQuery(query, record("r", false, peer.toStdString(), its));
  QCOMPARE(m.matches, matches);
  QCOMPARE(m.insideItems, inside);
}

void HistoryTest::sorts_data() {
  QTest::addColumn<int>("sort");
  QTest::addColumn<bool>("trash");
  QTest::addColumn<QStringList>("order");
  // Times (list: updated, trash: trashed), sizes and names with ties everywhere.
  QTest::newRow("list newest") << 0 << false << QStringList{"c", "a", "b", "d"};
  // Not the newest order reversed: a and b tie at 200 and stay a, b in both directions, so ties go
  // by ascending ID whichever way the times run.
  QTest::newRow("list oldest") << 1 << false << QStringList{"d", "a", "b", "c"};
  // b has 900 and d 500; a and c tie at 100. a comes first although c was updated later (300
  // against 200), so the tie is not settled by time.
  QTest::newRow("list largest") << 2 << false << QStringList{"b", "d", "a", "c"};
  QTest::newRow("list by name") << 3 << false << QStringList{"a", "c", "d", "b"};
  // The trashed times are d 40, b and c 20, a 10. b stays ahead of c although "Apple" sorts before
  // "zeta", so the tie is not settled by name either.
  QTest::newRow("trash newest uses trashed time") << 0 << true << QStringList{"d", "b", "c", "a"};
  QTest::newRow("trash oldest") << 1 << true << QStringList{"a", "b", "c", "d"};
  QTest::newRow("trash largest") << 2 << true << QStringList{"b", "d", "a", "c"};
  QTest::newRow("trash by name") << 3 << true << QStringList{"a", "c", "d", "b"};
  QTest::newRow("index above 3 reads newest") << 7 << false << QStringList{"c", "a", "b", "d"};
}

void HistoryTest::sorts() {
  QFETCH(int, sort);
  QFETCH(bool, trash);
  QFETCH(QStringList, order);
  // d and a/b tie on updated time; a and c tie on size; a and c tie on name ("apple" vs "Apple").
  auto mk = [](const char* id, const char* name, int64_t updated, int64_t trashed, int64_t size) {
    // The size goes into the record's total while the item keeps its default of 10, so the
    // "largest" rows pass only if the sort reads the record and not its items.
    auto r = record(id, false, "p", {item("t", name)}, "COMPLETED", updated, size);
    r.TrashedAtMilli = trashed;
    return r;
  };
  // The input has b before a and c before a, the reverse of what those ties must give. A stable
  // sort without a tie rule would therefore fail.
  std::vector<HistoryRecord> rs{mk("b", "zeta", 200, 20, 900), mk("d", "mango", 100, 40, 500),
                                mk("c", "Apple", 300, 20, 100), mk("a", "apple", 200, 10, 100)};
  SortHistoryRecords(rs, sort, trash);
  QStringList got;
  for (const auto& id : ids(rs)) got << QString::fromStdString(id);
  QCOMPARE(got, order);
}

void HistoryTest::stateBadge_data() {
  QTest::addColumn<QString>("lang");
  QTest::addColumn<QString>("state");
  QTest::addColumn<int>("tone");
  QTest::addColumn<QString>("label");
  QTest::newRow("waiting") << "en"
                           << "WAITING" << 1 << "WAITING";
  QTest::newRow("running") << "en"
                           << "RUNNING" << 1 << "IN PROGRESS";
  QTest::newRow("completed") << "en"
                             << "COMPLETED" << 3 << "COMPLETED";
  QTest::newRow("interrupted") << "en"
                               << "INTERRUPTED" << 4 << "INTERRUPTED";
  QTest::newRow("failed") << "en"
                          << "FAILED" << 5 << "FAILED";
  // The label is worded for the reader and differs from the stored state, as with RUNNING, which
  // reads IN PROGRESS.
  QTest::newRow("rejected") << "en"
                            << "REJECTED" << 5 << "DECLINED";
  QTest::newRow("cancelled raw") << "en"
                                 << "CANCELLED" << 0 << "CANCELLED";
  // CANCELLED gets tone 0 and its raw state as the label, like an unknown state, so the text must
  // not change with the language.
  QTest::newRow("cancelled raw in German") << "de"
                                           << "CANCELLED" << 0 << "CANCELLED";
  // States are compared with case: "completed" is not COMPLETED and falls through to the raw
  // label.
  QTest::newRow("lower case is unknown") << "en"
                                         << "completed" << 0 << "completed";
  QTest::newRow("empty") << "en"
                         << "" << 0 << "";
  QTest::newRow("markup") << "en"
                          << "<i>X</i>" << 0 << "<i>X</i>";
}

void HistoryTest::stateBadge() {
  QFETCH(QString, lang);
  QFETCH(QString, state);
  QFETCH(int, tone);
  QFETCH(QString, label);
  const auto b = HistoryStateBadge(lang.toStdString(), state.toStdString());
  QCOMPARE(b.tone, tone);
  // The wording of translated states is compared in English only. Raw labels (tone 0) must be the
  // same in each language, which is why the German row is compared as well.
  if (lang == QLatin1String("en") || tone == 0) QCOMPARE(b.label, label);
}

void HistoryTest::dialogWording_data() {
  QTest::addColumn<QString>("lang");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QString>("recordOnly");
  QTest::addColumn<QString>("withFile");
  const QString simp[] = {"删除记录", "仅删除记录，还是连同接收文件移入回收站？", "仅删除记录",
                          "连同文件移入回收站"};
  const QString trad[] = {"刪除紀錄", "僅刪除紀錄，還是連同接收檔案移入垃圾桶？", "僅刪除紀錄",
                          "連同檔案移入垃圾桶"};
  // Hong Kong differs from the other Traditional wording only in the word for the trash, so only
  // the body and the last button change.
  const QString hk[] = {"刪除紀錄", "僅刪除紀錄，還是連同接收檔案移入廢紙簍？", "僅刪除紀錄",
                        "連同檔案移入廢紙簍"};
  const QString bin[] = {"Delete Record", "Remove the record only, or move the file to Bin?",
                         "Delete Record Only", "Move File to Bin"};
  const QString en[] = {"Delete Record", "Remove the record only, or move the file to Trash?",
                        "Delete Record Only", "Move File to Trash"};
  // The reference to an array of four makes a wording with a missing or extra string fail to
  // compile instead of being read out of bounds.
  auto row = [](const char* lang, const QString(&w)[4]) {
    QTest::newRow(lang) << QString::fromLatin1(lang) << w[0] << w[1] << w[2] << w[3];
  };
  row("zh-Hans", simp);
  // A bare "zh" reads as Simplified. Traditional needs the Hant script or one of the regions TW
  // and HK in the tag.
  row("zh", simp);
  row("zh-Hant", trad);
  row("zh-Hant-TW", trad);
  row("zh-TW", trad);
  row("zh-Hant-HK", hk);
  row("zh-HK", hk);
  row("en-GB", bin);
  row("en-AU", bin);
  // The tag is matched without regard to case.
  row("EN-gb", bin);
  // The Bin wording belongs to the exact tags en-GB and en-AU. A longer tag that starts with en-GB
  // gets the general English text.
  row("en-GB-oxendict", en);
  row("en", en);
  row("en-US", en);
  // Languages without wording of their own fall back to the general English one, not to an empty
  // dialog.
  row("fr", en);
}

void HistoryTest::dialogWording() {
  QFETCH(QString, lang);
  QFETCH(QString, title);
  QFETCH(QString, body);
  QFETCH(QString, recordOnly);
  QFETCH(QString, withFile);
  const auto w = DeleteChoiceWordingFor(lang.toStdString());
  QCOMPARE(w.title, title);
  QCOMPARE(w.body, body);
  QCOMPARE(w.recordOnly, recordOnly);
  QCOMPARE(w.withFile, withFile);
}

void HistoryTest::emptyTrashBody_data() {
  QTest::addColumn<QString>("lang");
  QTest::addColumn<QString>("body");
  QTest::newRow("zh-Hans") << "zh-Hans"
                           << "将永久删除 3 个项目，不可恢复。";
  QTest::newRow("zh-Hant") << "zh-Hant"
                           << "將永久刪除 3 個項目，無法復原。";
  QTest::newRow("zh-TW") << "zh-TW"
                         << "將永久刪除 3 個項目，無法復原。";
  // Unlike the delete dialog, this text does not name the trash, so Hong Kong and Taiwan share one
  // wording, and en-GB reads the same as the English fallback.
  QTest::newRow("zh-Hant-HK") << "zh-Hant-HK"
                              << "將永久刪除 3 個項目，無法復原。";
  QTest::newRow("zh-HK") << "zh-HK"
                         << "將永久刪除 3 個項目，無法復原。";
  QTest::newRow("en-GB") << "en-GB"
                         << "Permanently delete 3 item(s)? This cannot be undone.";
  QTest::newRow("fr") << "fr"
                      << "Permanently delete 3 item(s)? This cannot be undone.";
}

void HistoryTest::emptyTrashBody() {
  QFETCH(QString, lang);
  QFETCH(QString, body);
  QCOMPARE(EmptyTrashBodyFor(lang.toStdString(), 3), body);
}

void HistoryTest::itemPaths() {
  TempDir dir;
  // The receive folder is a subfolder of the temporary one, which leaves a place outside it, but
  // still within the test's own files, for the "../" case below.
  const fs::path inbox = fs::path(dir.path()) / "inbox";
  WriteFile(inbox / "here.txt", "x");
  const std::string in = inbox.string();
  // One item for each way a path is found or not: a text, a name with no file, a name whose file
  // is in the receive folder, and a saved path whose file is missing.
  const auto recv = record("r", false, "p",
                           {item("t0", "note", {}, "text"), item("t1", "gone.txt"), item("t2", "here.txt"),
                            item("t3", "saved.txt", "/nowhere/saved.txt")});
  QCOMPARE(ResolveHistoryItemPath(recv, recv.Items[0], in), std::string());
  QCOMPARE(ResolveHistoryItemPath(recv, recv.Items[1], in), std::string());
  // Without a saved path, the name is looked up in the receive folder and counts only if the file
  // is there. That is why gone.txt gives an empty path and here.txt a full one.
  QCOMPARE(ResolveHistoryItemPath(recv, recv.Items[2], in), (inbox / "here.txt").string());
  // A saved path counts whether or not the file is still there.
  QCOMPARE(ResolveHistoryItemPath(recv, recv.Items[3], in), std::string("/nowhere/saved.txt"));
  // The first item that resolves wins: t0 and t1 give nothing, so t2 is the primary path and t3 is
  // not reached.
  QCOMPARE(HistoryPrimaryPath(recv, in), (inbox / "here.txt").string());
  // A name with separators never reaches outside the receive folder.
  WriteFile(fs::path(dir.path()) / "secret.txt", "x");
  // The file that "../secret.txt" points at does exist, so the empty result comes from refusing
  // the name and not from a missing file.
  const auto sneaky = record("s", false, "p", {item("t", "../secret.txt")});
  QCOMPARE(ResolveHistoryItemPath(sneaky, sneaky.Items[0], in), std::string());
  // Sent records resolve only saved paths.
  const auto sent = record("o", true, "p", {item("t", "here.txt")});
  // here.txt does lie in the receive folder, but a sent record must not claim a received file that
  // happens to have the same name.
  QCOMPARE(HistoryPrimaryPath(sent, in), std::string());

  // Live received files: only finished received records outside the trash with a file on disk.
  QVERIFY(RecordHasLiveReceivedFiles(recv, in));
  QVERIFY(!RecordHasLiveReceivedFiles(sent, in));
  // Each copy changes a single field of a record that passed, so the changed field alone explains
  // the new answer.
  auto running = recv;
  running.State = "RUNNING";
  QVERIFY(!RecordHasLiveReceivedFiles(running, in));
  auto trashed = recv;
  trashed.TrashedAtMilli = 5;
  QVERIFY(!RecordHasLiveReceivedFiles(trashed, in));
  // This saved path would resolve, as for t3 above, but a live file must also be on disk. Deleting
  // such a record needs no question about its file.
  const auto vanished = record("v", false, "p", {item("t", "gone.txt", (inbox / "gone.txt").string())});
  QVERIFY(!RecordHasLiveReceivedFiles(vanished, in));
  QVERIFY(!RecordHasLiveReceivedFiles(record("e", false, "p", {}), in));
}

// Update() is called with a changed key at each step, while counters show how much work was done.
// reads counts calls into the store; OrderStamp() and Filters() tell whether the rows were ordered
// or filtered again.
void HistoryTest::modelCachesByRevisionAndQuery() {
  std::vector<HistoryRecord> list{record("a", false, "Alice", {item("t", "x")}, "COMPLETED", 2),
                                  record("b", true, "Bob", {item("t", "y")}, "RUNNING", 1)};
  int reads = 0;
  auto read = [&] {
    ++reads;
    return list;
  };
  auto none = [] { return std::vector<HistoryRecord>{}; };
  HistoryListModel m;
  HistoryListKey k;
  k.revision = 1;
  m.Update(k, read, none);
  QCOMPARE(m.Rows().size(), size_t(2));
  // Only the COMPLETED record makes this true; a RUNNING one does not count as finished.
  QVERIFY(m.HasFinished());
  const auto order = m.OrderStamp();
  k.query = QStringLiteral("ali");
  m.Update(k, read, none);
  QCOMPARE(m.Rows().size(), size_t(1));
  QCOMPARE(reads, 1);               // a query never re-reads the store
  QCOMPARE(m.OrderStamp(), order);  // nor re-lays out the rows
  const int filters = m.Filters();
  m.Update(k, read, none);
  QCOMPARE(m.Filters(), filters);  // the same key does nothing
  // Filter 2 keeps sent records, so only b is left. The revision is unchanged, which means this
  // must work from the records already read.
  k.filter = 2;
  k.query.clear();
  m.Update(k, read, none);
  QCOMPARE(ids({*m.Rows()[0].record}), std::vector<std::string>{"b"});
  k.revision = 2;
  m.Update(k, read, none);
  // The second read comes from the new revision alone. Had the change of filter read the store
  // too, the count would be 3.
  QCOMPARE(reads, 2);
}

// ----- the view on the fixture's store ----------------------------------------------------------

void HistoryTest::headerCountsAndSwitch() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  auto& h = fx.Engine().History();
  const fs::path inbox = fx.Engine().ReceiveDir();
  // The received file has to exist for DeleteOrTrash() to put r1 in the trash; records without a
  // live file are dropped instead, see trashFinishedWithOnlySentRecords().
  WriteFile(inbox / "one.txt", "1");
  QVERIFY(h.Save(
      record("r1", false, "Alice", {item("t1", "one.txt", (inbox / "one.txt").string())}, "COMPLETED", 10)));
  QVERIFY(h.Save(record("s1", true, "Bob", {item("t2", "two.txt")}, "COMPLETED", 20)));
  QVERIFY(h.Save(record("s2", true, "Bob", {item("t3", "three.txt")}, "FAILED", 30)));
  QVERIFY(h.DeleteOrTrash("r1"));
  QVERIFY(showHistory(fx));
  auto* seg = fx.Find<Segmented>(QStringLiteral("seg-hist-view"));
  // r1 is in the trash and the two sent records are left, which gives 2 and 1.
  QCOMPARE(seg->labels(), (QStringList{"Transfers (2)", "Trash (1)"}));
  // The counts ignore the filter and the search.
  click(fx.Find<QWidget>(QStringLiteral("btn-open-hist-search")));
  QVERIFY(fx.WaitForUpdate());
  auto* search = fx.Find<QLineEdit>(QStringLiteral("input-hist-search"));
  QVERIFY(search->isVisible());
  // Opening the search must also move the focus, so that the user can type at once.
  QVERIFY(search->hasFocus());
  QTest::keyClicks(search, "zzz");
  QVERIFY(fx.WaitForUpdate());
  auto* dir = fx.Find<Segmented>(QStringLiteral("seg-hist-dir"));
  // Segment 1 keeps received records and segment 2 sent ones, the same numbers the model takes as
  // its filter. segmentRect() has floating-point coordinates, hence toPoint().
  QTest::mouseClick(dir, Qt::LeftButton, {}, dir->segmentRect(1).center().toPoint());
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(seg->labels(), (QStringList{"Transfers (2)", "Trash (1)"}));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-empty"))->isVisible());
  click(fx.Find<QWidget>(QStringLiteral("btn-close-hist-search")));
  QVERIFY(fx.WaitForUpdate());
  // Closing the field must also clear the query; otherwise rows would stay hidden with no visible
  // reason.
  QVERIFY(fx.App().histSearchQuery.isEmpty());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("btn-open-hist-search"))->isVisible());
  // Sent only: the filter hides received records; with "received" nothing is left.
  QTest::mouseClick(dir, Qt::LeftButton, {}, dir->segmentRect(2).center().toPoint());
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-row-s1"))->isVisible());

  // Selecting a row, then switching lists, clears the selection; the trash has no filter.
  click(fx.Find<QWidget>(QStringLiteral("hist-row-s1")));
  QCOMPARE(fx.App().histSelectedID, QStringLiteral("s1"));
  QTest::mouseClick(seg, Qt::LeftButton, {}, seg->segmentRect(1).center().toPoint());
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.App().histSelectedID.isEmpty());
  QVERIFY(!dir->isVisible());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-row-r1"))->isVisible());
  // Rows that do not belong to the current view stay as hidden widgets. Compare the deleted rows
  // in trashFinishedWithOnlySentRecords(), which cannot be found at all.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("hist-row-s1"))->isVisible());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("btn-empty-trash"))->isVisible());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("btn-trash-finished"))->isVisible());
  // The trash row shows the days left in the warning tone instead of the state.
  auto* pill = fx.Find<StatusPill>(QStringLiteral("hist-state-r1"));
  // The record was put in the trash a moment ago, so the whole period is still left.
  QCOMPARE(pill->text(), QStringLiteral("30d left"));
  QCOMPARE(pill->tone(), 4);
  QVERIFY(fx.Find<QWidget>(QStringLiteral("restore-r1"))->isVisible());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("delperm-r1"))->isVisible());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("trash-r1"))->isVisible());
}

void HistoryTest::searchExpandsBatchWhileItLasts() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  auto& h = fx.Engine().History();
  // The third of five items is the only one with "budget" in its name, and neither the peer nor
  // the row title contains it. The row can be found only through an item that is out of sight
  // while the batch is collapsed.
  QVERIFY(h.Save(record("five", false, "Carol",
                        {item("i0", "a.txt"), item("i1", "b.txt"), item("i2", "budget-2027.xlsx"),
                         item("i3", "d.txt"), item("i4", "e.txt")},
                        "COMPLETED", 10, 50)));
  QVERIFY(
      h.Save(record("other", false, "Dave", {item("j0", "x.txt"), item("j1", "y.txt")}, "COMPLETED", 20)));
  QVERIFY(showHistory(fx));
  auto* toggle = fx.Find<BatchToggle>(QStringLiteral("toggle-batch-five"));
  QVERIFY(toggle && toggle->isVisible());
  QCOMPARE(toggle->text(), QStringLiteral("Show 5 files"));
  // The sublist is built when it is first needed, so before the first expansion there is no widget
  // at all, not just a hidden one.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("sublist-five")));
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("hist-title-five"))->text(), QStringLiteral("a.txt (5 items)"));

  // The search field has to be visible before keys are sent to it, hence the redraw between
  // opening it and typing.
  fx.App().histSearchOpen = true;
  QVERIFY(fx.Redraw());
  QTest::keyClicks(fx.Find<QLineEdit>(QStringLiteral("input-hist-search")), "BUDGET");
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-row-five"))->isVisible());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("hist-row-other"))->isVisible());
  auto* sub = fx.Find<QWidget>(QStringLiteral("sublist-five"));
  QVERIFY(sub && sub->isVisible());
  // Names of item rows join the record ID, the index from 0 and the item ID, so they stay unique
  // even if two items share an ID.
  QVERIFY(fx.Find<QWidget>(QStringLiteral("sub-five-2-i2")));
  QCOMPARE(toggle->text(), QStringLiteral("Hide files"));
  // Uses contains(), since reading with [] would itself insert the key.
  QVERIFY(!fx.App().histExpanded.contains("five"));  // search expansion is not the user's

  // Clearing the search collapses it again.
  click(fx.Find<QWidget>(QStringLiteral("btn-close-hist-search")));
  QVERIFY(fx.WaitForUpdate());
  // Collapsing hides the sublist but keeps the widget, so the pointer found earlier can be used
  // again below.
  QVERIFY(!sub->isVisible());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-row-other"))->isVisible());

  // Expanded by the user: it stays expanded after a search ends.
  click(toggle);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.App().histExpanded["five"]);
  QVERIFY(sub->isVisible());
  fx.App().histSearchOpen = true;
  fx.App().histSearchQuery = QStringLiteral("budget");
  QVERIFY(fx.Redraw());
  // Here the search ends by clearing the query while the field stays open. The batch was opened by
  // the user before, so it must not collapse.
  fx.App().histSearchQuery.clear();
  QVERIFY(fx.Redraw());
  QVERIFY(sub->isVisible());
  // Clicking an item selects the item, not the row.
  click(fx.Find<QWidget>(QStringLiteral("sub-five-3-i3")));
  QCOMPARE(fx.App().histSelectedID, QStringLiteral("five"));
  QCOMPARE(fx.App().histSelectedItemID, QStringLiteral("i3"));
  QVERIFY(fx.Redraw());
  // The app keeps the owning record's ID together with the item's, but the row must not look
  // selected at the same time: only one of the two is highlighted.
  QVERIFY(!historyView(fx)->row("five")->input().selected);
  QCOMPARE(historyView(fx)->row("five")->input().selectedItem, QStringLiteral("i3"));
  click(toggle);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!sub->isVisible());
}

void HistoryTest::rowsShowBadgesErrorsAndActions() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  auto& h = fx.Engine().History();
  // No saved path, and no broken.bin in the receive folder either, so this record has a file item
  // but no path to show.
  auto failed = record("f", false, "Eve", {item("t", "broken.bin")}, "FAILED", 40);
  failed.ErrorMessage = "connection lost";
  QVERIFY(h.Save(failed));
  QVERIFY(h.Save(record("c", true, "Eve", {item("t", "gone.txt")}, "CANCELLED", 30)));
  QVERIFY(h.Save(record("w", false, "Eve", {item("t", "later.txt")}, "RUNNING", 20)));
  // An item of kind "text" has no file behind it, so this row gets no reveal button, whereas "f"
  // gets a disabled one.
  QVERIFY(h.Save(record("txt", true, "Eve", {item("t", "Shared text", {}, "text")}, "COMPLETED", 10)));
  QVERIFY(h.Save(record("empty", true, "Frank", {}, "COMPLETED", 5)));
  QVERIFY(showHistory(fx));
  auto* pill = fx.Find<StatusPill>(QStringLiteral("hist-state-c"));
  QCOMPARE(pill->text(), QStringLiteral("CANCELLED"));
  QCOMPARE(pill->tone(), 0);
  QCOMPARE(fx.Find<StatusPill>(QStringLiteral("hist-state-f"))->tone(), 5);
  auto* err = fx.Find<TextLabel>(QStringLiteral("hist-error-f"));
  QVERIFY(err->isVisible());
  QCOMPARE(err->text(), QStringLiteral("connection lost"));
  QCOMPARE(err->color(), QColor(215, 0, 21));
  // The error line exists for each of these rows and is hidden when the record carries no message.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("hist-error-c"))->isVisible());
  // Reveal: present for records with files, disabled without a primary path.
  auto* reveal = fx.Find<QWidget>(QStringLiteral("reveal-f"));
  QVERIFY(reveal->isVisible());
  QVERIFY(!reveal->isEnabled());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("reveal-txt"))->isVisible());
  // Active records have no trash button.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("trash-w"))->isVisible());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("trash-f"))->isVisible());
  // No items: the peer's name is the title.
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("hist-title-empty"))->text(), QStringLiteral("Frank"));
  QVERIFY(fx.Find<TextLabel>(QStringLiteral("hist-meta-c"))->text().contains(QStringLiteral("Sent to Eve")));
  QVERIFY(fx.Find<TextLabel>(QStringLiteral("hist-meta-f"))
              ->text()
              .contains(QStringLiteral("Received from Eve")));
  // A double click without any path only selects the row.
  auto* row = fx.Find<QWidget>(QStringLiteral("hist-row-txt"));
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, 5));
  // A real double click starts with a single click, so both are sent. The position near the corner
  // is meant to keep clear of the row's buttons.
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(5, 5));
  QVERIFY(fx.Redraw());
  QCOMPARE(fx.App().histSelectedID, QStringLiteral("txt"));
  QVERIFY(historyView(fx)->row("txt")->input().selected);
  // Having nothing to open is not an error, so no message may appear.
  QVERIFY(!toast(fx)->showing());
}

void HistoryTest::outsideTextStaysText() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // Long enough to be far wider than the window if the row took its width from the text.
  const std::string longName(400, 'n');
  QVERIFY(fx.Engine().History().Save(record(
      "m", false, "<img src=x>&amp;", {item("t", "<b>bold</b>.txt"), item("u", longName)}, "COMPLETED", 5)));
  QVERIFY(showHistory(fx));
  auto* title = fx.Find<TextLabel>(QStringLiteral("hist-title-m"));
  // The tags must come back as literal characters: names and peers come from other devices and may
  // not be read as markup.
  QCOMPARE(title->text(), QStringLiteral("<b>bold</b>.txt (2 items)"));
  QVERIFY(
      fx.Find<TextLabel>(QStringLiteral("hist-meta-m"))->text().contains(QStringLiteral("<img src=x>&amp;")));
  // A long name does not widen the window's content.
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-row-m"))->width() <= fx.Window()->width());
}

void HistoryTest::sortSelectAndOutOfRangeIndex() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  auto& h = fx.Engine().History();
  QVERIFY(h.Save(record("a", false, "p", {item("t", "beta")}, "COMPLETED", 10, 5)));
  QVERIFY(h.Save(record("b", false, "p", {item("t", "alpha")}, "COMPLETED", 20, 50)));
  // Only 0 to 3 are valid. The view must write the corrected index back to the app state, not just
  // show the first entry, or the label and the stored value would disagree.
  fx.App().histSortIdx = 9;
  QVERIFY(showHistory(fx));
  QCOMPARE(fx.App().histSortIdx, 0);
  QCOMPARE(fx.App().histSortLabel, QStringLiteral("Newest First"));
  auto* sort = fx.Find<QComboBox>(QStringLiteral("sel-hist-sort"));
  QCOMPARE(sort->count(), 4);
  QCOMPARE(sort->currentIndex(), 0);
  // Maps to window coordinates, so the rows can be compared however they are nested.
  auto rowY = [&](const char* id) {
    return fx.Find<QWidget>(QStringLiteral("hist-row-") + QLatin1String(id))
        ->mapTo(fx.Window(), QPoint())
        .y();
  };
  QVERIFY(rowY("b") < rowY("a"));
  sort->setCurrentIndex(3);
  // setCurrentIndex() does not emit activated(), which Qt keeps for choices made by the user, so
  // the test emits it itself.
  emit sort->activated(3);
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(fx.App().histSortIdx, 3);
  QCOMPARE(fx.App().histSortLabel, QStringLiteral("By Name"));
  // Rows get their new positions only when the layout request is delivered; reading y before that
  // would give the old order.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QVERIFY(rowY("b") < rowY("a"));  // alpha before beta
  sort->setCurrentIndex(1);
  emit sort->activated(1);
  QVERIFY(fx.WaitForUpdate());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QVERIFY(rowY("a") < rowY("b"));  // oldest first
}

void HistoryTest::emptyStates() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(showHistory(fx));
  auto* empty = fx.Find<EmptyState>(QStringLiteral("hist-empty"));
  QVERIFY(empty->isVisible());
  // Reads the labels anew on each call, because one EmptyState widget changes its text between the
  // cases.
  auto texts = [&] {
    QStringList out;
    for (auto* l : empty->findChildren<TextLabel*>()) out << l->text();
    return out;
  };
  QVERIFY(texts().contains(QStringLiteral("No transfers yet")));
  QVERIFY(!empty->button()->isVisible());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("btn-trash-finished"))->isVisible());
  fx.App().histViewIdx = 1;
  QVERIFY(fx.Redraw());
  QVERIFY(texts().contains(QStringLiteral("Trash is empty")));
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("btn-empty-trash"))->isVisible());
  fx.App().histSearchOpen = true;
  // The spaces around the word do not matter, and what is left is a real query, so the text speaks
  // of results and not of an empty trash.
  fx.App().histSearchQuery = QStringLiteral("  nothing  ");
  QVERIFY(fx.Redraw());
  QVERIFY(texts().contains(QStringLiteral("No results")));
  // Only white space is no query.
  fx.App().histSearchQuery = QStringLiteral("   ");
  QVERIFY(fx.Redraw());
  QVERIFY(texts().contains(QStringLiteral("Trash is empty")));
}

void HistoryTest::trashFinishedWithOnlySentRecords() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  auto& h = fx.Engine().History();
  QVERIFY(h.Save(record("s1", true, "Bob", {item("t", "a.txt")}, "COMPLETED", 10)));
  QVERIFY(h.Save(record("s2", true, "Bob", {item("t", "b.txt")}, "FAILED", 20)));
  // Still active, so the bulk action has to leave it alone.
  QVERIFY(h.Save(record("run", true, "Bob", {item("t", "c.txt")}, "RUNNING", 30)));
  // A received record whose file is gone counts as having no live file.
  QVERIFY(h.Save(record("r", false, "Bob", {item("t", "d.txt", "/nowhere/d.txt")}, "COMPLETED", 5)));
  QVERIFY(showHistory(fx));
  fx.App().histSelectedID = QStringLiteral("s1");
  click(fx.Find<QWidget>(QStringLiteral("btn-trash-finished")));
  QVERIFY(settle(fx));
  // The question about files is asked only if a received file is still on disk. Here there is
  // none, so the records go at once.
  QVERIFY(!fx.App().deleteChoiceOpen);
  QCOMPARE(ids(h.List()), std::vector<std::string>{"run"});
  // With no file to bring back, the records are removed outright and not kept in the trash.
  QVERIFY(h.ListTrashed().empty());
  QVERIFY(fx.App().histSelectedID.isEmpty());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("hist-row-s1")));
  // Only the running record is left: nothing is finished, the button goes.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("btn-trash-finished"))->isVisible());
}

void HistoryTest::pagedRowsGrowWhenScrolled() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  // The IDs run from p100 to p229 and the times rise with them, so p229 is the newest and the
  // expected rows can be worked out from the page size.
  for (int i = 0; i < 130; ++i)
    QVERIFY(fx.Engine().History().Save(record("p" + std::to_string(100 + i), false, "peer",
                                              {item("t", "f" + std::to_string(i))}, "COMPLETED", 1000 + i)));
  QVERIFY(showHistory(fx));
  auto visibleRows = [&] {
    int n = 0;
    for (auto* r : fx.Window()->findChildren<HistoryRow*>())
      if (r->isVisible()) ++n;
    return n;
  };
  const int page = static_cast<int>(HistoryView::kRowPage);
  QCOMPARE(visibleRows(), page);
  // Newest first: a page of the newest is shown.
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-row-p229"))->isVisible());
  // The last row of the first page and then the one after it. With a page of 50 these would be
  // p180 and p179. The second result is dereferenced, so the row must exist as a hidden widget.
  QVERIFY(fx.Find<QWidget>(QString("hist-row-p%1").arg(229 - page + 1))->isVisible());
  QVERIFY(!fx.Find<QWidget>(QString("hist-row-p%1").arg(229 - page))->isVisible());
  auto* scroll = fx.Find<QScrollArea>(QStringLiteral("hist-scroll"));
  // The bound ends the loop if rows stop coming. With a page of 50 it allows 130 / 50 + 2 = 4
  // rounds, where two more pages are enough.
  for (int round = 0; round < 130 / page + 2 && visibleRows() < 130; ++round) {
    // The scroll range follows the content's height, so the layout must settle before maximum() is
    // read; otherwise the bar would stop short of the new end.
    for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QVERIFY(fx.WaitForUpdate());
  }
  QCOMPARE(visibleRows(), 130);
  // A new search starts again with one page.
  scroll->verticalScrollBar()->setValue(0);
  fx.App().histSearchOpen = true;
  // "f" occurs in each of the 130 names, so the drop back to one page comes from the paging
  // starting again and not from rows being filtered out.
  fx.App().histSearchQuery = QStringLiteral("f");
  QVERIFY(fx.Redraw());
  QCOMPARE(visibleRows(), page);
  // A window taller than a page of rows has no scroll bar to reach the end with: more rows come
  // until the viewport is filled.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // Measured while exactly one page is shown. Growing the window by twice this height makes room
  // for about three pages, which is why more than 2 * page rows are expected below.
  const int pageHeight = scroll->widget()->height();
  fx.Window()->resize(fx.Window()->width(), fx.Window()->height() + 2 * pageHeight);
  // Rows come a page at a time, each after a layout and an update, so several rounds are needed;
  // ten is only a limit.
  for (int round = 0; round < 10 && visibleRows() <= 2 * page; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QVERIFY(fx.WaitForUpdate());
  }
  QVERIFY2(visibleRows() > 2 * page, qPrintable(QString::number(visibleRows())));
}

// ----- real transfers, real files ---------------------------------------------------------------

void HistoryTest::realStoreTrashAndUndoOne() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const auto rec = receiveFiles(fx, alice, {"holiday.jpg"});
  QVERIFY(rec);
  const fs::path saved = rec->Items.at(0).SavedPath;
  QVERIFY(fs::exists(saved));
  QVERIFY(showHistory(fx));
  const QString id = QString::fromStdString(rec->ID);
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-row-") + id)->isVisible());
  click(fx.Find<QWidget>(QStringLiteral("trash-") + id));
  // Whether to ask depends on the files on disk, and that answer may come from the worker, so the
  // dialog flag is checked only after settling.
  QVERIFY(settle(fx));
  QVERIFY(fx.App().deleteChoiceOpen);
  QVERIFY(!fx.App().deleteChoiceBatch);
  QCOMPARE(fx.App().deleteChoiceTargetID, id);
  QCOMPARE(fx.Window()->dialogs()->topId(), QStringLiteral("modal-delete-choice"));
  QCOMPARE(fx.Find<KitButton>(QStringLiteral("btn-delchoice-with-file"))->text(),
           QStringLiteral("Move File to Trash"));
  click(fx.Find<QWidget>(QStringLiteral("btn-delchoice-with-file")));
  // The dialog closes at once on the click, without waiting for the file to be moved; the toast
  // below reports the end of that work.
  QVERIFY(!fx.App().deleteChoiceOpen);
  QVERIFY(waitToast(fx, QStringLiteral("Moved to Trash")));
  QVERIFY(!fs::exists(saved));
  QCOMPARE(fx.Engine().History().ListTrashed().size(), size_t(1));
  QVERIFY(fx.Redraw());
  QCOMPARE(fx.Find<Segmented>(QStringLiteral("seg-hist-view"))->labels().at(1), QStringLiteral("Trash (1)"));
  // Another record in the trash: the undo brings back exactly this one.
  WriteFile(fs::path(fx.Engine().ReceiveDir()) / "o2.txt", "o");
  // Put into the trash through the store and not through the view, so the toast of the first
  // deletion, with its undo button, stays on screen.
  QVERIFY(fx.Engine().History().Save(
      record("other2", false, "x", {item("t", "o2.txt", fs::path(fx.Engine().ReceiveDir()) / "o2.txt")},
             "COMPLETED", 1)));
  QVERIFY(fx.Engine().History().DeleteOrTrash("other2"));
  KitButton* undo = toast(fx)->actionButton();
  QVERIFY(undo && undo->isVisible());
  QCOMPARE(undo->text(), QStringLiteral("Restore"));
  click(undo);
  QVERIFY(QTest::qWaitFor([&] { return fs::exists(saved); }, 15000));
  QVERIFY(settle(fx));
  // An undo that restored the whole trash, or just the latest entry, would not leave exactly
  // other2 behind.
  QCOMPARE(ids(fx.Engine().History().ListTrashed()), std::vector<std::string>{"other2"});

  // Record only: the file stays, the record goes.
  click(fx.Find<QWidget>(QStringLiteral("trash-") + id));
  QVERIFY(settle(fx));
  QVERIFY(fx.App().deleteChoiceOpen);
  click(fx.Find<QWidget>(QStringLiteral("btn-delchoice-record-only")));
  QVERIFY(settle(fx));
  // The opposite of the first deletion: no trash entry and no move, just the record forgotten
  // while the user keeps the file.
  QVERIFY(fs::exists(saved));
  QVERIFY(!fx.Engine().History().Get(rec->ID));
}

void HistoryTest::realStoreBatchAndUndoAll() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const auto one = receiveFiles(fx, alice, {"a1.txt"});
  QVERIFY(one);
  const auto batch = receiveFiles(fx, alice, {"b1.txt", "b2.txt", "b3.txt"});
  QVERIFY(batch);
  // A finished sent record takes part in the bulk action but has no received file, so it does not
  // add to the two trash entries counted below.
  QVERIFY(fx.Engine().History().Save(record("sent", true, "alice", {item("t", "s.txt")}, "COMPLETED", 1)));
  QVERIFY(showHistory(fx));
  fx.App().histSelectedID = QString::fromStdString(one->ID);
  click(fx.Find<QWidget>(QStringLiteral("btn-trash-finished")));
  QVERIFY(settle(fx));
  QVERIFY(fx.App().deleteChoiceOpen);
  QVERIFY(fx.App().deleteChoiceBatch);
  // One record was selected, yet the batch form has no target; a leftover ID could make the dialog
  // act on that record alone.
  QVERIFY(fx.App().deleteChoiceTargetID.isEmpty());
  click(fx.Find<QWidget>(QStringLiteral("btn-delchoice-with-file")));
  QVERIFY(waitToast(fx, QStringLiteral("Moved to Trash")));
  QVERIFY(fx.App().histSelectedID.isEmpty());
  // One entry per record, not per file: the single transfer and the batch of three make 2.
  QCOMPARE(fx.Engine().History().ListTrashed().size(), size_t(2));
  for (const auto& it : batch->Items) QVERIFY(!fs::exists(it.SavedPath));
  click(toast(fx)->actionButton());
  // The restore is done when the trash is empty. Only then are the files checked, with the paths
  // as the store has them after the restore.
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().History().ListTrashed().empty(); }, 15000));
  for (const auto& r : fx.Engine().History().List())
    for (const auto& it : r.Items)
      if (!r.Outbound) QVERIFY2(fs::exists(it.SavedPath), it.SavedPath.c_str());
}

void HistoryTest::vanishedFilesForgottenWithoutDialog() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const auto rec = receiveFiles(fx, alice, {"temp.txt"});
  QVERIFY(rec);
  // The file disappears behind the engine's back, while the record still holds its saved path.
  fs::remove(rec->Items.at(0).SavedPath);
  QVERIFY(showHistory(fx));
  const QString id = QString::fromStdString(rec->ID);
  fx.App().histSelectedID = id;
  click(fx.Find<QWidget>(QStringLiteral("trash-") + id));
  QVERIFY(settle(fx));
  QVERIFY(!fx.App().deleteChoiceOpen);
  QVERIFY(!fx.Engine().History().Get(rec->ID));
  QVERIFY(fx.App().histSelectedID.isEmpty());
  // No file was moved, so there is nothing to undo and no toast offers it.
  QVERIFY(!toast(fx)->showing());
}

void HistoryTest::emptyTrashDialog() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const auto a = receiveFiles(fx, alice, {"x.txt"});
  const auto b = receiveFiles(fx, alice, {"y.txt"});
  // Checked together before the IDs are used, since receiveFiles() gives no value when a transfer
  // fails or times out.
  QVERIFY(a && b);
  QVERIFY(fx.Engine().History().DeleteOrTrash(a->ID));
  QVERIFY(fx.Engine().History().DeleteOrTrash(b->ID));
  QVERIFY(showHistory(fx));
  fx.App().histViewIdx = 1;
  QVERIFY(fx.Redraw());
  click(fx.Find<QWidget>(QStringLiteral("btn-empty-trash")));
  QVERIFY(fx.WaitForUpdate());
  auto* panel = fx.Window()->dialogs()->panel();
  QVERIFY(panel);
  QCOMPARE(panel->objectName(), QStringLiteral("modal-empty-trash"));
  auto* body = fx.Find<TextLabel>(QStringLiteral("empty-trash-body"));
  QCOMPARE(body->text(), QStringLiteral("Permanently delete 2 item(s)? This cannot be undone."));
  // The whole body fits in the panel (nothing cut off at the bottom).
  QVERIFY(body->geometry().bottom() <= panel->contentsRect().bottom());
  // heightForWidth() is the height the wrapped text needs at the label's present width, so a
  // smaller height would cut off its last line.
  QVERIFY(body->height() >= body->heightForWidth(body->width()));
  // Cancel keeps everything.
  click(fx.Find<QWidget>(QStringLiteral("btn-cancel-empty-trash")));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().confirmEmptyTrashOpen);
  // Cancelling must leave both entries in place, which also gives the second attempt something to
  // delete.
  QCOMPARE(fx.Engine().History().ListTrashed().size(), size_t(2));
  click(fx.Find<QWidget>(QStringLiteral("btn-empty-trash")));
  QVERIFY(fx.WaitForUpdate());
  click(fx.Find<QWidget>(QStringLiteral("btn-confirm-empty-trash")));
  QVERIFY(waitToast(fx, QStringLiteral("Trash emptied")));
  QVERIFY(fx.Engine().History().ListTrashed().empty());
  const fs::path vault = fx.Engine().History().TrashDir();
  // The trash folder may be gone or left empty; either way no stored file has outlived its record.
  QVERIFY(!fs::exists(vault) || fs::is_empty(vault));
  QVERIFY(settle(fx));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("hist-empty"))->isVisible());
}

void HistoryTest::restoreIntoUnusableFolderShowsError() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  PeerDevice alice("alice");
  const auto rec = receiveFiles(fx, alice, {"keep.txt"});
  QVERIFY(rec);
  QVERIFY(fx.Engine().History().DeleteOrTrash(rec->ID));
  // The folder the file came from is now a file: nothing can be moved back there (as root too).
  const fs::path inbox = fx.Engine().ReceiveDir();
  // A plain file in place of the folder makes the restore fail for any user, whereas permission
  // bits would not stop root.
  fs::remove_all(inbox);
  WriteFile(inbox, "not a folder");
  QVERIFY(showHistory(fx));
  fx.App().histViewIdx = 1;
  QVERIFY(fx.Redraw());
  click(fx.Find<QWidget>(QStringLiteral("restore-") + QString::fromStdString(rec->ID)));
  QVERIFY(QTest::qWaitFor([&] { return toast(fx)->showing(); }, 15000));
  QVERIFY2(toast(fx)->text() != QStringLiteral("Restored from Trash"), qPrintable(toast(fx)->text()));
  // The message must name the file concerned, so the user knows what was not restored.
  QVERIFY2(toast(fx)->text().contains(QStringLiteral("keep.txt")), qPrintable(toast(fx)->text()));
  // A failed restore keeps the entry, which is what makes the second attempt below possible.
  QCOMPARE(fx.Engine().History().ListTrashed().size(), size_t(1));
  // Once the folder is usable again the restore works and says so.
  fs::remove(inbox);
  fs::create_directories(inbox);
  // Clears the error first, so the next wait can end only on a toast raised by the new attempt.
  toast(fx)->dismiss();
  click(fx.Find<QWidget>(QStringLiteral("restore-") + QString::fromStdString(rec->ID)));
  QVERIFY(waitToast(fx, QStringLiteral("Restored from Trash")));
  QVERIFY(fx.Engine().History().ListTrashed().empty());
}

void HistoryTest::contextMenus() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  auto& h = fx.Engine().History();
  const fs::path inbox = fx.Engine().ReceiveDir();
  WriteFile(inbox / "m.txt", "m");
  QVERIFY(h.Save(record("m", false, "p", {item("t", "m.txt", (inbox / "m.txt").string())}, "COMPLETED", 10)));
  QVERIFY(h.Save(record("n", true, "p", {item("t", "n.txt")}, "COMPLETED", 5)));
  QVERIFY(h.DeleteOrTrash("m"));
  QVERIFY(showHistory(fx));
  fx.App().histViewIdx = 1;
  QVERIFY(fx.Redraw());
  auto* row = fx.Find<QWidget>(QStringLiteral("hist-row-m"));
  QContextMenuEvent ev(QContextMenuEvent::Mouse, QPoint(5, 5), row->mapToGlobal(QPoint(5, 5)));
  // sendEvent() returns after the handler has run, so the menu must open without blocking; a
  // handler waiting in QMenu::exec() would hold the test here. The menu is then found as a child
  // of the row.
  QApplication::sendEvent(row, &ev);
  auto* menu = row->findChild<QMenu*>(QStringLiteral("hist-menu-m"));
  QVERIFY(menu);
  QStringList labels;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) labels << a->text();
  QCOMPARE(labels, (QStringList{"Show in Folder", "Open", "Restore", "Delete Permanently"}));
  QVERIFY(menu->actions().at(0)->isEnabled() == false);  // its file is in the trash: nothing to show
  QAction* del = menu->findChild<QAction*>(QStringLiteral("menu-delperm"));
  QVERIFY(del && del->property("danger").toBool());
  QVERIFY(menu->style() != QApplication::style());  // its own style draws the danger entry
  // Runs the entry's action without moving a mouse over the popup. Unlike emptying the trash,
  // deleting a single entry asks for no confirmation here.
  del->trigger();
  menu->close();
  QVERIFY(settle(fx));
  QVERIFY(!h.Get("m"));
  // Deleting for good must not bring the file back to where it came from.
  QVERIFY(!fs::exists(inbox / "m.txt"));

  // A record whose file is where it was saved offers Show in Folder and Open.
  WriteFile(inbox / "k.txt", "k");
  QVERIFY(
      h.Save(record("k", false, "p", {item("t2", "k.txt", (inbox / "k.txt").string())}, "COMPLETED", 20)));
  fx.App().histViewIdx = 0;
  // The record was saved straight into the store while the tab was open, so the view needs an
  // update before its row can be found.
  QVERIFY(settle(fx));
  auto* live = fx.Find<QWidget>(QStringLiteral("hist-row-k"));
  QContextMenuEvent ev2(QContextMenuEvent::Mouse, QPoint(5, 5), live->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(live, &ev2);
  auto* liveMenu = live->findChild<QMenu*>(QStringLiteral("hist-menu-k"));
  QVERIFY(liveMenu);
  QVERIFY(liveMenu->actions().at(0)->isEnabled());
  // Entries 0 and 1 are Show in Folder and Open. Both are enabled because k.txt exists at its
  // saved path, unlike the trashed m.txt above.
  QVERIFY(liveMenu->actions().at(1)->isEnabled());
  liveMenu->close();
  QVERIFY(fx.Find<QWidget>(QStringLiteral("reveal-k"))->isEnabled());
}

QTEST_MAIN(HistoryTest)
#include "history_test.moc"
