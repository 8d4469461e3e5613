// Showing a saved file in the file manager and opening a folder, against a file manager service
// this test owns on a private session bus (the test runs under dbus-run-session) and a URL
// handler of its own in place of the desktop's default one.
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "desktop/overlay/toast.hpp"
#include "desktop/platform/reveal.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop_fixture.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;

namespace {

// Calls ShowInFolder and OpenFolder on a fresh app and watches two recorders: the ShowItems calls
// that reach the fake service, and the file URLs that reach the handler. initTestCase installs
// that handler for the whole run, so it has to come first. init then gives each test row a new
// app, a new folder holding one file, and an empty URL list. Results arrive through the event
// loop, so the tests wait with qWaitFor instead of checking straight after the call.
const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");

// A file manager on its own connection to the session bus.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  // The named connection is separate from QDBusConnection::sessionBus(), so the service has its
  // own unique name and calls to it pass through the bus daemon. The name is fixed, so two
  // instances alive together would share one connection.
  explicit FakeFileManager(bool fails)
      : conn_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-fm"))),
        fails_(fails) {}
  // The row without a file manager runs after a test that had one, so the service name must leave
  // the bus here.
  ~FakeFileManager() override {
    conn_.unregisterService(kService);
    conn_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-fm"));
  }
  // The object goes up before the service name, so a caller that sees the name also finds the
  // object.
  bool Register() {
    return conn_.isConnected() && conn_.registerObject(kPath, this, QDBusConnection::ExportAllSlots) &&
           conn_.registerService(kService);
  }
  QList<QStringList> shown;
  QStringList startupIds;

 public slots:
  // Exported as a D-Bus method that takes a string list and a string. Qt fills in the trailing
  // message itself and it is not part of the signature.
  void ShowItems(const QStringList& uris, const QString& startupId, const QDBusMessage& msg) {
    shown << uris;
    startupIds << startupId;
    if (!fails_) return;
    // Without this Qt would send its own success reply when the slot returns, and the error would
    // not be the only answer.
    msg.setDelayedReply(true);
    conn_.send(
        msg.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Failed"), QStringLiteral("no")));
  }

 private:
  QDBusConnection conn_;
  bool fails_;
};

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  // setUrlHandler finds this slot by the name "open", so the name and the QUrl parameter must
  // stay.
  void open(const QUrl& url) { opened << url; }
};

}  // namespace

class RevealTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void showsItemThroughFileManager();
  void fallsBackToParentFolder_data();
  void fallsBackToParentFolder();
  void opensFolder();
  void missingAndEmptyPaths();

 private:
  std::unique_ptr<DesktopFixture> fx_;
  // cleanup resets only the fixture, so the folder is still there while the app shuts down.
  std::unique_ptr<TempDir> dir_;
  UrlRecorder urls_;
  std::string file_;
};

void RevealTest::initTestCase() {
  QVERIFY(locales::Init());
  locales::SetChosenLocale("en");
  // A skip in initTestCase skips all the tests of the class.
  if (!QDBusConnection::sessionBus().isConnected()) QSKIP("no session bus (run under dbus-run-session)");
  SetRevealOutsideLiveApp(true);
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls_, "open");
}

void RevealTest::init() {
  fx_ = std::make_unique<DesktopFixture>();
  QVERIFY2(fx_->Started(), qPrintable(fx_->StartError()));
  dir_ = std::make_unique<TempDir>();
  // The space makes the encoding visible: the URI ends in report%20one.txt.
  file_ = dir_->path() + "/report one.txt";
  std::ofstream(file_) << "x";
  urls_.opened.clear();
}

void RevealTest::cleanup() {
  fx_.reset();
}

void RevealTest::showsItemThroughFileManager() {
  FakeFileManager fm(false);
  QVERIFY(fm.Register());
  ShowInFolder(fx_->App(), file_);
  QVERIFY(QTest::qWaitFor([&] { return !fm.shown.isEmpty(); }, 10000));
  QCOMPARE(fm.shown.first(),
           QStringList{QUrl::fromLocalFile(QString::fromStdString(file_)).toString(QUrl::FullyEncoded)});
  QCOMPARE(fm.startupIds.first(), QString());
  // The file manager answered: nothing else is opened.
  QTest::qWait(200);
  QVERIFY(urls_.opened.isEmpty());
}

void RevealTest::fallsBackToParentFolder_data() {
  QTest::addColumn<bool>("serviceFails");
  QTest::addColumn<bool>("serviceThere");
  // serviceFails has no effect in this row, because no service is created to read it.
  QTest::newRow("no file manager on the bus") << false << false;
  QTest::newRow("the file manager answers with an error") << true << true;
}

void RevealTest::fallsBackToParentFolder() {
  QFETCH(bool, serviceFails);
  QFETCH(bool, serviceThere);
  std::unique_ptr<FakeFileManager> fm;
  if (serviceThere) {
    fm = std::make_unique<FakeFileManager>(serviceFails);
    QVERIFY(fm->Register());
  }
  ShowInFolder(fx_->App(), file_);
  QVERIFY(QTest::qWaitFor([&] { return !urls_.opened.isEmpty(); }, 10000));
  QCOMPARE(urls_.opened.first(), QUrl::fromLocalFile(QString::fromStdString(dir_->path())));
}

void RevealTest::opensFolder() {
  OpenFolder(fx_->App(), dir_->path());
  QVERIFY(QTest::qWaitFor([&] { return !urls_.opened.isEmpty(); }, 10000));
  QCOMPARE(urls_.opened.first(), QUrl::fromLocalFile(QString::fromStdString(dir_->path())));
}

void RevealTest::missingAndEmptyPaths() {
  FakeFileManager fm(false);
  QVERIFY(fm.Register());
  Toast* toast = fx_->Window()->toast();
  // Empty: nothing at all.
  ShowInFolder(fx_->App(), "");
  OpenFolder(fx_->App(), "");
  // Nothing is expected, so queued work is finished and drawn first; a toast it raised would then
  // be seen.
  fx_->Runtime().Worker().Drain();
  QVERIFY(fx_->Redraw());
  QVERIFY(!toast->showing());
  // Gone: the toast, and nothing handed to the desktop.
  fs::remove(file_);
  ShowInFolder(fx_->App(), file_);
  QVERIFY(QTest::qWaitFor([&] { return toast->showing(); }, 10000));
  QCOMPARE(toast->text(), QStringLiteral("The file is no longer at its saved location."));
  // Otherwise the next wait would be met by this toast and not by the one for the folder.
  toast->dismiss();
  OpenFolder(fx_->App(), dir_->path() + "/gone");
  QVERIFY(QTest::qWaitFor([&] { return toast->showing(); }, 10000));
  QTest::qWait(200);
  QVERIFY(fm.shown.isEmpty());
  QVERIFY(urls_.opened.isEmpty());
}

QTEST_MAIN(RevealTest)
#include "reveal_test.moc"
