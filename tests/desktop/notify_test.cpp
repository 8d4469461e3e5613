// Offer notifications against a notification service this test owns, on a private session bus
// (the test runs under dbus-run-session): what is sent, the accept, decline and default actions,
// closing when the offer is handled in the window, and services that are missing or never answer.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "desktop/platform/notifications.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"
#include "support/files.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;

namespace {

// The same string is the bus name Register claims and the interface of the signals Emit builds.
// Q_CLASSINFO below repeats it as a literal for the exported slots, so the two have to change
// together.
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");

// One recorded Notify call. Notify fills it by position, so the field order here matters: replaces
// comes fifth, although it is the second argument on the bus.
struct NotifyCall {
  QString app, icon, summary, body;
  uint replaces = 0;
  QStringList actions;
  QVariantMap hints;
  int timeout = 0;
};

// A notification server on its own connection to the session bus.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  // Opens a separately named connection, so the server has its own unique name on the bus and the
  // notifier's calls travel over it like calls to another program. With answers false, calls still
  // arrive and are recorded, but no reply goes back.
  FakeNotifications(QStringList caps, bool answers)
      : conn_(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications"))),
        caps_(std::move(caps)),
        answers_(answers) {}
  // Gives the name up while the connection still works. The tests share one session bus: the next
  // server has to be able to claim the name, and noService requires that nobody owns it.
  ~FakeNotifications() override {
    conn_.unregisterService(kService);
    conn_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
  }
  // Exports the object before claiming the name, so a client that sees the service appear finds
  // its methods in place. The chain stops at the first failure and returns false.
  bool Register() {
    return conn_.isConnected() && conn_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
           conn_.registerService(kService);
  }
  // Broadcasts a hand-built signal. The Qt types in args decide the D-Bus signature, so ids must
  // be passed as uint: an int would go out as a different type. The signal is only queued here; a
  // test has to wait for its effect.
  void Emit(const char* signal, const QVariantList& args) {
    QDBusMessage sig = QDBusMessage::createSignal(kPath, kService, QLatin1String(signal));
    sig.setArguments(args);
    conn_.send(sig);
  }

  // Filled by the slots below, in order of arrival, when calls are delivered through the event
  // loop. Tests therefore wait with qWaitFor before they look.
  QList<NotifyCall> notified;
  QList<uint> closed;
  int capabilityQuestions = 0;

 public slots:
  // The trailing message is supplied by Qt and is not an argument on the bus. Marking it as
  // delayed suppresses the automatic reply, so the returned list goes nowhere. The counter rises
  // first, which lets a test see that even a silent server was asked.
  QStringList GetCapabilities(const QDBusMessage& msg) {
    ++capabilityQuestions;
    if (!answers_) msg.setDelayedReply(true);
    return caps_;
  }
  // Records the call even when no reply will follow. The id is 100 plus the size of the list after
  // the append: the first notification gets 101, the second 102, and none gets 0. A replaced id is
  // recorded but not reused.
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout,
              const QDBusMessage& msg) {
    notified << NotifyCall{app, icon, summary, body, replaces, actions, hints, timeout};
    if (!answers_) msg.setDelayedReply(true);
    return 100 + uint(notified.size());
  }
  // Records every request, even for an id that was never issued or is already closed, so a
  // repeated close shows up as a longer list. The signal then tells the notifier about the close
  // it asked for itself.
  void CloseNotification(uint id) {
    closed << id;
    Emit("NotificationClosed", {id, uint(3)});
  }

 private:
  QDBusConnection conn_;
  QStringList caps_;
  bool answers_;
};

using quornale::testing::WriteFile;

// Polls with a zero wait inside qWaitFor instead of blocking in WaitFor, because the window, the
// notifier and the fake server need this thread's event loop to move the transfer on. Returns
// false if the job is still running after 60 seconds.
bool waitFinished(const std::shared_ptr<engine::SendJob>& job) {
  return QTest::qWaitFor([&] { return job->WaitFor(std::chrono::milliseconds(0)); }, 60000);
}

// Returns an empty string when nothing is pending. The tests keep at most one offer open at a
// time, so the front one is the offer under test.
std::string firstSession(DesktopFixture& fx) {
  const auto offers = fx.Engine().PendingOffers();
  return offers.empty() ? std::string() : offers.front().SessionID;
}

// With "actions" the notifier is expected to add Accept and Decline; with "body-markup" it has to
// escape the body. The plain server row leaves both out.
const QStringList kFullCaps{QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")};

}  // namespace

// Each test builds its own server, window fixture and notifier, then lets a peer device make an
// offer. The notifier asks for capabilities and calls Notify; the test then plays the user, the
// sender or the server and checks the recorded closes, the pending offers and the sender's job.
// The server and fixture are declared before the notifier, so they outlive it.
class NotifyTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void notifyContentAndCloseOnDecline_data();
  void notifyContentAndCloseOnDecline();
  void actions_data();
  void actions();
  void closedWhenSenderCancels();
  void closedWhenTheWindowComesForward();
  void noService();
  void silentServiceNeverStalls();
};

// The expected titles and button labels are English, so the locale is fixed before any window
// exists. Skipping here skips the whole class.
void NotifyTest::initTestCase() {
  QVERIFY(locales::Init());
  locales::SetChosenLocale("en");
  if (!QDBusConnection::sessionBus().isConnected()) QSKIP("no session bus (run under dbus-run-session)");
}

// Both rows use the same hostile-looking file name. A server that renders markup must get <, > and
// & escaped, while a plain one must get them raw, or the user would read the entities. The 5 B is
// the size of "hello". The action list alternates key and label, and the default action has an
// empty label.
void NotifyTest::notifyContentAndCloseOnDecline_data() {
  QTest::addColumn<QStringList>("caps");
  QTest::addColumn<QString>("body");
  QTest::addColumn<QStringList>("actions");
  const QString isolated = QStringLiteral("\u2068<img src=x onerror=y> & z.txt\u2069 (5 B)");
  QTest::newRow("markup and actions")
      << kFullCaps << QStringLiteral("\u2068&lt;img src=x onerror=y&gt; &amp; z.txt\u2069 (5 B)")
      << QStringList{"default", "", "accept", "Accept", "decline", "Decline"};
  QTest::newRow("plain server") << QStringList{QStringLiteral("body")} << isolated
                                << QStringList{"default", ""};
}

void NotifyTest::notifyContentAndCloseOnDecline() {
  QFETCH(QStringList, caps);
  QFETCH(QString, body);
  QFETCH(QStringList, actions);
  FakeNotifications server(caps, true);
  QVERIFY(server.Register());
  DesktopFixture fx;
  QVERIFY(fx.Started());
  OfferNotifier notifier(fx.App(), QDBusConnection::sessionBus());
  // The spy is attached before the offer is made, so the signal cannot be missed.
  QSignalSpy notified(&notifier, &OfferNotifier::notified);
  PeerDevice eve("<i>eve</i>");
  WriteFile(fs::path(eve.Dir()) / "<img src=x onerror=y> & z.txt", "hello");
  auto job = eve.OfferPaths(fx.Engine(), {(fs::path(eve.Dir()) / "<img src=x onerror=y> & z.txt").string()});
  QVERIFY(job);
  QVERIFY(QTest::qWaitFor([&] { return notified.count() == 1; }, 30000));
  QCOMPARE(server.notified.size(), 1);
  // Refers into the server's list, so it is good only until another Notify call is appended. It is
  // last used before the waits further down.
  const NotifyCall& n = server.notified.front();
  QCOMPARE(n.app, QStringLiteral("Quornale"));
  QCOMPARE(n.icon, QLatin1String(kAppId));
  QCOMPARE(n.replaces, 0u);
  // The title is never markup (freedesktop summaries are plain); the name stays isolated.
  QCOMPARE(n.summary, QStringLiteral("\u2068<i>eve</i>\u2069 wants to send 1 item(s)"));
  QCOMPARE(n.body, body);
  QCOMPARE(n.actions, actions);
  QCOMPARE(n.hints.value(QStringLiteral("desktop-entry")).toString(), QLatin1String(kAppId));
  QCOMPARE(n.hints.value(QStringLiteral("category")).toString(), QStringLiteral("transfer"));
  const std::string sid = firstSession(fx);
  // Taken while the offer is pending: the notifier forgets the session once the notification
  // closes, and the close is checked against this id.
  const auto id = notifier.notificationId(sid);
  QVERIFY(id.has_value());

  // Declined in the window: the notification goes with the offer.
  QVERIFY(fx.Redraw());
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("decline-") + QString::fromStdString(sid)),
                    Qt::LeftButton);
  QVERIFY(QTest::qWaitFor([&] { return server.closed.contains(*id); }, 20000));
  QVERIFY(!notifier.notificationId(sid));
  QVERIFY(waitFinished(job));
  QCOMPARE(int(job->Snapshot().phase), int(engine::SendJobPhase::Declined));
  // Handling the offer must not have caused a second notification.
  QCOMPARE(server.notified.size(), 1);
}

// Each value is the action key the server sends back in ActionInvoked, one of the three keys
// offered in the first row above.
void NotifyTest::actions_data() {
  QTest::addColumn<QString>("action");
  QTest::newRow("accept keeps both, never trusts") << "accept";
  QTest::newRow("decline") << "decline";
  QTest::newRow("default brings Receive forward") << "default";
}

// Plays the user clicking the notification. A file of the same name is already in the inbox, so
// accepting has a conflict to settle, and the sheet's choices are set to the opposite of what the
// notification should do.
void NotifyTest::actions() {
  QFETCH(QString, action);
  FakeNotifications server(kFullCaps, true);
  QVERIFY(server.Register());
  DesktopFixture fx;
  QVERIFY(fx.Started());
  OfferNotifier notifier(fx.App(), QDBusConnection::sessionBus());
  QSignalSpy notified(&notifier, &OfferNotifier::notified);
  PeerDevice alice("alice");
  const fs::path inbox = fx.Engine().ReceiveDir();
  WriteFile(fs::path(alice.Dir()) / "same.txt", "from alice");
  WriteFile(inbox / "same.txt", "mine");
  auto job = alice.OfferPaths(fx.Engine(), {(fs::path(alice.Dir()) / "same.txt").string()});
  QVERIFY(QTest::qWaitFor([&] { return notified.count() == 1; }, 30000));
  const std::string sid = firstSession(fx);
  const uint id = *notifier.notificationId(sid);
  // Choices made on the sheet do not carry over to a notification's accept.
  fx.App().conflictChoice[sid] = 1;
  fx.App().trustSenderChoice[sid] = true;
  // Starts on another tab, so the switch to Receive can only come from the default action.
  fx.App().setActiveTab(QStringLiteral("send"));
  QVERIFY(fx.WaitForUpdate());

  // The token goes out before the action on the same connection, which keeps their order, so it is
  // already known when the action brings the window forward.
  if (action == QLatin1String("default")) server.Emit("ActivationToken", {id, QStringLiteral("token-123")});
  server.Emit("ActionInvoked", {id, action});

  if (action == QLatin1String("default")) {
    QVERIFY(QTest::qWaitFor([&] { return fx.App().activeTab == QLatin1String("receive"); }, 10000));
    QCOMPARE(qgetenv("XDG_ACTIVATION_TOKEN"), QByteArray("token-123"));
    QVERIFY(fx.Window()->isVisible());
    QVERIFY(QTest::qWaitFor([&] { return server.closed.contains(id); }, 10000));
    QCOMPARE(fx.Engine().PendingOffers().size(), size_t(1));  // the offer still waits
    // The default action leaves the offer unanswered, so the sender ends it here and the job
    // finishes before the devices are destroyed.
    job->Cancel();
    QVERIFY(waitFinished(job));
    return;
  }
  QVERIFY(waitFinished(job));
  QVERIFY(QTest::qWaitFor([&] { return server.closed.contains(id); }, 10000));
  if (action == QLatin1String("accept")) {
    QCOMPARE(int(job->Snapshot().phase), int(engine::SendJobPhase::Completed));
    size_t files = 0;
    // Counts only regular files at the top of the inbox. Replacing would leave one; keeping both
    // leaves the old file and the new one under another name.
    for (const auto& e : fs::directory_iterator(inbox)) files += e.is_regular_file();
    QCOMPARE(files, size_t(2));  // kept both, although the sheet's choice said replace
    std::ifstream mine(inbox / "same.txt");
    QCOMPARE(std::string(std::istreambuf_iterator<char>(mine), {}), std::string("mine"));
    QVERIFY(!fx.Engine().IsPeerTrusted(alice.Engine().Fingerprint()));
  } else {
    QCOMPARE(int(job->Snapshot().phase), int(engine::SendJobPhase::Declined));
  }
}

// The offer disappears from the sender's side, with nobody touching the window or the
// notification.
void NotifyTest::closedWhenSenderCancels() {
  FakeNotifications server(kFullCaps, true);
  QVERIFY(server.Register());
  DesktopFixture fx;
  QVERIFY(fx.Started());
  OfferNotifier notifier(fx.App(), QDBusConnection::sessionBus());
  QSignalSpy notified(&notifier, &OfferNotifier::notified);
  PeerDevice alice("alice");
  auto job = alice.OfferText(fx.Engine(), "never mind");
  QVERIFY(QTest::qWaitFor([&] { return notified.count() == 1; }, 30000));
  // The second argument of the notified signal is the server's id, here 101. Taking it from the
  // signal avoids a lookup by session.
  const uint id = notified.front().at(1).toUInt();
  job->Cancel();
  QVERIFY(QTest::qWaitFor([&] { return server.closed.contains(id); }, 20000));
  // An action on a notification whose offer is gone does nothing.
  server.Emit("ActionInvoked", {id, QStringLiteral("accept")});
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Engine().PendingOffers().empty());
}

// Calls closeDelivered directly, so the result does not depend on how a window manager handles
// focus.
void NotifyTest::closedWhenTheWindowComesForward() {
  FakeNotifications server(kFullCaps, true);
  QVERIFY(server.Register());
  DesktopFixture fx;
  QVERIFY(fx.Started());
  OfferNotifier notifier(fx.App(), QDBusConnection::sessionBus());
  QSignalSpy notified(&notifier, &OfferNotifier::notified);
  PeerDevice alice("alice");
  auto job = alice.OfferText(fx.Engine(), "look at the window");
  QVERIFY(QTest::qWaitFor([&] { return notified.count() == 1; }, 30000));
  const uint id = notified.front().at(1).toUInt();
  notifier.closeDelivered();
  QVERIFY(QTest::qWaitFor([&] { return server.closed.contains(id); }, 10000));
  // The offer is still pending, so this looks up a real session and shows that its notification
  // was forgotten.
  QVERIFY(!notifier.notificationId(firstSession(fx)));
  // The offer itself still waits on the Receive tab; handling it later calls nothing more.
  QCOMPARE(fx.Engine().PendingOffers().size(), size_t(1));
  // Remembered before the offer ends: a second close for the same notification would make the
  // final count differ.
  const int closes = server.closed.size();
  job->Cancel();
  QVERIFY(waitFinished(job));
  QVERIFY(QTest::qWaitFor([&] { return fx.Engine().PendingOffers().empty(); }, 10000));
  QCOMPARE(server.closed.size(), closes);
  QCOMPARE(server.notified.size(), 1);
}

void NotifyTest::noService() {
  // Nobody owns the name: nothing is called, the offer is still on the Receive tab.
  QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered(kService).value());
  DesktopFixture fx;
  QVERIFY(fx.Started());
  OfferNotifier notifier(fx.App(), QDBusConnection::sessionBus());
  // With no server to record anything, this signal is the only sign that the notifier has looked
  // at the offer and given up.
  QSignalSpy unsupported(&notifier, &OfferNotifier::unsupported);
  PeerDevice alice("alice");
  auto job = alice.OfferText(fx.Engine(), "hello");
  QVERIFY(QTest::qWaitFor([&] { return unsupported.count() == 1; }, 30000));
  QCOMPARE(notifier.pendingCalls(), 0);
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("offer-") + QString::fromStdString(firstSession(fx))));
  job->Cancel();
  QVERIFY(waitFinished(job));
}

void NotifyTest::silentServiceNeverStalls() {
  // A server that takes calls and never answers: the window goes on, and every wait ends on its
  // own.
  FakeNotifications server(kFullCaps, false);
  QVERIFY(server.Register());
  DesktopFixture fx;
  QVERIFY(fx.Started());
  OfferNotifier::Options opts;
  // Short enough for a call to expire well within the 10-second waits below, which rely on that.
  opts.callTimeoutMs = 1500;
  OfferNotifier notifier(fx.App(), QDBusConnection::sessionBus(), opts);
  PeerDevice alice("alice");

  // Accepted from the sheet while the server is still being asked: nothing is shown for an
  // offer that has already been handled.
  auto job = alice.OfferText(fx.Engine(), "are you there");
  QVERIFY(QTest::qWaitFor([&] { return server.capabilityQuestions == 1; }, 30000));
  // Checked as soon as the question arrives, before the 1.5-second timeout can end the call.
  QVERIFY(notifier.pendingCalls() > 0);
  QVERIFY(fx.Redraw());
  QTest::mouseClick(fx.Find<QWidget>(QStringLiteral("accept-") + QString::fromStdString(firstSession(fx))),
                    Qt::LeftButton);
  QVERIFY(waitFinished(job));
  QCOMPARE(int(job->Snapshot().phase), int(engine::SendJobPhase::Completed));
  // No reply ever comes, so the count can only reach zero through the timeout. Only then does the
  // empty list below prove something: earlier, Notify might still have been on its way.
  QVERIFY(QTest::qWaitFor([&] { return notifier.pendingCalls() == 0; }, 10000));
  QVERIFY(server.notified.isEmpty());

  // Without an answer about capabilities the notification is plain, without actions; its own
  // call times out too, and the offer waits on the Receive tab.
  auto job2 = alice.OfferText(fx.Engine(), "still there?");
  QVERIFY(QTest::qWaitFor([&] { return server.notified.size() == 1; }, 30000));
  QCOMPARE(server.notified.front().actions, (QStringList{"default", ""}));
  QVERIFY(QTest::qWaitFor([&] { return notifier.pendingCalls() == 0; }, 10000));
  const std::string sid = firstSession(fx);
  // The server recorded the call, but its id never came back, so there is nothing to map the
  // session to.
  QVERIFY(!notifier.notificationId(sid));
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("offer-") + QString::fromStdString(sid)));
  job2->Cancel();
  QVERIFY(waitFinished(job2));
}

// Supplies main. The moc output is included after it because the Q_OBJECT classes are defined in
// this source file.
QTEST_MAIN(NotifyTest)
#include "notify_test.moc"
