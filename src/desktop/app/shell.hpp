#pragma once
// Creates, shows and forgets the main window: the window options, the saved geometry in
// desktop-ui.ini (restored at creation, saved when the window closes and at quit) and the
// application shortcut Ctrl+Q, which is active even while a dialog is open. A close request
// either destroys the window or, with a tray and close-to-tray on, only hides it.
#include <QObject>
#include <QPointer>
#include <functional>

namespace quornale::desktop {

class DesktopApp;
class MainWindow;
class UiStore;

class Shell : public QObject {
  Q_OBJECT
 public:
  Shell(DesktopApp& app, UiStore* store);

  // Returns the window, creating it (hidden when !show) when there is none; with show, the
  // window is shown, restored from the minimised state and given focus.
  MainWindow* EnsureWindow(bool show);
  void SaveGeometry();

  // Ctrl+Q.
  std::function<void()> onQuit;
  // Asked at each close request of the window: true hides the window instead of closing it (the
  // tray keeps the app reachable). Unset or false: the window is destroyed; the app keeps running.
  std::function<bool()> closeHidesWindow;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void restoreGeometry(MainWindow* w);
  DesktopApp& app_;
  UiStore* store_;
};

}  // namespace quornale::desktop
