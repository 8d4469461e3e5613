// The Receive tab's status pill follows the system's network through the engine's netlink watch:
// the whole window runs inside a lab host's network namespace, and the test removes and adds
// the host's address there. Nothing polls: the pill flips on the engine's event alone.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QTest>

#include "desktop/kit/pills.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"
#include "netlab/netlab.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;

class ReceiveLanTest : public QObject {
  Q_OBJECT
 private slots:
  void pillFollowsAddress();
};

void ReceiveLanTest::pillFollowsAddress() {
  QVERIFY(locales::Init());
  locales::SetChosenLocale("en");
  if (const std::string why = netlab::NetLab::UnavailableReason(); !why.empty())
    QSKIP(qPrintable(QStringLiteral("network lab unavailable: ") + QString::fromStdString(why)));
  auto lab = netlab::NetLab::Create(1);
  QVERIFY2(lab, lab ? "" : lab.error().Text().c_str());
  // The UI thread (and every thread the engine starts from it) moves into the lab host.
  const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const std::string nsPath = "/var/run/netns/" + (*lab)->Namespace(0);
  const int host = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  QVERIFY(home >= 0 && host >= 0);
  QCOMPARE(setns(host, CLONE_NEWNET), 0);
  close(host);
  struct Return {
    int fd;
    ~Return() {
      (void)setns(fd, CLONE_NEWNET);
      close(fd);
    }
  } back{home};
  const std::string address = (*lab)->Address(0);
  const std::string dev = (*lab)->Interface(0);

  FixtureOptions opts;
  opts.realLAN = true;
  DesktopFixture fx(opts);
  QVERIFY(fx.Started());
  QVERIFY(fx.Redraw());
  auto* pill = fx.Find<StatusPill>(QStringLiteral("status-pill"));
  QVERIFY(pill);
  QCOMPARE(pill->text(), QStringLiteral("Ready to Receive"));
  QCOMPARE(fx.App().lan.address, address);

  auto ip = [&](const char* verb) {
    auto r = (*lab)->Exec(0, {"ip", "addr", verb, address + "/24", "dev", dev});
    return r && r->exitCode == 0;
  };
  QVERIFY(ip("del"));
  QVERIFY(QTest::qWaitFor([&] { return pill->text() == QStringLiteral("Offline"); }, 20000));
  QCOMPARE(pill->tone(), int(kToneWarning));
  QVERIFY(!fx.App().lan.connected);

  QVERIFY(ip("add"));
  QVERIFY(QTest::qWaitFor([&] { return pill->text() == QStringLiteral("Ready to Receive"); }, 20000));
  QCOMPARE(pill->tone(), int(kToneSuccess));
  fx.App().infoModalOpen = true;
  QVERIFY(fx.Redraw());
  QCOMPARE(fx.Find<SettingRow>(QStringLiteral("net-info-ip"))->subtitle()->text(),
           LtrIsolate(QString::fromStdString(address)));
  fx.Shutdown();
}

QTEST_MAIN(ReceiveLanTest)
#include "receive_lan_test.moc"
