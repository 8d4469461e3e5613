/*
 * Runs the application's main window: it turns each redraw request into one pass that builds a
 * Frame and pushes it through the sidebar, the active tab and the dialogs. Everything that depends
 * on the language sits under one root widget, which is replaced when the language tag changes,
 * while the toast, the dialog layer and the shortcuts belong to the window and survive this. Input
 * goes the other way: shortcuts, tab clicks and drops change DesktopApp's state, and the screen
 * follows in a later pass. While the window is hidden, passes are put off until it is shown.
 */
#include "desktop/shell/main_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QMimeData>
#include <QPainter>
#include <QStackedLayout>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/open_files.hpp"
#include "desktop/kit/drop_zone.hpp"
#include "desktop/overlay/dialog_layer.hpp"
#include "desktop/overlay/toast.hpp"
#include "desktop/shell/sidebar.hpp"
#include "desktop/theme/current.hpp"
#include "desktop/views/dialogs.hpp"
#include "desktop/views/tab_view.hpp"

namespace quornale::desktop {
namespace {

// The one-pixel line between the sidebar and the content, in the theme's Border colour.
class Separator : public QWidget {
 public:
  explicit Separator(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sidebar-separator"));
    setFixedWidth(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), CurrentTheme().border);
  }
};

}  // namespace

MainWindow::MainWindow(DesktopApp& app) : app_(app) {
  setObjectName(QStringLiteral("main-window"));
  setWindowTitle(QStringLiteral("Quornale"));
  resize(kWindowWidth, kWindowHeight);
  setMinimumSize(kWindowMinWidth, kWindowMinHeight);
  setAutoFillBackground(true);  // the opaque branch: the root is filled with Background
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  toast_ = new Toast(this);
  dialogs_ = new DialogLayer(this);
  // The first Update is what gives frame_ a frame, so the entries are created before there is one
  // to show.
  dialogs_->setEntries(CreateDialogEntries(app_, frame_));
  connect(dialogs_, &DialogLayer::dismissed, this, [this] { app_.requestRedraw(); });
  connect(&app_, &DesktopApp::redrawDue, this, &MainWindow::onRedrawDue);
  installShortcuts();
  setAcceptDrops(true);
}

MainWindow::~MainWindow() = default;

// Null for a tab that has not been opened since the root was last built.
TabView* MainWindow::view(const QString& tab) const {
  auto it = views_.find(tab);
  return it == views_.end() ? nullptr : it->second;
}

// The first shortcut can stand for the rest, because Update gives them all the same state.
bool MainWindow::shortcutsEnabled() const {
  return !windowShortcuts_.empty() && windowShortcuts_.front()->isEnabled();
}

void MainWindow::onRedrawDue() {
  if (!isVisible()) {
    dirty_ = true;  // brought up to date when shown
    return;
  }
  Update();
}

void MainWindow::Update() {
  if (!isVisible()) {
    dirty_ = true;
    return;
  }
  dirty_ = false;
  // The frame is stored in a member and frame_ points to it, so the pointer stays valid between
  // passes and shows the new contents after each one.
  lastFrame_ = app_.buildFrame();
  frame_ = &lastFrame_;
  const Frame& f = lastFrame_;

  if (auto toast = app_.takePendingToast()) toast_->present(*toast);

  const Qt::LayoutDirection dir = f.rtl ? Qt::RightToLeft : Qt::LeftToRight;
  // Set before the root is built, so new widgets start in the right direction. The check avoids
  // sending a layout change through the whole application on each pass.
  if (QApplication::layoutDirection() != dir) QApplication::setLayoutDirection(dir);
  // The root's object name records the language it was built for; a different tag in the frame is
  // what triggers the rebuild.
  const QString rootId = QStringLiteral("root-") + QString::fromStdString(f.tag);
  if (!root_ || root_->objectName() != rootId) buildRoot(f);

  sidebar_->sync(f, app_.activeTab);
  syncContent(f);
  // Has to come before the shortcuts are set below, since syncing can open or close a dialog and
  // anyOpen is read afterwards.
  dialogs_->sync();
  // Window shortcuts belong to the window, not to an open dialog.
  const bool enable = !dialogs_->anyOpen();
  for (QShortcut* s : windowShortcuts_)
    if (s->isEnabled() != enable) s->setEnabled(enable);
  // Raised last, which puts the toast above the dialogs.
  toast_->raise();
  app_.noteUpdated();
}

void MainWindow::buildRoot(const Frame& f) {
  // A new language rebuilds the whole tree, so focus and selections start afresh. The old tree
  // may be inside one of its own signal handlers (the language select): delete it later.
  if (root_) {
    // Hidden and taken out of the layout at once, because the deferred deletion happens after
    // control returns to the event loop and the two roots would share the window until then.
    root_->hide();
    layout()->removeWidget(root_);
    root_->deleteLater();
  }
  // These pointers lead into the old tree. Clearing them makes syncContent create new views under
  // the new content widget.
  views_.clear();
  root_ = new QWidget(this);
  root_->setObjectName(QStringLiteral("root-") + QString::fromStdString(f.tag));
  auto* row = new QHBoxLayout(root_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new Sidebar(root_);
  connect(sidebar_, &Sidebar::tabClicked, this, [this](const QString& tab) { app_.setActiveTab(tab); });
  row->addWidget(sidebar_);
  row->addWidget(new Separator(root_));
  content_ = new QWidget(root_);
  content_->setObjectName(QStringLiteral("content"));
  content_->setMinimumHeight(0);
  stack_ = new QStackedLayout(content_);
  stack_->setContentsMargins(0, 0, 0, 0);
  row->addWidget(content_, 1);
  static_cast<QHBoxLayout*>(layout())->addWidget(root_);
  root_->show();
  // The new root is the youngest child and so lies on top of its siblings; the toast and the
  // dialogs have to be lifted over it again.
  toast_->raise();
  dialogs_->raise();
}

// A tab's view is created on its first visit and kept until the next root rebuild, so going back
// to it finds its widgets as they were. Only the active view is synced; the others catch up when
// they become active.
void MainWindow::syncContent(const Frame& f) {
  TabView* v = view(app_.activeTab);
  if (!v) {
    v = CreateTabView(app_.activeTab, app_, content_);
    views_[app_.activeTab] = v;
    stack_->addWidget(v);
  }
  if (stack_->currentWidget() != v) stack_->setCurrentWidget(v);
  v->sync(f);
}

void MainWindow::installShortcuts() {
  // The shortcuts are children of the window, not of the root, so a language change does not
  // remove them. The list lets Update switch them off together while a dialog is open, Escape
  // included.
  auto add = [this](QKeySequence keys, std::function<void()> fn) {
    auto* s = new QShortcut(keys, this);
    s->setContext(Qt::WindowShortcut);
    connect(s, &QShortcut::activated, this, std::move(fn));
    windowShortcuts_.push_back(s);
  };
  auto tab = [this](const char* t) { return [this, t] { app_.setActiveTab(QLatin1String(t)); }; };
  add(QKeySequence(Qt::CTRL | Qt::Key_1), tab("receive"));
  add(QKeySequence(Qt::CTRL | Qt::Key_2), tab("send"));
  add(QKeySequence(Qt::CTRL | Qt::Key_3), tab("history"));
  add(QKeySequence(Qt::CTRL | Qt::Key_4), tab("settings"));
  add(QKeySequence(Qt::CTRL | Qt::Key_Comma), tab("settings"));
  add(QKeySequence(Qt::CTRL | Qt::Key_O), [this] {
    app_.setActiveTab(QStringLiteral("send"));
    app_.pickFiles(false);
  });
  add(QKeySequence(Qt::CTRL | Qt::Key_R), [this] {
    app_.engine().RefreshDiscovery();
    app_.pushToast(frame_ ? frame_->T("toastScanning") : QString());
  });
  // Does nothing on other tabs, as the search belongs to the history.
  add(QKeySequence(Qt::CTRL | Qt::Key_F), [this] {
    if (app_.activeTab != QLatin1String("history")) return;
    app_.histSearchOpen = true;
    app_.requestRedraw();
  });
  add(QKeySequence(Qt::Key_Escape), [this] { onEscape(); });
}

// Undoes one step per press on the history tab, the open search before the selection.
void MainWindow::onEscape() {
  if (app_.activeTab != QLatin1String("history")) return;
  if (app_.histSearchOpen) {
    // Closing the search keeps the selection; a second Escape clears it.
    app_.histSearchQuery.clear();
    app_.histSearchOpen = false;
  } else if (!app_.histSelectedID.isEmpty()) {
    app_.histSelectedID.clear();
    app_.histSelectedItemID.clear();
  }
  app_.requestRedraw();
}

// Qt delivers a drop only if the drag was accepted here, so both handlers use InterpretDrop to
// judge the data.
void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
  // Only files: a text has its place in the Send tab's drop zone.
  if (!InterpretDrop(e->mimeData()).paths.isEmpty()) e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
  const DropResult r = InterpretDrop(e->mimeData());
  if (r.paths.isEmpty()) return;
  e->acceptProposedAction();
  std::vector<std::string> paths;
  for (const QString& p : r.paths) paths.push_back(p.toStdString());
  // The files are queued before the tab changes.
  QueuePathsOnSend(app_, std::move(paths));
  app_.setActiveTab(QStringLiteral("send"));
}

void MainWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Catches up on redraws that were requested while the window was hidden.
  if (dirty_) Update();
}

void MainWindow::closeEvent(QCloseEvent* e) {
  QWidget::closeEvent(e);
}

void MainWindow::paintEvent(QPaintEvent* e) {
  QWidget::paintEvent(e);
}

bool MainWindow::event(QEvent* e) {
  // The base class handles the event first, so the painting is done when the check below runs.
  // painted_ limits firstFramePainted to the window's first paint.
  const bool r = QWidget::event(e);
  if (e->type() == QEvent::Paint && !painted_) {
    painted_ = true;
    // Queued: runs after this paint cycle has been flushed to the screen.
    QMetaObject::invokeMethod(this, &MainWindow::firstFramePainted, Qt::QueuedConnection);
  }
  return r;
}

}  // namespace quornale::desktop
