#pragma once
// The main window: the root row ("root-<language>") with the sidebar, a one-pixel separator and
// the content column, the toast and the dialog layer on top. Brought up to date from the app on
// each coalesced redraw; no widget work while hidden.
#include <QPointer>
#include <QShortcut>
#include <QWidget>
#include <map>
#include <vector>

#include "desktop/app/frame.hpp"

class QStackedLayout;

namespace quornale::desktop {

class DesktopApp;
class Sidebar;
class Toast;
class DialogLayer;
class TabView;

inline constexpr int kWindowWidth = 920, kWindowHeight = 640;
inline constexpr int kWindowMinWidth = 720, kWindowMinHeight = 500;

class MainWindow : public QWidget {
  Q_OBJECT
 public:
  explicit MainWindow(DesktopApp& app);
  ~MainWindow() override;

  // Reads the app's state once and brings every visible part up to date. UI thread.
  void Update();

  QWidget* root() const { return root_; }
  Sidebar* sidebar() const { return sidebar_; }
  Toast* toast() const { return toast_; }
  DialogLayer* dialogs() const { return dialogs_; }
  TabView* view(const QString& tab) const;
  const Frame* currentFrame() const { return frame_; }
  bool shortcutsEnabled() const;

 signals:
  void firstFramePainted();

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  bool event(QEvent* e) override;
  // Files dropped anywhere on the window are opened with the app: queued on Send.
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  void buildRoot(const Frame& f);
  void syncContent(const Frame& f);
  void installShortcuts();
  void onRedrawDue();
  void onEscape();

  DesktopApp& app_;
  QWidget* root_ = nullptr;
  Sidebar* sidebar_ = nullptr;
  QWidget* content_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  std::map<QString, TabView*> views_;
  Toast* toast_ = nullptr;
  DialogLayer* dialogs_ = nullptr;
  std::vector<QShortcut*> windowShortcuts_;
  const Frame* frame_ = nullptr;  // valid during Update (dialogs read it)
  Frame lastFrame_;
  bool dirty_ = true;
  bool painted_ = false;
};

}  // namespace quornale::desktop
