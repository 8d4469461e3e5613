// The tray on a real X server (Xvfb, xcb) with a session bus of its own and a StatusNotifierWatcher
// run by the test (sni_watcher): the icon registers with the watcher, its exported menu carries the
// eight entries with the current labels and check state, is relabelled after a language change,
// answers a left click and menu clicks, and registers again when the tray host restarts. Run
// through xvfb_session.sh.
#include <QAction>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "desktop/tray/tray_controller.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;

namespace {

struct MenuEntry {
  int id = 0;
  QString type;  // "separator" or empty
  QString label;
  bool enabled = true;
  QString toggleType;
  int toggleState = -1;
};

void readLayout(const QDBusArgument& arg, QList<MenuEntry>& out, bool root) {
  arg.beginStructure();
  MenuEntry e;
  QVariantMap props;
  arg >> e.id >> props;
  e.type = props.value("type").toString();
  e.label = props.value("label").toString();
  e.enabled = props.value("enabled", true).toBool();
  e.toggleType = props.value("toggle-type").toString();
  e.toggleState = props.value("toggle-state", -1).toInt();
  if (!root && props.value("visible", true).toBool()) out << e;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    readLayout(child.variant().value<QDBusArgument>(), out, false);
  }
  arg.endArray();
  arg.endStructure();
}

// Calls without blocking the event loop: the tray's objects answer on this very thread.
std::optional<QDBusMessage> call(const QDBusMessage& m) {
  QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(m, 20000);
  if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 25000)) return std::nullopt;
  const QDBusMessage reply = pending.reply();
  if (reply.type() != QDBusMessage::ReplyMessage) {
    qWarning() << "D-Bus call failed:" << reply.errorMessage();
    return std::nullopt;
  }
  return reply;
}

QString label(const std::string& tag, const char* key) {
  return QString::fromStdString(locales::Format(tag, key));
}

}  // namespace

class TrayHostTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void registersAndExportsItsMenu();
  void aTrayHostThatComesLaterGetsTheIcon();

 private:
  bool startWatcher();
  // Waits for the next item line of the watcher; "<bus name> <path>".
  QString nextItem();
  QList<MenuEntry> layout(const QString& service, const QString& menuPath);

  QProcess* watcher_ = nullptr;
  QString watcherOut_;
  int itemsSeen_ = 0;
};

bool TrayHostTest::startWatcher() {
  delete watcher_;
  watcherOut_.clear();
  itemsSeen_ = 0;
  watcher_ = new QProcess(this);
  watcher_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  connect(watcher_, &QProcess::readyReadStandardOutput, this,
          [this] { watcherOut_ += QString::fromUtf8(watcher_->readAllStandardOutput()); });
  watcher_->start(QStringLiteral(QUORNALE_SNI_WATCHER_PATH), {});
  return QTest::qWaitFor([&] { return watcherOut_.contains("watcher ready"); }, 20000);
}

QString TrayHostTest::nextItem() {
  static const QRegularExpression re(QStringLiteral("^item (\\S+) (\\S+)$"),
                                     QRegularExpression::MultilineOption);
  QString found;
  (void)QTest::qWaitFor(
      [&] {
        int n = 0;
        auto it = re.globalMatch(watcherOut_);
        while (it.hasNext()) {
          auto m = it.next();
          if (n++ == itemsSeen_) {
            found = m.captured(1) + " " + m.captured(2);
            return true;
          }
        }
        return false;
      },
      30000);
  if (!found.isEmpty()) ++itemsSeen_;
  return found;
}

QList<MenuEntry> TrayHostTest::layout(const QString& service, const QString& menuPath) {
  QDBusMessage m = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "GetLayout");
  m << 0 << -1 << QStringList{};
  QList<MenuEntry> out;
  auto reply = call(m);
  if (!reply || reply->arguments().size() < 2) return out;
  readLayout(reply->arguments().at(1).value<QDBusArgument>(), out, true);
  return out;
}

void TrayHostTest::initTestCase() {
  QVERIFY(locales::Init());
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  QVERIFY(QDBusConnection::sessionBus().isConnected());
  QVERIFY(startWatcher());
}

void TrayHostTest::cleanupTestCase() {
  if (watcher_) {
    watcher_->kill();
    watcher_->waitForFinished(5000);
  }
}

void TrayHostTest::registersAndExportsItsMenu() {
  QCOMPARE(TrayUnavailableReason(), QString());
  FixtureOptions o;
  o.startHidden = true;
  o.trayFactory = [](const std::shared_ptr<engine::Engine>& eng, TrayActions a) {
    return SetupSystemTray(eng, std::move(a));
  };
  DesktopFixture fx(o);
  QVERIFY(fx.Started());
  auto* tray = dynamic_cast<TrayController*>(fx.Runtime().TrayIcon());
  QVERIFY(tray);
  // A hidden start with a tray: the window exists, hidden.
  QVERIFY(fx.Window() && !fx.Window()->isVisible());

  const QStringList item = nextItem().split(' ');
  QCOMPARE(item.size(), 2);
  const QString service = item[0], path = item[1];
  QDBusMessage get = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Properties", "Get");
  get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
  auto menuReply = call(get);
  QVERIFY(menuReply);
  const QString menuPath =
      menuReply->arguments().at(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
  QVERIFY(!menuPath.isEmpty());

  auto check = [&](const std::string& tag) {
    const QList<MenuEntry> entries = layout(service, menuPath);
    if (entries.size() != 8) {
      qWarning() << "menu entries:" << entries.size();
      return false;
    }
    const engine::Settings s = fx.Engine().Settings();
    const QString status = TrayStatusLabel(tag, s.DeviceName, fx.Engine().LANStatus(), 0);
    bool ok = entries[0].label == status && !entries[0].enabled && entries[1].type == "separator" &&
              entries[2].label == label(tag, "trayOpen") && entries[3].label == label(tag, "traySendFiles") &&
              entries[4].label == label(tag, "settingTrustedAutoSave") &&
              entries[4].toggleType == "checkmark" && entries[4].toggleState == (s.TrustedAutoSave ? 1 : 0) &&
              entries[5].label == label(tag, "trayOpenSaveFolder") && entries[6].type == "separator" &&
              entries[7].label == label(tag, "trayQuit");
    if (!ok)
      for (const auto& e : entries) qWarning() << e.id << e.type << e.label << e.enabled << e.toggleState;
    return ok;
  };
  QVERIFY(check("en"));

  // The check box follows the receiver.
  const bool autoSave = fx.Engine().Settings().TrustedAutoSave;
  auto eng = fx.Runtime().EnginePtr();
  QVERIFY(fx.Runtime().Worker().Post([eng, autoSave] { (void)eng->SetTrustedAutoSave(!autoSave); }));
  QTRY_VERIFY_WITH_TIMEOUT(check("en") && fx.Engine().Settings().TrustedAutoSave == !autoSave, 20000);

  // A language change relabels the exported menu.
  locales::SetChosenLocale("fr");
  QTRY_VERIFY_WITH_TIMEOUT(check("fr"), 20000);
  locales::SetChosenLocale("");
  QTRY_VERIFY_WITH_TIMEOUT(check("en"), 20000);

  // A left click on the icon (Activate) shows the window.
  QDBusMessage activate =
      QDBusMessage::createMethodCall(service, path, "org.kde.StatusNotifierItem", "Activate");
  activate << 10 << 10;
  QVERIFY(call(activate));
  QTRY_VERIFY_WITH_TIMEOUT(fx.Window() && fx.Window()->isVisible(), 20000);

  // A menu click reaches the item's action ("Open Quornale" after the window was hidden).
  fx.Window()->hide();
  const QList<MenuEntry> entries = layout(service, menuPath);
  QCOMPARE(entries.size(), 8);
  QDBusMessage click = QDBusMessage::createMethodCall(service, menuPath, "com.canonical.dbusmenu", "Event");
  click << entries[2].id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  QVERIFY(call(click));
  QTRY_VERIFY_WITH_TIMEOUT(fx.Window() && fx.Window()->isVisible(), 20000);

  // The tray host restarts: the icon registers with the new one.
  watcher_->kill();
  QVERIFY(watcher_->waitForFinished(10000));
  QVERIFY(startWatcher());
  QVERIFY2(!nextItem().isEmpty(), qPrintable(watcherOut_));
}

void TrayHostTest::aTrayHostThatComesLaterGetsTheIcon() {
  // A panel started after the app (session autostart order is not defined).
  watcher_->kill();
  QVERIFY(watcher_->waitForFinished(10000));
  QTRY_VERIFY_WITH_TIMEOUT(!QDBusConnection::sessionBus()
                                .interface()
                                ->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"))
                                .value(),
                           10000);
  FixtureOptions o;
  o.startHidden = true;
  o.trayFactory = [](const std::shared_ptr<engine::Engine>& eng, TrayActions a) {
    return SetupSystemTray(eng, std::move(a));
  };
  DesktopFixture fx(o);
  QVERIFY(fx.Started());
  QVERIFY(!fx.Runtime().TrayIcon());
  QVERIFY(fx.Window() && fx.Window()->isVisible());  // without a tray the window is the way back

  QVERIFY(startWatcher());
  QTRY_VERIFY_WITH_TIMEOUT(fx.Runtime().TrayIcon() != nullptr, 20000);
  QVERIFY2(!nextItem().isEmpty(), qPrintable(watcherOut_));
}

QTEST_MAIN(TrayHostTest)
#include "tray_host_test.moc"
