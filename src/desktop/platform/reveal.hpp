#pragma once
// Showing a saved file in the file manager and opening a folder with the desktop's default
// handler. Both look at the disk first (on the serial worker): an empty path does nothing, a path
// that is gone gives the "toastFileMissing" toast in the interface's language.
//
// ShowInFolder asks the file manager over D-Bus (org.freedesktop.FileManager1.ShowItems,
// asynchronous) to select the item in its folder; when no file manager answers, the parent folder
// is opened instead. OpenFolder hands the folder's file URL to QDesktopServices (xdg-open or the
// portal), which opens it; a file is never run.
#include <functional>
#include <string>

class QUrl;

namespace quornale::desktop {

class DesktopApp;

void ShowInFolder(DesktopApp& app, const std::string& path);
void OpenFolder(DesktopApp& app, const std::string& path);

// When the desktop has nothing to open a folder with (no xdg-open, no portal), the error is shown
// as a toast. Tests stand in for such a desktop by replacing the opener (QDesktopServices::openUrl
// by default; an empty function restores it).
void SetFolderOpenerForTests(std::function<bool(const QUrl&)> open);

// Outside the live application (tests drive a non-live app on Qt's offscreen platform) nothing is
// handed to the desktop, unless a test that owns its URL handler and file manager turns this on.
void SetRevealOutsideLiveApp(bool on);

}  // namespace quornale::desktop
