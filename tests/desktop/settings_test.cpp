// The Settings tab on a real loopback engine: the rules as tables (legal query, trusted-device
// subtitle, folder subtitle, information paragraphs), the name and folder setters with their
// toasts, the theme and language choices (kept across a restart of the app on the same
// configuration folder, right to left for Arabic), the switches, trusted devices and the setting
// information dialog.
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLineEdit>
#include <QSettings>
#include <QTest>
#include <QUrl>
#include <filesystem>
#include <fstream>

#include "desktop/app/ui_store.hpp"
#include "desktop/kit/button.hpp"
#include "desktop/kit/rows.hpp"
#include "desktop/kit/segmented.hpp"
#include "desktop/kit/sync.hpp"
#include "desktop/kit/text_label.hpp"
#include "desktop/overlay/dialog_layer.hpp"
#include "desktop/overlay/toast.hpp"
#include "desktop/settings/settings_actions.hpp"
#include "desktop/settings/settings_logic.hpp"
#include "desktop/settings/settings_view.hpp"
#include "desktop/settings/settings_widgets.hpp"
#include "desktop/theme/current.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop_fixture.hpp"
#include "locales/languages.hpp"
#include "locales/locales.hpp"

using namespace quornale;
using namespace quornale::desktop;
using namespace quornale::desktop::testing;
namespace fs = std::filesystem;

namespace {

// Makes Settings the active tab and draws one update. The bool is the fixture's redraw result, so
// callers wrap it in QVERIFY. It has to come before any click on the tab, because click() refuses
// a widget that is not visible.
bool showSettings(DesktopFixture& fx) {
  fx.App().setActiveTab(QStringLiteral("settings"));
  return fx.Redraw();
}

// Lets work started by a click finish and show. The order counts: first the serial worker runs
// dry, then the events its jobs posted to this thread are delivered, and only then is the window
// redrawn. A redraw before that could still show the old values.
bool settle(DesktopFixture& fx) {
  fx.Runtime().Worker().Drain();
  QCoreApplication::processEvents();
  return fx.Redraw();
}

// Clicks the middle of a widget. The null check must stay first, since the next line dereferences
// w. QVERIFY2 returns only from this helper: the test is marked as failed, but the caller goes on
// with its next line.
void click(QWidget* w) {
  QVERIFY2(w, "no such widget");
  QVERIFY2(w->isVisible(), qPrintable(w->objectName() + " is hidden"));
  QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
}

// Waits up to 15 seconds for a toast with exactly this text. qWaitFor keeps the event loop running
// meanwhile, so results from the worker can still arrive. A toast with other text does not end the
// wait, while one that already shows the same text ends it at once.
bool waitToast(DesktopFixture& fx, const QString& text) {
  Toast* t = fx.Window()->toast();
  return QTest::qWaitFor([&] { return t->showing() && t->text() == text; }, 15000);
}

// Stands in for the browser: QDesktopServices calls the slot by its name, "open", which is why the
// class needs Q_OBJECT and the moc include at the end.
class LinkRecorder : public QObject {
  Q_OBJECT
 public:
  // Kept in the order of the calls; legalLinks() reads the terms link at 0 and the privacy link at
  // 1.
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

// 56 + 8 = 64 characters, the length of a SHA-256 in hex. Head and tail differ, so a subtitle cut
// from the wrong end would show 12345678 instead of aaaaaaaa.
const std::string kFpA = std::string(56, 'a') + "12345678";
// 16 + 48 = 64 characters; the first eight, 01234567, are what the subtitles show.
const std::string kFpB = "0123456789abcdef" + std::string(48, 'b');

}  // namespace

// Qt Test runs the private slots in the order declared, with initTestCase() first and each _data()
// slot ahead of the test it feeds. The rule tables call plain functions, while the tests of the
// tab build a DesktopFixture of their own. The chosen locale is shared by the whole process, so a
// test that changes it ends by setting "en" again: the others compare English texts.
class SettingsTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void legalQuery_data();
  void legalQuery();
  void trustedSubtitle_data();
  void trustedSubtitle();
  void folderSubtitle_data();
  void folderSubtitle();
  void infoParagraphs_data();
  void infoParagraphs();
  void knownLanguageTag();

  void deviceNameCleaning_data();
  void deviceNameCleaning();
  void folderThroughDialog();
  void folderThatIsAFile();
  void themePersistsAndAppliesAtOnce();
  void languageAcrossRestart();
  void unknownStoredLanguageFollowsSystem();
  void arabicIsRightToLeft();
  void switches();
  void trustedDevices();
  void untrustFailureShowsError();
  void settingInfoDialog();
  void legalLinks();
};

// The catalogues must be loaded before any text is looked up, and English is fixed so that the
// expected toasts and titles do not depend on the system language.
void SettingsTest::initTestCase() {
  QVERIFY(locales::Init());
  locales::SetChosenLocale("en");
}

void SettingsTest::legalQuery_data() {
  QTest::addColumn<QString>("tag");
  QTest::addColumn<QString>("query");
  // Every Chinese tag, Traditional ones and odd letter case included, leads to the Simplified
  // page.
  for (const char* t : {"zh", "zh-Hans", "zh-Hant", "zh-Hant-HK", "zh-TW", "ZH-hk"})
    QTest::newRow(t) << t << "?lang=zh-Hans";
  // Everything else, the empty tag too, gets the English page. For "" the first character is the
  // terminator, so the row is named "empty" instead of having no name.
  for (const char* t : {"en", "en-GB", "fr-CA", "ja", "ar", ""})
    QTest::newRow(*t ? t : "empty") << t << "?lang=en";
}

void SettingsTest::legalQuery() {
  QFETCH(QString, tag);
  QFETCH(QString, query);
  QCOMPARE(LegalQuery(tag.toStdString()), query);
  // The query has to be the very end of the address. For the privacy page only the scheme is
  // checked here; legalLinks() checks its language.
  QVERIFY(TermsUrl(tag.toStdString()).endsWith(query));
  QVERIFY(PrivacyUrl(tag.toStdString()).startsWith(QStringLiteral("https://")));
}

void SettingsTest::trustedSubtitle_data() {
  QTest::addColumn<QString>("fingerprint");
  QTest::addColumn<QString>("platform");
  QTest::addColumn<QString>("subtitle");
  // The fingerprint is cut to its first eight characters: 0123456789abcdef... gives #01234567.
  QTest::newRow("platform") << QString::fromStdString(kFpB) << "iOS"
                            << "iOS · #01234567";
  // Without a platform the separating dot goes as well, not just the word before it.
  QTest::newRow("no platform") << QString::fromStdString(kFpB) << ""
                               << "#01234567";
  // A fingerprint shorter than eight characters is shown whole, without padding.
  QTest::newRow("short fingerprint") << "abc"
                                     << "Linux"
                                     << "Linux · #abc";
}

void SettingsTest::trustedSubtitle() {
  QFETCH(QString, fingerprint);
  QFETCH(QString, platform);
  QFETCH(QString, subtitle);
  // Only these two fields are filled in, so the subtitle must come from them alone; the peer's
  // name has its own label in the row.
  engine::TrustedPeer p;
  p.CertSHA256 = fingerprint.toStdString();
  p.Platform = platform.toStdString();
  QCOMPARE(TrustedSubtitle(p), subtitle);
}

void SettingsTest::folderSubtitle_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("subtitle");
  // The last two parts of the path are kept: /home/u/Downloads/Quornale becomes
  // Downloads/Quornale.
  QTest::newRow("usual") << "/home/u/Downloads/Quornale"
                         << "Downloads/Quornale";
  // The slash at the end must not count as an empty last part, which would leave only "Quornale/".
  QTest::newRow("trailing slash") << "/home/u/Downloads/Quornale/"
                                  << "Downloads/Quornale";
  // With a single part there is no parent to show, and no slash is put in front.
  QTest::newRow("top folder") << "/inbox"
                              << "inbox";
  QTest::newRow("non-ASCII") << "/home/u/Téléchargements/Quornale"
                             << "Téléchargements/Quornale";
}

void SettingsTest::folderSubtitle() {
  QFETCH(QString, path);
  QFETCH(QString, subtitle);
  QCOMPARE(FolderSubtitle(path.toStdString()), subtitle);
}

void SettingsTest::infoParagraphs_data() {
  QTest::addColumn<QString>("body");
  QTest::addColumn<QStringList>("paragraphs");
  // A blank line separates paragraphs; the separators themselves are not part of the result.
  QTest::newRow("three") << "One.\n\nTwo.\n\nThree." << QStringList{"One.", "Two.", "Three."};
  QTest::newRow("trailing blank line") << "One.\n\nTwo.\n\n" << QStringList{"One.", "Two."};
  // One line break stays inside its paragraph, while blanks around a paragraph are trimmed: "
  // Two.  " becomes "Two.".
  QTest::newRow("single line breaks stay")
      << "One\nstill one.\n\n  Two.  " << QStringList{"One\nstill one.", "Two."};
  // The pieces between the breaks are empty or a lone space. After trimming nothing is left of
  // them, so the list is empty rather than holding empty strings.
  QTest::newRow("only blanks") << "\n\n \n\n" << QStringList{};
  QTest::newRow("empty") << "" << QStringList{};
}

void SettingsTest::infoParagraphs() {
  QFETCH(QString, body);
  QFETCH(QStringList, paragraphs);
  QCOMPARE(InfoParagraphs(body), paragraphs);
}

// A tag is matched without regard to case and returned in the list's own spelling, so "DE" gives
// "de". Anything else gives an empty string, the same value that stands for following the system.
void SettingsTest::knownLanguageTag() {
  QCOMPARE(KnownLanguageTag("de"), std::string("de"));
  QCOMPARE(KnownLanguageTag("DE"), std::string("de"));
  QCOMPARE(KnownLanguageTag(""), std::string());
  QCOMPARE(KnownLanguageTag("xx-Unknown"), std::string());
  // The whole string has to match; starting with a known tag is not enough.
  QCOMPARE(KnownLanguageTag("de\n[main]"), std::string());
}

void SettingsTest::deviceNameCleaning_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("ok");
  QTest::newRow("plain") << "Studio" << true;
  // The outer spaces, the dot and the backslash are dropped, which leaves StudioLaptop.
  QTest::newRow("cleaned") << "  Studio.Laptop\\  " << true;
  QTest::newRow("very long") << QString(300, QLatin1Char('x')) << true;
  QTest::newRow("markup") << "<b>Desk</b>" << true;
  QTest::newRow("blank") << "   " << false;
  // Dots are removed by the cleaning, so nothing remains and the name counts as empty, just like
  // blanks.
  QTest::newRow("dots only") << "..." << false;
  QTest::newRow("empty") << "" << false;
}

// Types each name into the real input and saves it with the button. A name that survives the
// cleaning is stored and written back to the input in its cleaned form; one that does not leaves
// the stored name as it was.
void SettingsTest::deviceNameCleaning() {
  QFETCH(QString, typed);
  QFETCH(bool, ok);
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  const std::string before = fx.Engine().Settings().DeviceName;
  auto* input = fx.Find<QLineEdit>(QStringLiteral("input-device-name"));
  QCOMPARE(input->text(), QString::fromStdString(before));
  input->selectAll();
  // keyClicks with an empty string would send no key and leave the old name in place, so the
  // selected text is deleted with Backspace instead.
  if (typed.isEmpty())
    QTest::keyClick(input, Qt::Key_Backspace);
  else
    QTest::keyClicks(input, typed);
  // The app state follows the typing itself, before the save button is pressed.
  QCOMPARE(fx.App().deviceNameInput, typed);
  click(fx.Find<QWidget>(QStringLiteral("btn-save-name")));
  QVERIFY(settle(fx));
  if (ok) {
    QVERIFY(waitToast(fx, QStringLiteral("Device name saved")));
    const std::string stored = fx.Engine().Settings().DeviceName;
    // The expected value comes from the engine's own cleaning, so the row with 300 characters does
    // not fix a length limit here. The "cleaned" row below also pins the literal result.
    QCOMPARE(stored, engine::cleanInstanceName(typed.toStdString()));
    if (QByteArray(QTest::currentDataTag()) == "cleaned") QCOMPARE(stored, std::string("StudioLaptop"));
    QCOMPARE(input->text(), QString::fromStdString(stored));
  } else {
    QVERIFY(waitToast(fx, QStringLiteral("device name cannot be empty")));
    QCOMPARE(fx.Engine().Settings().DeviceName, before);
    QCOMPARE(input->text(), typed);  // the input keeps what was typed
  }
}

void SettingsTest::folderThroughDialog() {
  FixtureOptions opts;
  opts.live = true;
  DesktopFixture fx(opts);
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  auto* row = fx.Find<SettingRow>(QStringLiteral("setting-save-folder"));
  QCOMPARE(row->subtitle()->text(), FolderSubtitle(fx.Engine().ReceiveDir()));
  const fs::path target = fs::path(fx.ConfigDir()) / "Elsewhere" / "Incoming";
  // The folder must exist before the dialog is accepted, since a dialog in directory mode does not
  // accept a missing one.
  fs::create_directories(target);
  click(fx.Find<QWidget>(QStringLiteral("btn-choose-dir")));
  QFileDialog* dlg = nullptr;
  // The assignment inside the lambda doubles as the condition: the wait ends once the dialog is
  // found as a child of the window, and dlg then points to it.
  QVERIFY(QTest::qWaitFor(
      [&] {
        return (dlg = fx.Window()->findChild<QFileDialog*>(QStringLiteral("dialog-pick-receive-folder")));
      },
      5000));
  QCOMPARE(dlg->windowTitle(), QStringLiteral("Save Folder"));
  QCOMPARE(dlg->fileMode(), QFileDialog::Directory);
  // Both sides go through QDir, so a different spelling of the same path, such as a slash at the
  // end, does not matter.
  QCOMPARE(QDir(dlg->directory()).absolutePath(),
           QDir(QString::fromStdString(fx.Engine().ReceiveDir())).absolutePath());
  dlg->setDirectory(QString::fromStdString(target.string()));
  dlg->selectFile(QString::fromStdString(target.string()));
  // accept() is protected in QFileDialog, so it is called through the meta-object; the direct
  // connection runs it before the next line.
  QVERIFY(QMetaObject::invokeMethod(dlg, "accept", Qt::DirectConnection));
  QVERIFY(waitToast(fx, QStringLiteral("Save folder updated")));
  QCOMPARE(fs::path(fx.Engine().ReceiveDir()), target);
  QVERIFY(fx.Redraw());
  QCOMPARE(row->subtitle()->text(), QStringLiteral("Elsewhere/Incoming"));
  // A cancelled dialog changes nothing.
  click(fx.Find<QWidget>(QStringLiteral("btn-choose-dir")));
  QVERIFY(QTest::qWaitFor(
      [&] {
        return (dlg = fx.Window()->findChild<QFileDialog*>(QStringLiteral("dialog-pick-receive-folder")));
      },
      5000));
  dlg->reject();
  QVERIFY(settle(fx));
  QCOMPARE(fs::path(fx.Engine().ReceiveDir()), target);
}

void SettingsTest::folderThatIsAFile() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  const std::string before = fx.Engine().ReceiveDir();
  const fs::path file = fs::path(fx.ConfigDir()) / "a-file";
  // The stream is a temporary, so the file is written and closed by the end of this statement.
  std::ofstream(file) << "x";
  // Without the live platform the button does nothing; the dialog's choice goes here.
  click(fx.Find<QWidget>(QStringLiteral("btn-choose-dir")));
  QVERIFY(!fx.Window()->findChild<QFileDialog*>());
  ChangeReceiveFolder(fx.App(), file.string());
  QVERIFY(settle(fx));
  Toast* t = fx.Window()->toast();
  // The wording of the error is left open, so the test waits for any toast and then checks that it
  // is not the one for success.
  QVERIFY(QTest::qWaitFor([&] { return t->showing(); }, 10000));
  QVERIFY2(t->text() != QStringLiteral("Save folder updated"), qPrintable(t->text()));
  QCOMPARE(fx.Engine().ReceiveDir(), before);
}

void SettingsTest::themePersistsAndAppliesAtOnce() {
  FixtureOptions opts;
  opts.live = true;
  DesktopFixture fx(opts);
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  auto* seg = fx.Find<Segmented>(QStringLiteral("seg-theme"));
  QCOMPARE(seg->labels(), (QStringList{"System", "Light", "Dark"}));
  // Index 2 is Dark, in the order of the labels checked above. The click goes to the middle of
  // that segment, because the control is a single widget.
  QTest::mouseClick(seg, Qt::LeftButton, {}, seg->segmentRect(2).center().toPoint());
  QVERIFY(CurrentTheme().dark);  // at once, before the setter has written anything
  QVERIFY(settle(fx));
  QCOMPARE(fx.Engine().Settings().ThemeMode, std::string("dark"));
  QCOMPARE(seg->index(), 2);
  QTest::mouseClick(seg, Qt::LeftButton, {}, seg->segmentRect(1).center().toPoint());
  QVERIFY(!CurrentTheme().dark);
  QVERIFY(settle(fx));
  QCOMPARE(fx.Engine().Settings().ThemeMode, std::string("light"));
}

void SettingsTest::languageAcrossRestart() {
  TempDir dir;
  FixtureOptions opts;
  opts.live = true;
  // Both fixtures use this folder, and the first one is destroyed at the end of its block before
  // the second starts. That makes the second a restart that knows only what was stored.
  opts.configDir = dir.path();
  locales::SetChosenLocale("");
  {
    DesktopFixture fx(opts);
    QVERIFY(fx.Started());
    QVERIFY(showSettings(fx));
    auto* sel = fx.Find<QComboBox>(QStringLiteral("sel-language"));
    // "Follow System" is counted too, so the number changes with every language added or removed.
    QCOMPARE(sel->count(), 43);
    QCOMPARE(sel->itemText(0), QStringLiteral("Follow System"));
    QCOMPARE(sel->currentIndex(), 0);
    const int de = sel->findText(QStringLiteral("Deutsch"));
    QVERIFY(de > 0);
    sel->setCurrentIndex(de);
    // QComboBox sends activated only for a choice made by the user, not for setCurrentIndex, so
    // the signal is sent by hand.
    emit sel->activated(de);
    QCOMPARE(locales::ChosenLocale(), std::string("de"));
    QVERIFY(fx.Redraw());
    // The name of the root widget carries the language, which shows that the interface was really
    // drawn in German and not just the choice recorded.
    QVERIFY(fx.Find<QWidget>(QStringLiteral("root-de")));
    QCOMPARE(fx.Find<QComboBox>(QStringLiteral("sel-language"))->currentText(), QStringLiteral("Deutsch"));
    // A new UiStore on the same folder reads what was stored, not what the running app remembers.
    QCOMPARE(UiStore(QString::fromStdString(dir.path())).ChosenLocale(), QStringLiteral("de"));
    // Qt's own texts follow (its German catalogue is installed by the bootstrap).
    QCOMPARE(QCoreApplication::translate("QFileDialog", "&Open"), QStringLiteral("&Öffnen"));
  }
  // A new process starts with nothing chosen; the app applies the stored choice before its first
  // frame.
  locales::SetChosenLocale("");
  {
    DesktopFixture fx(opts);
    QVERIFY(fx.Started());
    // Checked before the first Redraw, since the stored choice has to be in force by then.
    QCOMPARE(locales::ChosenLocale(), std::string("de"));
    QVERIFY(fx.Redraw());
    QVERIFY(fx.Find<QWidget>(QStringLiteral("root-de")));
    QVERIFY(showSettings(fx));
    auto* sel = fx.Find<QComboBox>(QStringLiteral("sel-language"));
    QCOMPARE(sel->currentText(), QStringLiteral("Deutsch"));
    // Follow the system again: the choice is cleared and kept cleared.
    sel->setCurrentIndex(0);
    emit sel->activated(0);
    QCOMPARE(locales::ChosenLocale(), std::string());
    QCOMPARE(UiStore(QString::fromStdString(dir.path())).ChosenLocale(), QString());
  }
  // The locale belongs to the process and outlives the fixtures, so English is put back for the
  // tests that follow.
  locales::SetChosenLocale("en");
}

// A stored tag that is not in the list must not reach the locale: the choice stays empty and the
// box shows its first entry.
void SettingsTest::unknownStoredLanguageFollowsSystem() {
  TempDir dir;
  UiStore(QString::fromStdString(dir.path())).SetChosenLocale(QStringLiteral("tlh-Klingon"));
  FixtureOptions opts;
  opts.live = true;
  opts.configDir = dir.path();
  locales::SetChosenLocale("");
  {
    DesktopFixture fx(opts);
    QVERIFY(fx.Started());
    QCOMPARE(locales::ChosenLocale(), std::string());
    QVERIFY(showSettings(fx));
    QCOMPARE(fx.Find<QComboBox>(QStringLiteral("sel-language"))->currentIndex(), 0);
  }
  locales::SetChosenLocale("en");
}

void SettingsTest::arabicIsRightToLeft() {
  FixtureOptions opts;
  opts.live = true;
  locales::SetChosenLocale("");
  DesktopFixture fx(opts);
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  auto* sel = fx.Find<QComboBox>(QStringLiteral("sel-language"));
  int ar = -1;
  // Starts at 1 because entry 0 is "Follow System". The entry is found through its tag, so the
  // test does not need the Arabic label.
  for (int i = 1; i < sel->count(); ++i)
    if (locales::LanguageTagForLabel(sel->itemText(i).toStdString()) == "ar") ar = i;
  QVERIFY(ar > 0);
  // The current index is not changed first, so the index must be taken from the signal.
  emit sel->activated(ar);
  QVERIFY(fx.Redraw());
  QVERIFY(fx.Find<QWidget>(QStringLiteral("root-ar")));
  QCOMPARE(QApplication::layoutDirection(), Qt::RightToLeft);
  QCOMPARE(fx.Window()->layoutDirection(), Qt::RightToLeft);
  // Choosing entry 0 hands the language back to the system, whose language is not known here.
  // English is therefore set as well before the direction is checked.
  emit fx.Find<QComboBox>(QStringLiteral("sel-language"))->activated(0);
  QVERIFY(fx.Redraw());
  locales::SetChosenLocale("en");
  QVERIFY(fx.Redraw());
  // The direction belongs to the whole application, so it has to be left to right again before
  // later tests run.
  QCOMPARE(QApplication::layoutDirection(), Qt::LeftToRight);
}

void SettingsTest::switches() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  auto* tray = fx.Find<KitSwitch>(QStringLiteral("sw-close-to-tray"));
  auto* autosave = fx.Find<KitSwitch>(QStringLiteral("sw-trusted-autosave"));
  QCOMPARE(tray->isChecked(), fx.Engine().Settings().CloseToTray);
  QCOMPARE(autosave->isChecked(), fx.Engine().Settings().TrustedAutoSave);
  QCOMPARE(tray->accessibleName(), QStringLiteral("Minimize to tray when the window is closed"));
  // The starting values are read and later negated, so the test holds whatever the defaults are.
  const bool trayBefore = tray->isChecked(), autoBefore = autosave->isChecked();
  click(tray);
  click(autosave);
  QVERIFY(settle(fx));
  QCOMPARE(fx.Engine().Settings().CloseToTray, !trayBefore);
  QCOMPARE(fx.Engine().Settings().TrustedAutoSave, !autoBefore);
  QCOMPARE(tray->isChecked(), !trayBefore);
  // Changed elsewhere (another program of the folder): the switch follows at the next update.
  QVERIFY(fx.Engine().SetCloseToTray(trayBefore));
  QVERIFY(fx.Redraw());
  QCOMPARE(tray->isChecked(), trayBefore);
}

void SettingsTest::trustedDevices() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  auto* empty = fx.Find<TextLabel>(QStringLiteral("trusted-empty"));
  QVERIFY(empty->isVisible());
  QVERIFY(fx.Engine().TrustPeer(kFpA, "Alice's phone", "iOS"));
  QVERIFY(fx.Engine().TrustPeer(kFpB, "<b>Bob</b>", ""));
  QVERIFY(fx.Redraw());
  QVERIFY(!empty->isVisible());
  const QString a = QString::fromStdString(kFpA), b = QString::fromStdString(kFpB);
  QVERIFY(fx.Find<QWidget>(QStringLiteral("trusted-row-") + a)->isVisible());
  // The label holds the TrustedSubtitle() text wrapped by LtrIsolate, so the bare text would not
  // compare equal.
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("trusted-sub-") + a)->text(),
           LtrIsolate(QStringLiteral("iOS · #aaaaaaaa")));
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("trusted-sub-") + b)->text(),
           LtrIsolate(QStringLiteral("#01234567")));
  // A name is data from another device, so its markup must stay literal text.
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("trusted-name-") + b)->text(), QStringLiteral("<b>Bob</b>"));
  // Rows in stored order.
  for (int i = 0; i < 3; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  // Positions are valid only after the layouts have run, hence the posted layout requests above; a
  // nested layout can post a further one for its parent, so one round may not be enough. The peer
  // trusted first must come first.
  QVERIFY(fx.Find<QWidget>(QStringLiteral("trusted-row-") + a)->y() <
          fx.Find<QWidget>(QStringLiteral("trusted-row-") + b)->y());
  click(fx.Find<QWidget>(QStringLiteral("btn-untrust-") + a));
  QVERIFY(waitToast(fx, QStringLiteral("Removed Alice's phone from trusted devices")));
  QVERIFY(!fx.Engine().IsPeerTrusted(kFpA));
  QVERIFY(fx.Redraw());
  // The row itself must be gone, not just hidden: Find gives null here.
  QVERIFY(!fx.Find<QWidget>(QStringLiteral("trusted-row-") + a));
  click(fx.Find<QWidget>(QStringLiteral("btn-untrust-") + b));
  QVERIFY(waitToast(fx, QStringLiteral("Removed <b>Bob</b> from trusted devices")));
  QVERIFY(fx.Redraw());
  // The same label comes back once the last peer is removed.
  QVERIFY(empty->isVisible());
  QCOMPARE(empty->text(),
           QStringLiteral("No trusted devices yet. Tap the star on a nearby device to trust it."));
}

void SettingsTest::untrustFailureShowsError() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(fx.Engine().TrustPeer(kFpA, "Alice", ""));
  QVERIFY(showSettings(fx));
  // A folder where the settings file goes: the rewrite cannot replace it.
  const fs::path settings = fx.Engine().SettingsPath();
  fs::remove(settings);
  // The inner folder keeps the outer one from being empty, so it cannot simply be removed or
  // replaced by a file.
  fs::create_directories(settings / "blocked");
  click(fx.Find<QWidget>(QStringLiteral("btn-untrust-") + QString::fromStdString(kFpA)));
  Toast* t = fx.Window()->toast();
  QVERIFY(QTest::qWaitFor([&] { return t->showing(); }, 10000));
  QVERIFY2(!t->text().startsWith(QStringLiteral("Removed")), qPrintable(t->text()));
}

void SettingsTest::settingInfoDialog() {
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  auto* info = fx.Find<QWidget>(QStringLiteral("btn-info-tray"));
  QCOMPARE(info->accessibleName(), QStringLiteral("Minimize to Tray"));
  click(info);
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(fx.App().settingInfoOpen);
  QCOMPARE(fx.Window()->dialogs()->topId(), QStringLiteral("modal-setting-info"));
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("modal-setting-info-title"))->text(),
           QStringLiteral("Minimize to Tray"));
  // Looks the body up anew on each call, because its labels change with the text. The empty name
  // matches any label, and only direct children count, one for each paragraph.
  auto paragraphs = [&] {
    return fx.Find<QWidget>(QStringLiteral("setting-info-body"))
        ->findChildren<TextLabel*>(QString(), Qt::FindDirectChildrenOnly);
  };
  QCOMPARE(paragraphs().size(), InfoParagraphs(fx.App().settingInfoBody).size());
  click(fx.Find<QWidget>(QStringLiteral("btn-close-setting-info")));
  QVERIFY(fx.WaitForUpdate());
  QVERIFY(!fx.App().settingInfoOpen);
  // Three paragraphs show three; a trailing blank line adds nothing.
  fx.App().settingInfoTitle = QStringLiteral("Three");
  fx.App().settingInfoBody = QStringLiteral("First.\n\nSecond one.\n\nThird.\n\n");
  // Setting the state and redrawing opens the dialog without a button, so any text can be tried.
  fx.App().settingInfoOpen = true;
  QVERIFY(fx.Redraw());
  const auto ps = paragraphs();
  QCOMPARE(ps.size(), 3);
  QCOMPARE(ps[2]->text(), QStringLiteral("Third."));
  auto* panel = fx.Window()->dialogs()->panel();
  // Maps the lower edge of the last paragraph into the panel's coordinates; a value above the
  // panel's height would mean that the text is cut off.
  QVERIFY(ps[2]->mapTo(panel, QPoint(0, ps[2]->height())).y() <= panel->height());
  // The dialog is still open. QTest sends the click straight to the button, so what lies above it
  // does not matter, and the title must change to the new setting.
  click(fx.Find<QWidget>(QStringLiteral("btn-info-trusted-autosave")));
  QVERIFY(fx.WaitForUpdate());
  QCOMPARE(fx.Find<TextLabel>(QStringLiteral("modal-setting-info-title"))->text(),
           QStringLiteral("Auto-Save from Trusted Devices"));
}

void SettingsTest::legalLinks() {
  LinkRecorder rec;
  // From here on https links go to the recorder, so the test opens no browser.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &rec, "open");
  DesktopFixture fx;
  QVERIFY(fx.Started());
  QVERIFY(showSettings(fx));
  QCOMPARE(fx.Find<SettingRow>(QStringLiteral("setting-version"))->subtitle()->text(),
           QString::fromLatin1(kAppVersion));
  click(fx.Find<QWidget>(QStringLiteral("btn-open-terms")));
  // Changes the language between the two clicks: the second link must use the current one, and
  // zh-Hant-HK leads to the zh-Hans page.
  locales::SetChosenLocale("zh-Hant-HK");
  QVERIFY(fx.Redraw());
  click(fx.Find<QWidget>(QStringLiteral("btn-open-privacy")));
  locales::SetChosenLocale("en");
  // The recorder is a local object, so the handler is removed before it goes out of scope.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  // The count is checked before the list is indexed.
  QCOMPARE(rec.opened.size(), 2);
  QCOMPARE(rec.opened[0].toString(), TermsUrl("en"));
  QVERIFY(rec.opened[0].toString().endsWith(QStringLiteral("?lang=en")));
  QVERIFY(rec.opened[1].toString().endsWith(QStringLiteral("?lang=zh-Hans")));
}

// Creates the QApplication that the widgets need and runs the slots. The moc output is included
// below because the Q_OBJECT classes are declared in this source file, not in a header.
QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
