// The Send tab on a real loopback engine: the rules of the send workflow as tables (error texts,
// progress folding with chosen clocks, what the outbound stage shows), the queue with real files,
// and real sends to a second engine on 127.0.0.1 — files, a folder and a text, declined,
// cancelled, through a six-digit code and an invitation, and a quit in the middle — plus the
// view's controls, drops and dialogs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QUrl>
#include <filesystem>

#include "desktop/kit/button.hpp"
#include "desktop/kit/drop_zone.hpp"
#include "desktop/kit/pills.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/overlay/dialog_layer.hpp"
#include "desktop/overlay/toast.hpp"
#include "desktop/send/send_logic.hpp"
#include "desktop/send/send_view.hpp"
#include "desktop/send/send_workflow.hpp"
#include "desktop/stage/transfer_stage.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;
using quornale::testing::Pattern;
using quornale::testing::ReadFile;
using quornale::testing::WriteFile;

namespace {

// Exercises sending from the rules up to the window. The first tests feed chosen values to the
// error, progress and stage functions; the later ones queue drafts in a DesktopFixture and send
// them to a Receiver whose engine runs in the same process. The app's SendState is shared with the
// workflow and guarded by the app's mutex, so tests read it through snapshot and lock it to write.
// Work goes through the serial worker and shows only after a redraw, so settle or WaitForUpdate
// has to come before a check of widgets or toasts. Expected messages are looked up in English.
std::string T(std::string_view key) {
  return locales::Format("en", key);
}

// The first file called `name` under `root`.
std::optional<fs::path> findFile(const fs::path& root, const std::string& name) {
  // With an error code a missing or unreadable folder ends the search and gives no result, where
  // the plain iterator would throw. The order of a directory walk is not fixed, so callers use
  // names that occur once.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename() == name && it->is_regular_file()) return it->path();
  return std::nullopt;
}

// A free UDP port on 127.0.0.1 (for a code responder both engines agree on).
int freeUdpPort() {
  // The zeroed port asks the system to choose one, and getsockname reads the choice back. The
  // socket is closed before returning, so the number was free only at that moment and should be
  // used soon.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The second device: its own engine and folder on 127.0.0.1, its LAN address stubbed to loopback
// so that it can issue codes; its code responder on `pinPort` (0: any).
struct Receiver {
  // Declared before the engine so that it is destroyed after it: the folder outlives the engine
  // that writes there.
  TempDir dir;
  std::shared_ptr<engine::Engine> eng;
  // If the engine does not start, eng stays null. Tests check it before use, and the destructor
  // allows for it.
  explicit Receiver(int pinPort = 0) {
    auto o = LoopbackOptions(dir.path(), "127.0.0.1", "studio");
    o.pinPort = pinPort;
    auto e = engine::StartEngine(o);
    if (e) eng = std::move(*e);
  }
  ~Receiver() {
    if (eng) (void)eng->Close();
  }
  // Stands in for discovery: the record is put together by hand, but the port and the certificate
  // fingerprint are those of the running engine. Needs a started engine.
  engine::NearbyPeer Peer() const {
    engine::NearbyPeer p;
    p.ID = "studio-id";
    p.Name = "Studio Mac";
    p.Host = "127.0.0.1";
    p.Port = eng->LANStatus().port;
    p.Platform = "macOS";
    p.CertSHA256 = eng->Fingerprint();
    p.SupportsBatch = true;
    p.SupportsFolders = true;
    return p;
  }
  // Offers from `sender` are saved without asking.
  void TrustAndAutoSave(engine::Engine& sender) {
    (void)eng->TrustPeer(sender.Fingerprint(), "desk", "linux");
    (void)eng->SetTrustedAutoSave(true);
  }
  bool WaitOffer(int ms = 30000) const {
    // qWaitFor keeps the event loop running, so the sending app goes on working while the test
    // waits.
    return QTest::qWaitFor([&] { return !eng->PendingOffers().empty(); }, ms);
  }
  std::optional<engine::HistoryRecord> LastInbound() const {
    // Returns the first record in the list's own order that is not outbound, or nothing when there
    // is none.
    for (const auto& r : eng->History().List())
      if (!r.Outbound) return r;
    return std::nullopt;
  }
};

// Copies the whole state under the lock, so a test can compare several fields from the same moment
// without holding the lock itself.
SendState snapshot(DesktopApp& app) {
  std::lock_guard lk(app.mu);
  return app.send;
}

// True at once when nothing is being sent, so it means something only after a start that has set
// the sending flag.
bool waitSendEnded(DesktopApp& app, int ms = 60000) {
  return QTest::qWaitFor(
      [&] {
        std::lock_guard lk(app.mu);
        return !app.send.sending;
      },
      ms);
}

void queueText(DesktopApp& app, const char* text) {
  // A failed QVERIFY returns only from this helper. The calling test is marked as failed but runs
  // on.
  QVERIFY(AddTextDraft(app, QString::fromUtf8(text)));
}

// Runs the serial worker dry and brings the window up to date.
bool settle(DesktopFixture& fx) {
  // The worker goes first: a redraw before it had finished would miss the changes its jobs make.
  fx.Runtime().Worker().Drain();
  return fx.Redraw();
}

QString toastText(DesktopFixture& fx) {
  Toast* t = fx.Window()->toast();
  // Empty when no toast is up, so comparing with a message checks both that one is showing and
  // what it says.
  return t->showing() ? t->text() : QString();
}

// Finds the widget by its id and refuses a missing or hidden one, so a test cannot press a control
// the user would not see. The id is the failure message. As in queueText, a failure leaves only
// this helper.
void click(DesktopFixture& fx, const QString& id) {
  QWidget* w = fx.Find<QWidget>(id);
  QVERIFY2(w, qPrintable(id));
  QVERIFY2(w->isVisible(), qPrintable(id));
  QTest::mouseClick(w, Qt::LeftButton);
}

using Steps = QList<QVariantList>;

}  // namespace

// Has no members: each test builds what it needs, so one can be run alone by its slot name.
// initTestCase still runs before it and sets English, on which the literal texts in the tests
// depend.
class SendTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void sendErrorText_data();
  void sendErrorText();
  void progressFolding();
  void outboundStageModel();
  void deviceIcons();
  void queueLimitsWithRealFiles();
  void textLimits();
  void sendFilesFolderAndText();
  void declinedKeepsQueue();
  void cancelWhileWaiting();
  void sixDigitCodeAndInvitation();
  void badCodes();
  void quitDuringSend();
  void viewQueueAndDevices();
  void viewButtonsAndDialogs();
  void drops();
  void stageTakesTheTab();
};

void SendTest::initTestCase() {
  QVERIFY(locales::Init());
  locales::SetChosenLocale("en");
}

void SendTest::sendErrorText_data() {
  // The number is an index into the errors array of sendErrorText, because an Error is not itself
  // a column here. Both lists have to stay in step.
  QTest::addColumn<int>("row");
  QTest::addColumn<QString>("key");
  QTest::newRow("cancelled") << 0 << "sendStatusCancelled";
  QTest::newRow("wrapped cancellation") << 1 << "sendStatusCancelled";
  QTest::newRow("RATE_LIMITED code") << 2 << "errSendRateLimited";
  QTest::newRow("PERMISSION_DENIED beats 'expired' in the text") << 3 << "errSendDeclined";
  QTest::newRow("wrapped PERMISSION_DENIED") << 4 << "errSendDeclined";
  QTest::newRow("declined by receiver") << 5 << "errSendDeclined";
  QTest::newRow("rejected") << 6 << "errSendDeclined";
  QTest::newRow("cancel in the text") << 7 << "sendStatusCancelled";
  QTest::newRow("approval timeout") << 8 << "errSendExpired";
  QTest::newRow("wrapped deadline beats the connection rule") << 9 << "errSendExpired";
  QTest::newRow("deadline behind a wrapper that does not repeat it") << 10 << "errSendExpired";
  QTest::newRow("rate in the text") << 11 << "errSendRateLimited";
  QTest::newRow("folder unsupported") << 12 << "errSendUnsupported";
  QTest::newRow("batch unsupported") << 13 << "errSendUnsupported";
  QTest::newRow("dial") << 14 << "errSendOffline";
  QTest::newRow("unexpected EOF") << 15 << "errSendOffline";
  QTest::newRow("connection reset") << 16 << "errSendOffline";
  QTest::newRow("anything else") << 17 << "errSendGeneric";
  QTest::newRow("other protocol code") << 18 << "errSendGeneric";
}

void SendTest::sendErrorText() {
  QFETCH(int, row);
  QFETCH(QString, key);
  // The data rows point here by position, 0 to 18, so a new error goes at the end or the rows need
  // new numbers. Several entries match two rules on purpose. Entry 3 says "expired" but its code
  // means declined, and entry 9 speaks of connecting but is a deadline. Entries 6 and 13 vary the
  // letter case, so the text match has to ignore it. An unknown code, entry 18, falls through to
  // the generic message.
  const Error errors[] = {
      Error::Cancelled(),
      Error::Cancelled().Wrap("send items"),
      Error::Rpc("RATE_LIMITED", "slow down"),
      Error::Rpc("PERMISSION_DENIED", "offer expired"),
      Error::Rpc("PERMISSION_DENIED", "no").Wrap("offer"),
      Error::Plain("declined by receiver"),
      Error::Plain("offer REJECTED"),
      Error::Plain("transfer cancelled by peer"),
      Error::Plain("approval timeout"),
      Error::DeadlineExceeded().Wrap("connect control channel"),
      Error::DeadlineExceeded().WithCause("dial tcp 10.0.0.5:4000 failed"),
      Error::Plain("rate exceeded"),
      Error::Plain("folder transfer unsupported"),
      Error::Plain("Batch Unsupported by peer"),
      Error::Plain("dial tcp 10.0.0.5:4000"),
      Error::Plain("unexpected EOF"),
      Error::Plain("connection reset by peer"),
      Error::Plain("disk full"),
      Error::Rpc("BAD_REQUEST", "nope"),
  };
  // The expected text is looked up from its key, so a reworded message does not break the table.
  QCOMPARE(QString::fromStdString(FormatSendError("en", errors[row])),
           QString::fromStdString(T(key.toStdString())));
}

void SendTest::progressFolding() {
  // Each step: phase, accepted, sent, total, milliseconds since the start; then the expected
  // sent bytes, total, speed (-1: unchanged), status key ("" unchanged), whether the start moved.
  const TimePoint t0 = FromMillis(1'700'000'000'000);
  // One state passes through all the steps, so each row builds on what the earlier ones left.
  // Moving or dropping a row changes the values expected after it.
  SendState s;
  s.sendTargetPeer.name = "Studio";
  s.sendPhase = "PREPARING";
  s.sendTotal = 1000;
  s.sendStartedAt = s.sendLastSampleAt = t0;
  // A leftover text, so that the first step shows the status being replaced.
  s.sendStatus = "old";
  struct Step {
    const char* phase;
    int64_t accepted, sent, total;
    int ms;
    int64_t wantSent, wantTotal;
    double wantSpeed;
    const char* statusKey;
    // Where the start time should stand, in milliseconds after t0. It moves to 200 when SENDING
    // begins, so the time spent preparing and waiting does not count as sending time.
    int startedAtMs;
  };
  // The speed can be followed by hand. Streaming begins at 200 ms with offset 100; the row at 300
  // ms is too early and leaves that base alone. At 400 ms the offset is 500, so 400 bytes in 0.2 s
  // give 2000, taken as it is because there is no earlier speed. At 800 ms the offset is the
  // larger of 600 and 400, so 100 bytes in 0.4 s give 250, and the blend 0.35 * 250 + 0.65 * 2000
  // is 1387.5. The later rows keep that value.
  const Step steps[] = {
      {"PREPARING", 0, 0, 1000, 0, 0, 1000, 0, "sendStatusPreparing", 0},
      {"WAITING", 0, 0, 0, 100, 0, 1000, 0, "sendStatusWaiting", 0},                // total 0 keeps the total
      {"SENDING", 0, 100, 1200, 200, 100, 1200, 0, "sendStatusSending", 200},       // streaming begins
      {"SENDING", 50, 300, 1200, 300, 300, 1200, 0, "sendStatusSending", 200},      // < 0.2 s: no sample
      {"SENDING", 200, 500, 1200, 400, 500, 1200, 2000, "sendStatusSending", 200},  // (500-100)/0.2
      // Sent went down (never shown lower); the offset is the larger of sent and accepted.
      {"SENDING", 600, 400, 1200, 800, 500, 1200, 0.35 * 250 + 0.65 * 2000, "sendStatusSending", 200},
      // An offset below the last sample leaves the speed.
      {"SENDING", 100, 100, 1200, 1100, 500, 1200, 0.35 * 250 + 0.65 * 2000, "sendStatusSending", 200},
      {"COMPLETED", 1200, 1200, 1200, 1200, 1200, 1200, 0.35 * 250 + 0.65 * 2000, "sendStatusSending", 200},
      {"SOMETHING", 1200, 1200, 1200, 1300, 1200, 1200, 0.35 * 250 + 0.65 * 2000, "sendStatusSending", 200},
  };
  for (const Step& st : steps) {
    // The time is passed in, so the steps cover 1.3 seconds of sending without any waiting.
    FoldSendProgress(s, st.phase, st.accepted, st.sent, st.total, t0 + std::chrono::milliseconds(st.ms),
                     "en");
    // All steps run in one function, so the message has to say which of them failed.
    const QByteArray where = QByteArray(st.phase) + " at " + QByteArray::number(st.ms);
    QVERIFY2(s.sendSentBytes == st.wantSent, where.constData());
    QVERIFY2(s.sendTotal == st.wantTotal, where.constData());
    // The blended speed is a floating point sum, so it is compared with a small tolerance.
    QVERIFY2(std::abs(s.sendSpeedBps - st.wantSpeed) < 1e-6,
             (where + " speed " + QByteArray::number(s.sendSpeedBps)).constData());
    const locales::Arg args[] = {{"peer", "Studio"}};
    QVERIFY2(s.sendStatus == locales::Format("en", st.statusKey, args), where.constData());
    QVERIFY2(s.sendStartedAt == t0 + std::chrono::milliseconds(st.startedAtMs), where.constData());
    QVERIFY2(s.sendPhase == st.phase, where.constData());
  }
}

void SendTest::outboundStageModel() {
  FixtureOptions hidden;
  // Only a frame is needed from the app, to build models from, so no window has to be shown.
  hidden.showWindow = false;
  DesktopFixture fx(hidden);
  QVERIFY(fx.Started());
  const Frame f = fx.App().buildFrame();
  SendState s;
  // The fields go by position: id, kind, name, local path, text body and size in bytes.
  s.sendItems = {{"a", "file", "a.bin", "/x/a.bin", "", 10000}};
  s.sending = true;
  s.sendPhase = "SENDING";
  s.sendTotal = 10000;
  s.sendSentBytes = 10000;
  s.sendAccepted = 5000;
  s.sendTargetPeer.name = "\u3000\u00a0 ";  // blank in Unicode terms, not only in ASCII
  // All 10000 bytes are written and 5000 are accepted. In the SENDING phase the bar follows the
  // written bytes, held at 9900, so that 100 % is left for a send that has completed.
  StageModel m = OutboundStageModel(s, f);
  // Written but not confirmed: the bar stops at 99 % of the total.
  QCOMPARE(m.confirmed, int64_t(9900));
  QCOMPARE(ComputeStageProgress(m.confirmed, m.total, m.completed, m.active).shownPct, 99);
  QVERIFY(m.dataPhase && m.active && !m.preparing && !m.completed);
  // The blank peer name counts as missing, so the title uses the general word instead of leaving a
  // gap.
  QCOMPARE(m.title, QStringLiteral("Sent to Device"));
  QCOMPARE(m.idPrefix, QStringLiteral("outbound"));
  // Waiting is a preparing look; a finished send is completed only when it did not fail.
  s.sendPhase = "WAITING";
  m = OutboundStageModel(s, f);
  QVERIFY(m.preparing && !m.dataPhase);
  // While waiting, only accepted bytes count: the same state that gave 9900 now gives 5000.
  QCOMPARE(m.confirmed, int64_t(5000));
  s.sending = false;
  s.sendPhase = "COMPLETED";
  m = OutboundStageModel(s, f);
  QVERIFY(m.completed && !m.active);
  // The cap is lifted and the whole total is shown, although sendAccepted still says 5000.
  QCOMPARE(m.confirmed, int64_t(10000));
  s.sendFailed = true;
  // The failure flag wins over the COMPLETED phase.
  QVERIFY(!OutboundStageModel(s, f).completed);
  // Texts are named by their text on one line; a blank text keeps its own name.
  s.sendItems = {{"t", "text", "Shared text", "", "line one\nline two", 17},
                 {"b", "text", "Shared text", "", " \n\u2003", 5}};
  // With no total the model adds up the rows: 17 bytes for the first text, and 5 for the second,
  // which is a space, a line feed and the three bytes of U+2003.
  s.sendTotal = 0;
  m = OutboundStageModel(s, f);
  QCOMPARE(QString::fromStdString(m.rows[0].Name), QStringLiteral("line one line two"));
  QCOMPARE(QString::fromStdString(m.rows[1].Name), QStringLiteral("Shared text"));
  QCOMPARE(m.total, int64_t(22));  // without a total, the rows' sizes
}

// The platform name is matched exactly, including letter case. Only the three spellings checked
// first give a phone here; "android", "IOS" and an empty name all end up as a laptop.
void SendTest::deviceIcons() {
  QCOMPARE(SendDeviceIcon("Android"), Icon::Phone);
  QCOMPARE(SendDeviceIcon("iOS"), Icon::Phone);
  QCOMPARE(SendDeviceIcon("iPadOS"), Icon::Phone);
  QCOMPARE(SendDeviceIcon("android"), Icon::Laptop);
  QCOMPARE(SendDeviceIcon("IOS"), Icon::Laptop);
  QCOMPARE(SendDeviceIcon("macOS"), Icon::Laptop);
  QCOMPARE(SendDeviceIcon(""), Icon::Laptop);
}

void SendTest::queueLimitsWithRealFiles() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  TempDir files;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(files.path() + "/f" + std::to_string(i) + ".txt");
    WriteFile(paths.back(), "x");
  }
  // 998 queued: two of five paths fit, then the limit; the rest are not looked at.
  {
    // One prepared text is copied 998 times. The copies share an id, which does no harm because
    // this step looks only at the count and at what is added behind them.
    auto text = engine::PrepareTextDraftItem("t");
    std::lock_guard lk(fx.App().mu);
    fx.App().send.drafts.assign(998, *text);
  }
  fs::remove(paths[4]);  // would give its own message if it were examined
  AddLocalPaths(fx.App(), paths);
  QVERIFY(settle(fx));
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(1000));
  // Index 998 is the first place after the copies, so the paths are added at the end and in the
  // order given.
  QCOMPARE(snapshot(fx.App()).drafts[998].LocalPath, paths[0]);
  QCOMPARE(toastText(fx), QString::fromStdString(T("errDraftMaxItems")));
  {
    std::lock_guard lk(fx.App().mu);
    fx.App().send.drafts.clear();
  }

  // A symbolic link and a file in one drop: the file is queued, the link gives its message.
  const std::string link = files.path() + "/link";
  // The link points at a file that exists, so the refusal is about the link itself and not about a
  // missing target.
  fs::create_symlink(paths[0], link);
  AddLocalPaths(fx.App(), {link, paths[1]});
  QVERIFY(settle(fx));
  auto s = snapshot(fx.App());
  QCOMPARE(s.drafts.size(), size_t(1));
  QCOMPARE(s.drafts[0].LocalPath, paths[1]);
  QCOMPARE(toastText(fx), QStringLiteral("symbolic links are not permitted"));

  // A folder is walked on the worker; a gone path gives its message, a special file too.
  WriteFile(files.path() + "/dir/a.txt", "aaa");
  WriteFile(files.path() + "/dir/sub/b.txt", "bb");
  AddLocalPaths(fx.App(), {files.path() + "/dir", files.path() + "/gone"});
  QVERIFY(settle(fx));
  s = snapshot(fx.App());
  // The file from the step before and the folder. The missing path adds nothing, but it does not
  // stop the folder given beside it.
  QCOMPARE(s.drafts.size(), size_t(2));
  QCOMPARE(s.drafts[1].Kind, std::string("folder"));
  // Three bytes in a.txt and two in sub/b.txt: files in subfolders count towards the folder's
  // size.
  QCOMPARE(s.drafts[1].SizeBytes, int64_t(5));
  QVERIFY(!toastText(fx).isEmpty());
  // Without this the toast check after /dev/null could be met by the message about the missing
  // path.
  fx.Window()->toast()->dismiss();
  // A character device, neither a regular file nor a folder.
  AddLocalPaths(fx.App(), {"/dev/null"});
  QVERIFY(settle(fx));
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(2));
  QVERIFY(!toastText(fx).isEmpty());

  // Removal by id keeps the order; an unknown id does nothing; while sending nothing changes.
  const std::string first = s.drafts[0].ID;
  RemoveDraft(fx.App(), "no-such-id");
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(2));
  {
    std::lock_guard lk(fx.App().mu);
    // Sets only the flag; no send runs. The three calls that follow each have to notice it and
    // leave the queue alone.
    fx.App().send.sending = true;
  }
  RemoveDraft(fx.App(), first);
  ClearDrafts(fx.App());
  AddLocalPaths(fx.App(), {paths[2]});
  // Lets the worker finish, so that a path wrongly accepted would have reached the queue before
  // the count.
  QVERIFY(settle(fx));
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(2));
  {
    std::lock_guard lk(fx.App().mu);
    fx.App().send.sending = false;
  }
  // The same removal that was ignored above now works, which shows that the flag held it back and
  // not the id.
  RemoveDraft(fx.App(), first);
  s = snapshot(fx.App());
  QCOMPARE(s.drafts.size(), size_t(1));
  QCOMPARE(s.drafts[0].Kind, std::string("folder"));
  ClearDrafts(fx.App());
  QVERIFY(snapshot(fx.App()).drafts.empty());
}

void SendTest::textLimits() {
  FixtureOptions hidden;
  hidden.showWindow = false;
  DesktopFixture fx(hidden);
  QVERIFY(fx.Started());
  // Turns success into an empty string, so that accepted and refused texts can be compared in the
  // same way.
  auto err = [&](const QString& t) {
    Status st = AddTextDraft(fx.App(), t);
    return st ? QString() : QString::fromStdString(st.error().Text());
  };
  QCOMPARE(err(QStringLiteral(" \n\t ")), QString::fromStdString(T("errTextEmpty")));
  // The text has 65539 characters with its outer blanks and 65536 without them. It passes, so the
  // limit applies after trimming.
  QCOMPARE(err(QStringLiteral("  ") + QString(65536, 'a') + QStringLiteral("\n")), QString());
  // One byte over the limit.
  QCOMPARE(err(QString(65537, 'a')), QString::fromStdString(T("errTextTooLarge")));
  // 21,846 three-byte characters are 65,538 bytes.
  QCOMPARE(err(QString(21846, QChar(0x65E5))), QString::fromStdString(T("errTextTooLarge")));
  auto s = snapshot(fx.App());
  // Of the four attempts only the one at the limit was queued; a refused text leaves nothing
  // behind.
  QCOMPARE(s.drafts.size(), size_t(1));
  QCOMPARE(s.drafts[0].TextBody.size(), size_t(65536));
  // A full queue refuses texts too.
  {
    std::lock_guard lk(fx.App().mu);
    // Fills the queue up to the limit of 1000 with copies of the one text.
    fx.App().send.drafts.resize(1000, s.drafts[0]);
  }
  QCOMPARE(err(QStringLiteral("one more")), QString::fromStdString(T("errDraftMaxItems")));
}

void SendTest::sendFilesFolderAndText() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  Receiver rx;
  QVERIFY(rx.eng);
  TempDir files;
  const std::string a = Pattern(300'000, 1), b = "beta\n";
  WriteFile(files.path() + "/a.bin", a);
  WriteFile(files.path() + "/b.txt", b);
  WriteFile(files.path() + "/album/one.txt", "one");
  WriteFile(files.path() + "/album/deep/two.txt", "two");
  AddLocalPaths(fx.App(), {files.path() + "/a.bin", files.path() + "/b.txt", files.path() + "/album"});
  queueText(fx.App(), "hello from the desk");
  QVERIFY(settle(fx));
  // Three paths and a text. The folder is one item, although it holds two files.
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(4));

  fx.App().setActiveTab(QStringLiteral("send"));
  StartSendToPeer(fx.App(), rx.Peer());
  // Needs no waiting: the sending flag is already set when StartSendToPeer returns.
  QVERIFY(snapshot(fx.App()).sending);
  QVERIFY(rx.WaitOffer());
  QVERIFY(fx.Redraw());
  auto* view = qobject_cast<SendView*>(fx.Window()->view(QStringLiteral("send")));
  QVERIFY(view->showingStage());
  // Waiting for the receiver: paths are ignored, removal and clearing too, a text is queued.
  QVERIFY(QTest::qWaitFor([&] { return snapshot(fx.App()).sendPhase == "WAITING"; }, 30000));
  QVERIFY(fx.Redraw());
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("outbound-status"))->text(),
           QStringLiteral("Waiting for approval on Studio Mac…"));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("outbound-btn-cancel"))->isVisible());
  AddLocalPaths(fx.App(), {files.path() + "/b.txt"});
  ClearDrafts(fx.App());
  queueText(fx.App(), "queued while sending");
  // Gives the ignored path time to be queued by mistake before the count is taken.
  fx.Runtime().Worker().Drain();
  // The four items being sent and the new text. The path was not added, and ClearDrafts removed
  // nothing.
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(5));

  const auto offer = rx.eng->PendingOffers().front();
  // This receiver has not been told to trust the sender, so the offer waits for an answer. The
  // session id and the manifest hash must come from the same offer.
  QVERIFY(rx.eng->Approve(offer.SessionID, offer.ManifestSHA256, engine::ConflictDecision::KeepBoth));
  QVERIFY(waitSendEnded(fx.App()));
  QVERIFY(fx.Redraw());
  const SendState s = snapshot(fx.App());
  QVERIFY(!s.sendFailed);
  const locales::Arg args[] = {{"count", int64_t(4)}, {"peer", "Studio Mac"}};
  QCOMPARE(s.sendStatus, locales::Format("en", "sendStatusCompleted", args));
  // Only what was sent left the queue.
  QCOMPARE(s.drafts.size(), size_t(1));
  // The text added while waiting was not part of the send, so it has to survive the clearing of
  // the sent items.
  QCOMPARE(s.drafts[0].TextBody, std::string("queued while sending"));
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("outbound-pct"))->text(), QStringLiteral("100%"));
  QCOMPARE(fx.Find<StatusPill>(QStringLiteral("outbound-pill-items"))->text(),
           LtrIsolate(QStringLiteral("4 / 4")));
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("outbound-btn-cancel"))->isVisible());

  // Byte for byte on the other side.
  const fs::path inbox = rx.eng->ReceiveDir();
  // The sender can be done before the receiver has put the files in place, so the test waits for
  // one from the depth of the folder before it reads the others.
  QVERIFY(QTest::qWaitFor([&] { return findFile(inbox, "two.txt").has_value(); }, 10000));
  // findFile searches the whole inbox, so the test does not depend on the folder in which the
  // receiver places each item.
  QCOMPARE(ReadFile(*findFile(inbox, "a.bin")) == a, true);
  QCOMPARE(ReadFile(*findFile(inbox, "b.txt")), b);
  QCOMPARE(ReadFile(*findFile(inbox, "one.txt")), std::string("one"));
  QCOMPARE(ReadFile(*findFile(inbox, "two.txt")), std::string("two"));
  const auto texts = rx.eng->ReceivedTexts();
  QVERIFY(
      std::any_of(texts.begin(), texts.end(), [](const auto& t) { return t.Text == "hello from the desk"; }));

  // The history names the device.
  bool recorded = false;
  // One single record has to meet all the conditions; the folder counts as one of its four items,
  // as it does in the queue.
  for (const auto& r : fx.Engine().History().List())
    recorded |=
        r.Outbound && r.PeerName == "Studio Mac" && r.State.str() == "COMPLETED" && r.Items.size() == 4;
  QVERIFY(recorded);

  // Done returns to the picker with the remaining text.
  click(fx, QStringLiteral("outbound-btn-done"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!view->showingStage());
  // The remaining item is shown as a row again, named by the id it got when it was queued during
  // the send.
  QVERIFY(fx.Find<QWidget>(QStringLiteral("draft-") + QString::fromStdString(s.drafts[0].ID))->isVisible());
}

void SendTest::declinedKeepsQueue() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  Receiver rx;
  fx.App().setActiveTab(QStringLiteral("send"));
  queueText(fx.App(), "not wanted");
  StartSendToPeer(fx.App(), rx.Peer());
  QVERIFY(rx.WaitOffer());
  rx.eng->Reject(rx.eng->PendingOffers().front().SessionID);
  QVERIFY(waitSendEnded(fx.App()));
  QVERIFY(fx.Redraw());
  const SendState s = snapshot(fx.App());
  QVERIFY(s.sendFailed);
  QCOMPARE(s.sendStatus, T("errSendDeclined"));
  // The same message is given twice: in the stage's status line and as a toast.
  QCOMPARE(toastText(fx), QString::fromStdString(T("errSendDeclined")));
  // Items leave the queue only after a successful send, so the user can try again without choosing
  // them anew.
  QCOMPARE(s.drafts.size(), size_t(1));
  // The failed stage stays with its error until Done.
  QVERIFY(s.sendSessionVisible);
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("outbound-status"))->text(),
           QString::fromStdString(T("errSendDeclined")));
  // Dismissing does more than hide the stage: it also clears the failure flag and the status, so
  // the old error does not carry over into the next send.
  DismissSendSession(fx.App());
  const SendState after = snapshot(fx.App());
  QVERIFY(!after.sendSessionVisible && !after.sendFailed && after.sendStatus.empty());
}

void SendTest::cancelWhileWaiting() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  Receiver rx;
  queueText(fx.App(), "changed my mind");
  StartSendToPeer(fx.App(), rx.Peer());
  QVERIFY(rx.WaitOffer());
  // The offer can reach the receiver before the sender's own phase has moved on, so the test waits
  // for both sides.
  QVERIFY(QTest::qWaitFor([&] { return snapshot(fx.App()).sendPhase == "WAITING"; }, 30000));
  fx.App().setActiveTab(QStringLiteral("send"));
  QVERIFY(fx.Redraw());
  click(fx, QStringLiteral("outbound-btn-cancel"));
  QVERIFY(waitSendEnded(fx.App()));
  const SendState s = snapshot(fx.App());
  // A cancelled send ends by the same path as a failed one, with its own status text, and it keeps
  // the queue too.
  QVERIFY(s.sendFailed);
  QCOMPARE(s.sendStatus, T("sendStatusCancelled"));
  QCOMPARE(s.drafts.size(), size_t(1));
  // The receiver hears of it: the offer goes.
  QVERIFY(QTest::qWaitFor([&] { return rx.eng->PendingOffers().empty(); }, 10000));
}

void SendTest::sixDigitCodeAndInvitation() {
  // Chosen before either engine starts, because both need it: the fixture sends its code query to
  // this port and the receiver answers there.
  const int pinPort = freeUdpPort();
  FixtureOptions o;
  o.engineOptions = [pinPort](engine::EngineOptions& e) {
    // The code query goes to the receiver's responder; this engine answers none itself.
    e.pinPort = pinPort;
    e.enablePinResponder = false;
  };
  DesktopFixture fx(o);
  QVERIFY(fx.Started());
  Receiver rx(pinPort);
  QVERIFY(rx.eng);
  // The port was only known to be free a moment ago. If something else took it meanwhile, the test
  // stops here with a clear reason.
  QCOMPARE(rx.eng->PinPort(), pinPort);
  // With trust and automatic saving neither of the two sends below has to wait for an approval.
  rx.TrustAndAutoSave(fx.Engine());

  // Six digits typed as two groups.
  auto bundle = rx.eng->IssueConnectionBundle();
  QVERIFY2(bundle, bundle ? "" : bundle.error().Text().c_str());
  queueText(fx.App(), "by code");
  // A code such as 123456 is typed as 123-456, so the separator has to be ignored.
  const QString typed = QString::fromStdString(bundle->pin.substr(0, 3) + "-" + bundle->pin.substr(3));
  QVERIFY(StartSendWithCode(fx.App(), typed));
  SendState s = snapshot(fx.App());
  QVERIFY(s.sending);
  QCOMPARE(s.sendStatus, T("labelConnecting") + "…");
  // The device is not known yet, so the code itself serves as its name. Once the code is resolved,
  // the address and port take its place, as checked further down.
  QCOMPARE(s.sendTargetPeer.name, bundle->pin);
  fx.App().setActiveTab(QStringLiteral("send"));
  // The lookup may be over by the time the window is drawn, so the check for the hidden button
  // applies only if the state still says resolving.
  QVERIFY(fx.Redraw());
  // Nothing to cancel while the code is looked up.
  if (snapshot(fx.App()).sendResolving)
    QVERIFY(!fx.Find<QWidget>(QStringLiteral("outbound-btn-cancel"))->isVisible());
  QVERIFY(waitSendEnded(fx.App()));
  s = snapshot(fx.App());
  QVERIFY2(!s.sendFailed, s.sendStatus.c_str());
  const std::string where = "127.0.0.1:" + std::to_string(rx.eng->LANStatus().port);
  QCOMPARE(s.sendTargetPeer.name, where);
  QVERIFY(s.drafts.empty());
  QVERIFY(QTest::qWaitFor(
      [&] {
        const auto t = rx.eng->ReceivedTexts();
        return std::any_of(t.begin(), t.end(), [](const auto& x) { return x.Text == "by code"; });
      },
      10000));
  // Puts the finished session away, so the second send begins from the picker.
  DismissSendSession(fx.App());

  // An invitation text, as pasted.
  auto bundle2 = rx.eng->IssueConnectionBundle();
  QVERIFY(bundle2);
  queueText(fx.App(), "by invitation");
  // The blanks in front and the line feed behind are the kind that come along with copied text,
  // and they have to be dropped.
  QVERIFY(
      StartSendWithCode(fx.App(), QStringLiteral("  ") + QString::fromStdString(bundle2->invitation) + "\n"));
  // Unlike a six-digit code, an invitation carries the address, so the target has its name as soon
  // as the call returns.
  QCOMPARE(snapshot(fx.App()).sendTargetPeer.name, where);
  QVERIFY(waitSendEnded(fx.App()));
  s = snapshot(fx.App());
  QVERIFY2(!s.sendFailed, s.sendStatus.c_str());
  QVERIFY(s.drafts.empty());
}

void SendTest::badCodes() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  const std::string invalid = T("errInvalidCode");
  // With an empty queue a good-looking code is accepted and nothing starts.
  QVERIFY(StartSendWithCode(fx.App(), QStringLiteral("123 456")));
  QVERIFY(!snapshot(fx.App()).sending);
  // Something has to be queued from here on; otherwise an empty queue, and not the bad code, could
  // be what keeps a send from starting.
  queueText(fx.App(), "x");
  // The cases cover too few and too many digits, letters, nothing at all, the right prefix with a
  // body that cannot be decoded, and spaces that still leave only five digits.
  for (const char* bad : {"12345", "1234567", "abcdef", "", "quornale-guest-v1:not-base64!!", "12 34 5"}) {
    Status st = StartSendWithCode(fx.App(), QString::fromUtf8(bad));
    QVERIFY2(!st, bad);
    QCOMPARE(st.error().Text(), invalid);
    QVERIFY(!snapshot(fx.App()).sending);
  }
  // A code nobody answers: "errInvalidCode" in the status line and as a toast; the queue stays.
  QVERIFY(StartSendWithCode(fx.App(), QStringLiteral("654321")));
  // This code has the right form, so the call succeeds and the failure comes later, from the
  // lookup. That is why the test waits here and not for the codes above.
  QVERIFY(waitSendEnded(fx.App()));
  QVERIFY(fx.Redraw());
  const SendState s = snapshot(fx.App());
  QVERIFY(s.sendFailed);
  QCOMPARE(s.sendStatus, invalid);
  QCOMPARE(toastText(fx), QString::fromStdString(invalid));
  QCOMPARE(s.drafts.size(), size_t(1));
}

void SendTest::quitDuringSend() {
  // Lives outside the inner block, so it is still running after the sending app has gone and can
  // be asked what it noticed.
  Receiver rx;
  {
    DesktopFixture fx;
    QVERIFY(fx.Started());
    queueText(fx.App(), "interrupted");
    StartSendToPeer(fx.App(), rx.Peer());
    // Quitting only makes sense once the offer has arrived; before that the receiver would have
    // nothing to forget.
    QVERIFY(rx.WaitOffer());
    fx.Shutdown();
  }
  // The receiver learns that the sender gave up.
  QVERIFY(QTest::qWaitFor([&] { return rx.eng->PendingOffers().empty(); }, 20000));
  QVERIFY(QTest::qWaitFor(
      [&] {
        auto r = rx.LastInbound();
        // No inbound record at all is fine too. If there is one, it must have reached a final
        // state.
        return !r || !r->State.Active();
      },
      20000));
}

void SendTest::viewQueueAndDevices() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.App().setActiveTab(QStringLiteral("send"));
  QVERIFY(fx.Redraw());
  for (const char* id : {"send-picker-card", "btn-add-files", "btn-add-folder", "btn-add-text",
                         "btn-paste-clip", "btn-refresh-peers", "btn-send-code"})
    QVERIFY2(fx.Find<QWidget>(QLatin1String(id)) && fx.Find<QWidget>(QLatin1String(id))->isVisible(), id);
  // The card exists but is hidden, so it is found by name and then asked whether it is visible.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("send-queue-card"))->isVisible());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("send-nearby-empty"))->isVisible());

  // The queue: header with count and size, texts by their text on one line.
  queueText(fx.App(), "first line\nsecond line");
  queueText(fx.App(), std::string(60, 'z').c_str());
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("send-queue-card"))->isVisible());
  QVERIFY(fx.Find<KitButton>(QStringLiteral("btn-clear-drafts"))->isVisible());
  // The size is 22 bytes for the first text, counting its line feed, and 60 for the second. It is
  // isolated as left-to-right text, so it keeps its order inside a right-to-left sentence.
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("send-queue-header"))->text(),
           QStringLiteral("Ready to Send (2 item(s) · ") + LtrIsolate(QStringLiteral("82 B")) + u')');
  const auto drafts = snapshot(fx.App()).drafts;
  // Widget names contain the draft's id, which is made when the text is queued, so it has to be
  // read from the state first.
  const QString id0 = QString::fromStdString(drafts[0].ID), id1 = QString::fromStdString(drafts[1].ID);
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("draft-%1-name").arg(id0))->text(),
           FirstStrongIsolate(QStringLiteral("first line second line")));
  // The name of 60 letters is cut to 48 and an ellipsis.
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("draft-%1-name").arg(id1))->text(),
           FirstStrongIsolate(QString(48, 'z') + "…"));
  click(fx, QStringLiteral("rm-draft-") + id0);
  QVERIFY(fx.WaitForUpdate());
  // The row of a removed item is gone altogether, while the card around the queue is only hidden
  // when it is empty.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("draft-") + id0));
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(1));
  click(fx, QStringLiteral("btn-clear-drafts"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(snapshot(fx.App()).drafts.empty());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("send-queue-card"))->isVisible());

  // Devices: cards by id, icon by platform, the star only with a fingerprint.
  fx.AddNearbyPeers(2);
  QVERIFY(fx.Redraw());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("send-nearby-empty"))->isVisible());
  const auto peers = fx.Engine().NearbyPeers();
  QCOMPARE(peers.size(), size_t(2));
  for (const auto& p : peers) {
    const QString pid = QString::fromStdString(p.ID);
    QVERIFY(fx.Find<QWidget>(QStringLiteral("peer-") + pid)->isVisible());
    // The icon's name is readable as a property, so the test can check the picture without
    // comparing pixels.
    QCOMPARE(fx.Find<QWidget>(QStringLiteral("peer-%1-icon").arg(pid))->property("iconName").toString(),
             IconName(SendDeviceIcon(p.Platform)));
    QCOMPARE(fx.Find<QWidget>(QStringLiteral("trust-peer-") + pid)->accessibleName(),
             QStringLiteral("Trust Device"));
    QVERIFY(!fx.Find<QWidget>(QStringLiteral("peer-%1-trusted").arg(pid))->isVisible());
  }
  const QString pid = QString::fromStdString(peers[0].ID);
  // Trust, then stop trusting: the engine's list, the badge, the label, the toast.
  click(fx, QStringLiteral("trust-peer-") + pid);
  // The engine's list changes first and the toast and the badge follow later, so they are waited
  // for one after the other.
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().IsPeerTrusted(peers[0].CertSHA256); }, 10000));
  const QString trustedToast =
      QStringLiteral("Trusted %1 for automatic saving").arg(QString::fromStdString(peers[0].Name));
  // Draining and redrawing inside the wait brings the window up to date on each try, until the
  // toast of this click is up.
  QVERIFY(QTest::qWaitFor([&] { return settle(fx) && toastText(fx) == trustedToast; }, 10000));
  QVERIFY(fx.Find<QWidget>(QStringLiteral("peer-%1-trusted").arg(pid))->isVisible());
  QCOMPARE(fx.Find<StatusPill>(QStringLiteral("peer-%1-trusted").arg(pid))->tone(), int(kToneMint));
  QCOMPARE(fx.Find<QWidget>(QStringLiteral("trust-peer-") + pid)->accessibleName(),
           QStringLiteral("Stop Trusting"));
  click(fx, QStringLiteral("trust-peer-") + pid);
  QVERIFY(QTest::qWaitFor([&] { return !fx.Engine().IsPeerTrusted(peers[0].CertSHA256); }, 10000));
  const QString untrustedToast =
      QStringLiteral("Removed %1 from trusted devices").arg(QString::fromStdString(peers[0].Name));
  QVERIFY(QTest::qWaitFor([&] { return settle(fx) && toastText(fx) == untrustedToast; }, 10000));

  // Send with an empty queue: select content first, naming the device.
  click(fx, QStringLiteral("send-peer-") + pid);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.App().selectFirstOpen);
  const locales::Arg target[] = {{"target", peers[0].Name}};
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("select-first-body"))->text(),
           QString::fromStdString(locales::Format("en", "modalSelectFirstTarget", target)));
  click(fx, QStringLiteral("btn-close-select-first"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().selectFirstOpen);

  // A device gone before the click: nothing happens.
  auto* stale = fx.Find<QWidget>(QStringLiteral("send-peer-") + pid);
  fx.Engine().onMDNSPeers(std::vector<engine::DiscoveredService>{});
  QTest::mouseClick(stale, Qt::LeftButton);
  QVERIFY(!fx.App().selectFirstOpen);
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("send-nearby-empty"))->isVisible());

  // Refresh: the scanning toast.
  click(fx, QStringLiteral("btn-refresh-peers"));
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(toastText(fx), QString::fromStdString(T("toastScanning")));
}

void SendTest::viewButtonsAndDialogs() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.App().setActiveTab(QStringLiteral("send"));
  QVERIFY(fx.Redraw());
  // The clipboard is shared by the whole process, so each step puts its own content there before
  // it presses a button.
  QClipboard* cb = QGuiApplication::clipboard();

  // Paste with nothing on the clipboard.
  cb->setText(QStringLiteral("   "));
  click(fx, QStringLiteral("btn-paste-clip"));
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(toastText(fx), QString::fromStdString(T("toastClipboardEmpty")));

  // Use Code with an empty queue: select content first, without a name.
  click(fx, QStringLiteral("btn-send-code"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.App().selectFirstOpen);
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("select-first-body"))->text(),
           QString::fromStdString(T("modalSelectFirstBody")));
  // Closed through the state that the window is drawn from, without a click on its button.
  fx.App().selectFirstOpen = false;

  // Paste queues the clipboard's text.
  cb->setText(QStringLiteral("  pasted text  "));
  click(fx, QStringLiteral("btn-paste-clip"));
  QVERIFY(fx.WaitForUpdate());
  // The blanks around the pasted words are dropped, as they are for typed texts.
  QCOMPARE(snapshot(fx.App()).drafts.back().TextBody, std::string("pasted text"));

  // Use Code: six digits on the clipboard are not filled in; an invitation is.
  cb->setText(QStringLiteral("123 456"));
  click(fx, QStringLiteral("btn-send-code"));
  QVERIFY(fx.WaitForUpdate());
  // The pasted text is in the queue now, so the same button that asked for content before opens
  // the code dialog.
  QVERIFY(fx.App().sendCodeOpen);
  auto* input = fx.Find<QLineEdit>(QStringLiteral("input-send-code"));
  QVERIFY(input);
  QCOMPARE(input->text(), QString());
  QVERIFY(input->hasFocus());
  // Return with an empty code: the message, and the dialog stays.
  QTest::keyClick(input, Qt::Key_Return);
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(toastText(fx), QString::fromStdString(T("errInvalidCode")));
  QVERIFY(fx.App().sendCodeOpen);
  QTest::keyClicks(input, QStringLiteral("12ab"));
  // Typing reaches the app's state at once, without a redraw, so confirming uses what is in the
  // field.
  QCOMPARE(fx.App().sendCodeInput, QStringLiteral("12ab"));
  click(fx, QStringLiteral("btn-confirm-sendcode"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.App().sendCodeOpen);
  // The field fetched earlier is still in use: the updates in between kept it and the text in it.
  QCOMPARE(input->text(), QStringLiteral("12ab"));
  click(fx, QStringLiteral("btn-cancel-sendcode"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().sendCodeOpen);
  // Emptied so that the leftover "12ab" cannot stand in the way of the invitation on the
  // clipboard.
  fx.App().sendCodeInput.clear();
  // It is only shown in the field and not confirmed, so it needs the right beginning but no
  // meaningful content.
  const QString invitation = QStringLiteral("quornale-guest-v1:eyJhIjoxfQ");
  cb->setText(invitation);
  click(fx, QStringLiteral("btn-send-code"));
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(fx.Find<QLineEdit>(QStringLiteral("input-send-code"))->text(), invitation);
  fx.App().sendCodeOpen = false;
  fx.App().sendCodeInput.clear();
  QVERIFY(fx.Redraw());

  // Send Text: focused on open; Cancel keeps the text; an error leaves the dialog; success closes.
  click(fx, QStringLiteral("btn-add-text"));
  QVERIFY(fx.WaitForUpdate());
  auto* area = fx.Find<QPlainTextEdit>(QStringLiteral("textarea-draft"));
  QVERIFY(area && area->hasFocus());
  QTest::keyClicks(area, QStringLiteral("  "));
  click(fx, QStringLiteral("btn-confirm-text"));
  QVERIFY(fx.WaitForUpdate());
  // Two spaces count as an empty text. They stay in the editor, though, and show up again in front
  // of "note" below.
  QCOMPARE(toastText(fx), QString::fromStdString(T("errTextEmpty")));
  QVERIFY(fx.App().textModalOpen);
  QTest::keyClicks(area, QStringLiteral("note"));
  click(fx, QStringLiteral("btn-cancel-text"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().textModalOpen);
  click(fx, QStringLiteral("btn-add-text"));
  QVERIFY(fx.WaitForUpdate());
  // Looked up again, since the editor fetched earlier belonged to the dialog that has been closed.
  area = fx.Find<QPlainTextEdit>(QStringLiteral("textarea-draft"));
  QCOMPARE(area->toPlainText(), QStringLiteral("  note"));
  click(fx, QStringLiteral("btn-confirm-text"));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().textModalOpen);
  // Only a successful confirm empties the stored text; Cancel kept it.
  QVERIFY(fx.App().textDraftInput.isEmpty());
  QCOMPARE(snapshot(fx.App()).drafts.back().TextBody, std::string("note"));

  // The file picker: a window-modal dialog titled by the button; chosen files join the queue.
  TempDir files;
  WriteFile(files.path() + "/picked.txt", "p");
  QFileDialog* dlg = OpenFilePicker(fx.App(), false);
  QCOMPARE(dlg->windowModality(), Qt::WindowModal);
  QCOMPARE(dlg->windowTitle(), QString::fromStdString(T("btnChooseFiles")));
  QCOMPARE(dlg->fileMode(), QFileDialog::ExistingFiles);
  dlg->setDirectory(QString::fromStdString(files.path()));
  dlg->selectFile(QStringLiteral("picked.txt"));
  // QFileDialog makes accept protected, so it is called through the base class, where it is
  // public.
  static_cast<QDialog*>(dlg)->accept();
  QVERIFY(settle(fx));
  QCOMPARE(snapshot(fx.App()).drafts.back().LocalPath, files.path() + "/picked.txt");
  QFileDialog* folders = OpenFilePicker(fx.App(), true);
  // The second argument chooses between picking several files and picking one folder.
  QCOMPARE(folders->fileMode(), QFileDialog::Directory);
  QCOMPARE(folders->windowTitle(), QString::fromStdString(T("btnChooseFolder")));
  folders->reject();
  // Outside the live app the buttons never open it.
  auto openPickers = [&] {
    int n = 0;
    for (auto* d : fx.Window()->findChildren<QFileDialog*>(QStringLiteral("send-file-picker")))
      n += d->isVisible();
    return n;
  };
  QCOMPARE(openPickers(), 0);
  click(fx, QStringLiteral("btn-add-files"));
  // Both ways in, the button and a direct call for folders, go through the check for the live app.
  // OpenFilePicker, used above, opens the dialog without it.
  PickFiles(fx.App(), true);
  QCOMPARE(openPickers(), 0);
}

void SendTest::drops() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.App().setActiveTab(QStringLiteral("send"));
  QVERIFY(fx.Redraw());
  TempDir files;
  WriteFile(files.path() + "/one.txt", "1");
  WriteFile(files.path() + "/two.txt", "22");
  WriteFile(files.path() + "/folder/three.txt", "333");
  auto* zone = fx.Find<DropZone>(QStringLiteral("send-drop-zone"));
  // Sends the drag-enter event before the drop, in the order a real drag produces them. The events
  // go straight to the given widget, so the target does not depend on what lies under the pointer.
  auto drop = [&](QWidget* target, QMimeData& mime) {
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent ev(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &ev);
  };
  // Two files and a folder: three items.
  QMimeData paths;
  paths.setUrls({QUrl::fromLocalFile(QString::fromStdString(files.path() + "/one.txt")),
                 QUrl::fromLocalFile(QString::fromStdString(files.path() + "/two.txt")),
                 QUrl::fromLocalFile(QString::fromStdString(files.path() + "/folder"))});
  drop(zone, paths);
  QVERIFY(settle(fx));
  auto s = snapshot(fx.App());
  QCOMPARE(s.drafts.size(), size_t(3));
  // The folder was last in the list and is last in the queue, so the order of the dropped paths is
  // kept.
  QCOMPARE(s.drafts[2].Kind, std::string("folder"));
  // Plain text: one text item; blank text: nothing; a web link falls through to text.
  QMimeData text;
  text.setText(QStringLiteral("dropped words"));
  drop(zone, text);
  QMimeData blank;
  blank.setText(QStringLiteral("  \n "));
  drop(zone, blank);
  QMimeData link;
  // The address is not a local file, so there is no path to queue and its text is taken instead.
  link.setUrls({QUrl(QStringLiteral("https://example.org/page"))});
  drop(zone, link);
  QVERIFY(settle(fx));
  s = snapshot(fx.App());
  // Three from the first drop, one plain text, none for the blank one and one for the link.
  QCOMPARE(s.drafts.size(), size_t(5));
  QCOMPARE(s.drafts[3].TextBody, std::string("dropped words"));
  QCOMPARE(s.drafts[4].TextBody, std::string("https://example.org/page"));
  // An empty drop does nothing.
  QMimeData empty;
  drop(zone, empty);
  QVERIFY(settle(fx));
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(5));

  // A file dropped on the window anywhere: queued, and the window goes to Send.
  fx.App().setActiveTab(QStringLiteral("receive"));
  QVERIFY(fx.Redraw());
  QMimeData onWindow;
  onWindow.setUrls({QUrl::fromLocalFile(QString::fromStdString(files.path() + "/one.txt"))});
  drop(fx.Window(), onWindow);
  QVERIFY(settle(fx));
  // The drop was made while the Receive tab was active, so the change of tab comes from the drop
  // itself.
  QCOMPARE(fx.App().activeTab, QStringLiteral("send"));
  // The same file was already queued by the first drop. It is added once more: duplicates are not
  // merged.
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(6));
  // Text dropped on the window outside the zone is not taken.
  QMimeData textOnWindow;
  textOnWindow.setText(QStringLiteral("stray"));
  drop(fx.Window(), textOnWindow);
  QVERIFY(settle(fx));
  // The count stays at six, so away from the drop zone the window accepts files but not text.
  QCOMPARE(snapshot(fx.App()).drafts.size(), size_t(6));
}

void SendTest::stageTakesTheTab() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  fx.App().setActiveTab(QStringLiteral("send"));
  {
    std::lock_guard lk(fx.App().mu);
    // The reference is used only inside this block, while the lock is held.
    SendState& s = fx.App().send;
    s.sendItems = {{"i1", "file", "a.bin", "/a.bin", "", 100},
                   {"i2", "file", "b.bin", "/b.bin", "", 100},
                   {"i3", "file", "c.bin", "/c.bin", "", 100}};
    // The state is written by hand, so the stage appears although no send was started behind it.
    s.sending = s.sendSessionVisible = true;
    s.sendPhase = "SENDING";
    s.sendTotal = 300;
    s.sendAccepted = s.sendSentBytes = 150;
    s.sendTargetPeer.name = "";
  }
  QVERIFY(fx.Redraw());
  auto* view = qobject_cast<SendView*>(fx.Window()->view(QStringLiteral("send")));
  QVERIFY(view->showingStage());
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("send-picker-card"))->isVisible());
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("outbound-title"))->text(), QStringLiteral("Sent to Device"));
  // Three items of 100 bytes each with 150 sent: the first is through and the second is half done,
  // so the pill counts the item in progress.
  QCOMPARE(fx.Find<StatusPill>(QStringLiteral("outbound-pill-items"))->text(),
           LtrIsolate(QStringLiteral("2 / 3")));
  // Without a job (it never started) Cancel is not offered.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("outbound-btn-cancel"))->isVisible());
  {
    std::lock_guard lk(fx.App().mu);
    fx.App().send.sending = false;
    // The stage is shown for as long as the session is visible, so clearing the flag brings the
    // picker back without going through DismissSendSession.
    fx.App().send.sendSessionVisible = false;
  }
  QVERIFY(fx.Redraw());
  QVERIFY(!view->showingStage());
}

QTEST_MAIN(SendTest)
#include "send_test.moc"
#include "support/files.hpp"
