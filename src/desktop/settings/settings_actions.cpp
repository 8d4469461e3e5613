/*
 * Carries out the choices made in the settings. Changes to the engine's settings go through
 * onWorker: the setter runs on the serial worker if there is one, and its result comes back to a
 * second function that shows a toast or asks for a redraw. The work captures the engine pointer
 * and copies of its values, not `app`, so it reads no application fields from the worker. Language
 * and info choices are written straight into `app`.
 */
#include "desktop/settings/settings_actions.hpp"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

#include "desktop/app/desktop_app.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/work/serial_worker.hpp"
#include "locales/languages.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {
namespace {

// Runs `work`, then `done` with its result. `app` goes along as the context for `done`; without a
// worker both run before this returns, so callers must not count on either order. R has to be
// named at the call, as it cannot be deduced from a lambda.
template <class R>
void onWorker(DesktopApp& app, std::function<R()> work, std::function<void(R)> done) {
  if (SerialWorker* w = app.services().worker) {
    (void)w->Post<R>(std::move(work), &app, std::move(done));
    return;
  }
  done(work());
}

QString text(DesktopApp& app, std::string_view key) {
  return QString::fromStdString(locales::Format(app.displayLocale(), key));
}

}  // namespace

void SaveDeviceName(DesktopApp& app) {
  const std::string typed = app.deviceNameInput.toStdString();
  auto eng = app.enginePtr();
  onWorker<Result<std::string>>(
      app,
      [eng, typed]() -> Result<std::string> {
        if (Status st = eng->SetDeviceName(typed); !st) return Fail(st.error());
        // Read back so that the field shows the name as the engine holds it, which need not be
        // what was typed. After an error the typed text stays in the field.
        return eng->Settings().DeviceName;
      },
      [&app](Result<std::string> r) {
        if (!r) {
          app.pushToast(QString::fromStdString(r.error().Text()));
          return;
        }
        app.deviceNameInput = QString::fromStdString(*r);
        app.pushToast(text(app, "toastDeviceNameSaved"));
      });
}

// An empty path is ignored without a toast; otherwise the toast tells the outcome, either the
// confirmation or the engine's error text.
void ChangeReceiveFolder(DesktopApp& app, const std::string& path) {
  if (path.empty()) return;
  auto eng = app.enginePtr();
  onWorker<Status>(
      app, [eng, path] { return eng->SetReceiveDir(path); },
      [&app](Status st) {
        app.pushToast(st ? text(app, "toastSaveFolderUpdated") : QString::fromStdString(st.error().Text()));
      });
}

void PickReceiveFolder(DesktopApp& app) {
  if (!app.isLive()) return;
  MainWindow* win = app.win();
  auto* dlg =
      new QFileDialog(win, text(app, "settingSaveFolder"), QString::fromStdString(app.engine().ReceiveDir()));
  dlg->setObjectName(QStringLiteral("dialog-pick-receive-folder"));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setFileMode(QFileDialog::Directory);
  dlg->setOption(QFileDialog::ShowDirsOnly, true);
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  dlg->setWindowModality(Qt::WindowModal);
  QObject::connect(dlg, &QFileDialog::filesSelected, &app, [&app](const QStringList& files) {
    // Directory mode yields a single folder, so only the first entry counts.
    if (files.isEmpty() || files.first().isEmpty()) return;
    ChangeReceiveFolder(app, files.first().toStdString());
  });
  dlg->open();  // never exec(): the event loop keeps running
}

void SetCloseToTrayChoice(DesktopApp& app, bool on) {
  auto eng = app.enginePtr();
  // An error is not shown: the switch shows the stored setting again at the next update.
  onWorker<Status>(
      app, [eng, on] { return eng->SetCloseToTray(on); }, [&app](Status) { app.requestRedraw(); });
}

// As with the tray switch, the result is dropped and a redraw is asked for whether or not the
// write succeeded.
void SetTrustedAutoSaveChoice(DesktopApp& app, bool on) {
  auto eng = app.enginePtr();
  onWorker<Status>(
      app, [eng, on] { return eng->SetTrustedAutoSave(on); }, [&app](Status) { app.requestRedraw(); });
}

void UntrustDevice(DesktopApp& app, const std::string& fingerprint) {
  std::string name;
  // The name is looked up before the removal, since the toast needs it once the device has left
  // the list. If no entry matches, the name stays empty and the removal is still tried.
  for (const auto& p : app.engine().TrustedPeers())
    if (p.CertSHA256 == fingerprint) name = p.Name;
  auto eng = app.enginePtr();
  onWorker<Status>(
      app, [eng, fingerprint] { return eng->UntrustPeer(fingerprint); },
      [&app, name](Status st) {
        // "Removed" after a failed write would be false: the device is still trusted.
        if (!st) {
          app.pushToast(QString::fromStdString(st.error().Text()));
        } else {
          const locales::Arg args[] = {{"name", name}};
          app.pushToast(
              QString::fromStdString(locales::Format(app.displayLocale(), "toastDeviceUntrusted", args)));
        }
        app.requestRedraw();
      });
}

void ChooseLanguageLabel(DesktopApp& app, const QString& label) {
  app.langLabelChoice = label;
  // The label is kept for display, while the locale is chosen by the language tag it maps to.
  app.chooseLocale(locales::LanguageTagForLabel(label.toStdString()));
  app.requestRedraw();
}

void OpenSettingInfo(DesktopApp& app, const QString& title, const QString& body) {
  app.settingInfoTitle = title;
  app.settingInfoBody = body;
  app.settingInfoOpen = true;
  app.requestRedraw();
}

void OpenLegalPage(const QString& url) {
  // Strict parsing rejects a malformed address instead of repairing it. The scheme test keeps
  // other kinds, such as file:, from reaching the desktop's handler; a refused address does
  // nothing and gives no message.
  const QUrl u(url, QUrl::StrictMode);
  if (!u.isValid() || (u.scheme() != QLatin1String("https") && u.scheme() != QLatin1String("http"))) return;
  QDesktopServices::openUrl(u);
}

}  // namespace quornale::desktop
