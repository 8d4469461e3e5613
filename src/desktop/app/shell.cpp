#include "desktop/app/shell.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QShortcut>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/ui_store.hpp"
#include "desktop/shell/main_window.hpp"

namespace quornale::desktop {

Shell::Shell(DesktopApp& app, UiStore* store) : app_(app), store_(store) {
  app_.ensureWindow = [this](bool show) { return EnsureWindow(show); };
}

MainWindow* Shell::EnsureWindow(bool show) {
  MainWindow* w = app_.win();
  if (!w) {
    w = new MainWindow(app_);
    w->setAttribute(Qt::WA_DeleteOnClose);
    restoreGeometry(w);
    w->installEventFilter(this);
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), w);
    quit->setContext(Qt::WindowShortcut);
    connect(quit, &QShortcut::activated, this, [this] {
      if (onQuit) onQuit();
    });
    // A closed window is destroyed; the next showWindow creates a fresh one on the same state.
    connect(w, &QObject::destroyed, this, [this, w] {
      if (app_.win() == w) app_.setWindow(nullptr);
    });
    app_.setWindow(w);
  }
  if (show) {
    if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
    w->show();
    // Platforms without window stacking (offscreen) only warn about these.
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
      w->raise();
      w->activateWindow();
    }
  }
  return w;
}

void Shell::restoreGeometry(MainWindow* w) {
  if (!store_) return;
  const QByteArray saved = store_->Geometry();
  if (saved.isEmpty()) return;
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    // Clients cannot place windows on Wayland: take the size only.
    QWidget probe;
    if (probe.restoreGeometry(saved)) w->resize(probe.size().expandedTo(w->minimumSize()));
    return;
  }
  // Qt moves a geometry that lies off every screen back onto one; a damaged value is refused
  // and the window keeps its default size.
  if (!w->restoreGeometry(saved)) w->resize(kWindowWidth, kWindowHeight);
}

void Shell::SaveGeometry() {
  if (store_ && app_.win()) store_->SetGeometry(app_.win()->saveGeometry());
}

bool Shell::eventFilter(QObject* o, QEvent* e) {
  if (e->type() != QEvent::Close || o != app_.win()) return false;
  SaveGeometry();
  if (closeHidesWindow && closeHidesWindow()) {
    e->ignore();
    app_.win()->hide();
    return true;
  }
  return false;
}

}  // namespace quornale::desktop
