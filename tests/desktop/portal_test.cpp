// The desktop's colour scheme and preferences through a fake xdg-desktop-portal on a private
// D-Bus daemon (a Unix socket in a temporary folder): answers, silence, absence and live changes.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "desktop/platform/portal.hpp"
#include "desktop/theme/current.hpp"
#include "desktop/theme/theme_controller.hpp"

using namespace quornale::desktop;

namespace {

// Answers Read like the portal (value wrapped in a variant inside the reply's variant), or never.
class FakePortal : public QDBusVirtualObject {
 public:
  // The key is the namespace and the setting name joined by one space, as handleMessage builds it.
  // A key that is not in the map is answered with an error.
  QMap<QString, QVariant> values;  // "namespace key" -> value
  bool silent = false;

  QString introspect(const QString&) const override { return {}; }
  // Returning true tells Qt the message was dealt with, whether by a reply, an error or deliberate
  // silence. False leaves other interfaces and methods to Qt's own handling.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    if (m.interface() != QLatin1String(kPortalSettings) || m.member() != QLatin1String("Read")) return false;
    if (silent) {
      m.setDelayedReply(true);  // and never reply
      return true;
    }
    const auto args = m.arguments();
    // value() yields an empty string for an absent argument, so a short call ends in the NotFound
    // reply instead of reading past the list.
    const QString key = args.value(0).toString() + ' ' + args.value(1).toString();
    if (!values.contains(key)) {
      c.send(m.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), "no such key"));
      return true;
    }
    // Wraps twice: a stored uint 1 leaves as a variant holding a variant holding 1. The client has
    // to unwrap until it reaches the plain value.
    const QVariant inner = QVariant::fromValue(QDBusVariant(values.value(key)));
    c.send(m.createReply(QVariant::fromValue(QDBusVariant(inner))));
    return true;
  }
};

}  // namespace

// All tests share one private daemon, so a portal on the real desktop cannot influence them. A
// test usually registers a FakePortal on one named connection, lets PortalSettings read it over
// another, and hands the result to a ThemeController. Only one connection can own the portal's
// name, so each owner is disconnected before the next test needs it.
class PortalTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void parseColorScheme_data();
  void parseColorScheme();
  void answerToPalette_data();
  void answerToPalette();
  void silentPortalDoesNotStall();
  void missingPortalFallsBack();
  void liveChangeSwitchesPalette();
  void preferencesFromPortal();

 private:
  // Qt keeps connections by name for the whole process and returns the existing one if the name is
  // in use, so each owner and client needs its own name.
  QDBusConnection connect(const QString& name) { return QDBusConnection::connectToBus(address_, name); }
  bool startPortal(FakePortal* portal, const QString& name);
  // Declared before the daemon, so the folder with its socket is removed only after the process
  // object is gone.
  QTemporaryDir dir_;
  QProcess daemon_;
  QString address_;
  // Numbers the connections of the data rows, which run the same function several times.
  int serial_ = 0;
};

// Starts the daemon with a minimal configuration that lets anyone own names and exchange messages.
// Without dbus-daemon the whole class is skipped.
void PortalTest::initTestCase() {
  const QString exe = QStandardPaths::findExecutable("dbus-daemon");
  if (exe.isEmpty()) QSKIP("dbus-daemon not installed");
  QVERIFY(dir_.isValid());
  const QString socket = dir_.filePath("bus");
  const QString conf = dir_.filePath("bus.conf");
  QFile f(conf);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                         "<busconfig><type>session</type><listen>unix:path=%1</listen>"
                         "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                         "<allow receive_sender=\"*\"/></policy></busconfig>")
              .arg(socket)
              .toUtf8());
  // Closing flushes the text to disk before the daemon reads it.
  f.close();
  // Without forking, the daemon stays a direct child that cleanupTestCase can terminate. It prints
  // its address on standard output, where QProcess can read it.
  daemon_.start(exe, {"--nofork", "--print-address=1", "--config-file=" + conf});
  QVERIFY(daemon_.waitForStarted(5000));
  // Waits for a complete line, so the address cannot be read half written. Trimming then removes
  // the line ending.
  QTRY_VERIFY_WITH_TIMEOUT(daemon_.canReadLine(), 10000);
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  QVERIFY(!address_.isEmpty());
}

void PortalTest::cleanupTestCase() {
  // The daemon may never have started, for instance when initTestCase skipped.
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.terminate();
    daemon_.waitForFinished(5000);
  }
}

// Registers the object before the name, so the portal can answer as soon as it is visible. The
// connection outlives the local variable because Qt holds it by name until disconnectFromBus.
// Returns false if another connection still owns the portal's name. The caller keeps ownership of
// the portal object.
bool PortalTest::startPortal(FakePortal* portal, const QString& name) {
  QDBusConnection c = connect(name);
  return c.isConnected() && c.registerVirtualObject(kPortalPath, portal) && c.registerService(kPortalService);
}

void PortalTest::parseColorScheme_data() {
  QTest::addColumn<QVariant>("value");
  QTest::addColumn<int>("want");
  QTest::newRow("1 dark") << QVariant::fromValue(uint(1)) << int(SchemePreference::Dark);
  QTest::newRow("2 light") << QVariant::fromValue(uint(2)) << int(SchemePreference::Light);
  QTest::newRow("0 none") << QVariant::fromValue(uint(0)) << int(SchemePreference::None);
  QTest::newRow("7 none") << QVariant::fromValue(uint(7)) << int(SchemePreference::None);
  // The nesting Read produces: both layers have to come off before the number is judged.
  QTest::newRow("wrapped twice") << QVariant::fromValue(
                                        QDBusVariant(QVariant::fromValue(QDBusVariant(uint(1)))))
                                 << int(SchemePreference::Dark);
  // QVariant would convert both "1" and true to the number 1, so this row and the next fail for a
  // parser that converts without checking the type first.
  QTest::newRow("string is not a scheme") << QVariant(QStringLiteral("1")) << int(SchemePreference::None);
  QTest::newRow("bool is not a scheme") << QVariant(true) << int(SchemePreference::None);
  QTest::newRow("empty") << QVariant() << int(SchemePreference::None);
}

void PortalTest::parseColorScheme() {
  QFETCH(QVariant, value);
  QFETCH(int, want);
  QCOMPARE(int(ParseColorScheme(value)), want);
}

// Wherever the portal or the user's choice must win, the fallback is set to the opposite of the
// expected result, so a pass cannot come from the fallback. With portal dark, for example, the
// fallback is light and dark is wanted.
void PortalTest::answerToPalette_data() {
  QTest::addColumn<QVariant>("answer");  // invalid: the key is unknown to the portal
  QTest::addColumn<int>("source");
  QTest::addColumn<bool>("fallbackDark");
  QTest::addColumn<bool>("wantDark");
  const QVariant dark = QVariant::fromValue(uint(1)), light = QVariant::fromValue(uint(2));
  const QVariant none = QVariant::fromValue(uint(0));
  QTest::newRow("system, portal dark") << dark << int(ThemeSource::System) << false << true;
  QTest::newRow("system, portal light over dark desktop")
      << light << int(ThemeSource::System) << true << false;
  QTest::newRow("system, no preference, light desktop") << none << int(ThemeSource::System) << false << false;
  QTest::newRow("system, no preference, dark desktop") << none << int(ThemeSource::System) << true << true;
  QTest::newRow("system, key unknown, dark desktop")
      << QVariant() << int(ThemeSource::System) << true << true;
  // A string is no valid scheme, even when it reads "dark": the light fallback must stay in force.
  QTest::newRow("system, wrong type")
      << QVariant(QStringLiteral("dark")) << int(ThemeSource::System) << false << false;
  QTest::newRow("light choice beats portal dark") << dark << int(ThemeSource::Light) << true << false;
  QTest::newRow("dark choice beats portal light") << light << int(ThemeSource::Dark) << false << true;
}

void PortalTest::answerToPalette() {
  QFETCH(QVariant, answer);
  QFETCH(int, source);
  QFETCH(bool, fallbackDark);
  QFETCH(bool, wantDark);
  FakePortal fake;
  // An invalid answer is left out of the map, so the portal replies with an error instead of an
  // empty value.
  if (answer.isValid()) fake.values.insert("org.freedesktop.appearance color-scheme", answer);
  const QString owner = QStringLiteral("owner-%1").arg(++serial_);
  QVERIFY(startPortal(&fake, owner));
  {
    // The inner scope destroys the controller first, then the settings it points to, and only
    // afterwards is the owner disconnected.
    PortalSettings portal(connect(QStringLiteral("client-%1").arg(serial_)));
    portal.Start();
    QVERIFY(portal.WaitInitial(std::chrono::seconds(5)));
    ThemeController theme;
    theme.SetFallbackDark(fallbackDark);
    theme.SetSource(static_cast<ThemeSource>(source));
    theme.SetPortal(&portal);
    // The controller, the application palette and the global theme must agree: a change that
    // updated just one of them would leave the window half switched.
    QCOMPARE(theme.Dark(), wantDark);
    QCOMPARE(QApplication::palette().color(QPalette::Window), wantDark ? QColor(0x0B1324) : QColor(0xF6F9FF));
    QCOMPARE(CurrentTheme().dark, wantDark);
  }
  // Frees the portal's name; otherwise startPortal would fail in the next row.
  QDBusConnection::disconnectFromBus(owner);
}

void PortalTest::silentPortalDoesNotStall() {
  FakePortal fake;
  fake.silent = true;
  QVERIFY(startPortal(&fake, "silent-owner"));
  PortalSettings portal(connect("silent-client"));
  portal.Start();
  QElapsedTimer t;
  t.start();
  // False means the bound passed without an answer. The timer starts after Start(), so it measures
  // this wait alone.
  QVERIFY(!portal.WaitInitial(std::chrono::milliseconds(100)));
  // Bounded: the start goes on after the bound; generous slack for a loaded machine.
  QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
  ThemeController theme;
  theme.SetFallbackDark(true);
  theme.SetPortal(&portal);
  QVERIFY(theme.Dark());  // the fallback decides
  QDBusConnection::disconnectFromBus("silent-owner");
}

void PortalTest::missingPortalFallsBack() {
  // Nobody owns the portal's name: the bus answers with an error at once.
  PortalSettings portal(connect("lonely-client"));
  portal.Start();
  // An error reply also completes the initial read, so this returns true, unlike with the silent
  // portal. The scheme is then None.
  QVERIFY(portal.WaitInitial(std::chrono::seconds(5)));
  QCOMPARE(int(portal.Values().scheme), int(SchemePreference::None));
  // No bus at all.
  PortalSettings nobus(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "nobus"));
  nobus.Start();
  // With no connection there is no answer to wait for, so this has to return true even within a
  // short bound.
  QVERIFY(nobus.WaitInitial(std::chrono::milliseconds(100)));
  ThemeController theme;
  theme.SetFallbackDark(false);
  theme.SetPortal(&nobus);
  QVERIFY(!theme.Dark());
}

void PortalTest::liveChangeSwitchesPalette() {
  FakePortal fake;
  // Starts light, so dark can only come from the signal sent later.
  fake.values.insert("org.freedesktop.appearance color-scheme", QVariant::fromValue(uint(2)));
  QVERIFY(startPortal(&fake, "live-owner"));
  PortalSettings portal(connect("live-client"));
  portal.Start();
  QVERIFY(portal.WaitInitial(std::chrono::seconds(5)));
  ThemeController theme;
  theme.SetPortal(&portal);
  QVERIFY(!theme.Dark());
  // Attached after the initial values were applied, so it counts live changes only.
  QSignalSpy changed(&theme, &ThemeController::Changed);
  // Carries the namespace, the key and the value in a single variant, one layer less than a Read
  // reply.
  QDBusMessage sig = QDBusMessage::createSignal(kPortalPath, kPortalSettings, "SettingChanged");
  sig << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
      << QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(1))));
  // Looks up the owner's existing connection by name, so the signal comes from the connection that
  // owns the portal's name.
  QVERIFY(QDBusConnection(QStringLiteral("live-owner")).send(sig));
  QTRY_VERIFY_WITH_TIMEOUT(theme.Dark(), 10000);
  QVERIFY(changed.count() >= 1);
  QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x0B1324));
  // Reduce motion arrives the same way.
  QDBusMessage anim = QDBusMessage::createSignal(kPortalPath, kPortalSettings, "SettingChanged");
  anim << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations")
       << QVariant::fromValue(QDBusVariant(false));
  QVERIFY(QDBusConnection(QStringLiteral("live-owner")).send(anim));
  QTRY_VERIFY_WITH_TIMEOUT(CurrentPreferences().reduceMotion, 10000);
  QDBusConnection::disconnectFromBus("live-owner");
}

// Checks the conversion without a bus. Either animation setting alone must reduce motion, so each
// is put back to its normal value before the other is tried. High contrast must not reduce motion,
// and the second argument decides canHover.
void PortalTest::preferencesFromPortal() {
  PortalValues v;
  QVERIFY(!PreferencesFromPortal(v, true).reduceMotion);
  v.kdeAnimationFactor = 0.0;
  QVERIFY(PreferencesFromPortal(v, true).reduceMotion);
  v.kdeAnimationFactor = 1.0;
  v.enableAnimations = false;
  QVERIFY(PreferencesFromPortal(v, true).reduceMotion);
  v.enableAnimations = true;
  v.highContrast = true;
  const auto p = PreferencesFromPortal(v, false);
  QVERIFY(!p.reduceMotion);
  QVERIFY(p.highContrast);
  QVERIFY(!p.canHover);
}

// Creates the application object before the tests run; the palette checks need it.
QTEST_MAIN(PortalTest)
#include "portal_test.moc"
