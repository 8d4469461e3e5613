#pragma once
// What the Settings tab's controls do. Every engine setter rewrites and flushes the settings file,
// so it runs on the serial worker; its outcome comes back on the UI thread as a toast (and, for
// the device name, as the cleaned name in the input).
#include <QString>
#include <string>

namespace quornale::desktop {

class DesktopApp;

// Stores the name typed into the input. On success the input shows the name as stored (the
// engine cleans it) and "toastDeviceNameSaved"; on error the error's text, and the input keeps
// what was typed.
void SaveDeviceName(DesktopApp& app);
// Opens Qt's folder dialog over the window at the current receive folder (live app only); a
// chosen folder is stored, then "toastSaveFolderUpdated" or the error's text.
void PickReceiveFolder(DesktopApp& app);
// Stores a receive folder (the dialog's choice).
void ChangeReceiveFolder(DesktopApp& app, const std::string& path);
void SetCloseToTrayChoice(DesktopApp& app, bool on);
void SetTrustedAutoSaveChoice(DesktopApp& app, bool on);
// "toastDeviceUntrusted" after a successful removal, the error's text otherwise.
void UntrustDevice(DesktopApp& app, const std::string& fingerprint);
// The language select's label: its entry's tag, or follow the system for any other label.
void ChooseLanguageLabel(DesktopApp& app, const QString& label);
// Opens the setting information dialog.
void OpenSettingInfo(DesktopApp& app, const QString& title, const QString& body);
// Opens a legal page with the desktop's default handler.
void OpenLegalPage(const QString& url);

}  // namespace quornale::desktop
