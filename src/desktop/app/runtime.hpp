#pragma once
// Everything the running application holds, in start-up order: the UI dispatcher (first, so it
// outlives the engine that posts through it), the engine, the desktop-ui.ini store, the theme
// (portal read with a bounded wait), the serial worker, the task registry, the app object, the
// shell; once the event loop is about to run, the tray and the window. Shutdown runs in reverse: no
// event reaches the interface once it began; running tasks are cancelled and waited for (bounded)
// before the engine closes.
//
// The quit sequence (Ctrl+Q, the tray's Quit, SIGINT/SIGTERM, the session's logout): `quitting`
// is set, so closing the window no longer hides it into the tray; every open window is closed;
// when one refuses, the quit is cancelled and `quitting` cleared again; otherwise the tray goes,
// background tasks are cancelled and the event loop ends.
#include <QObject>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "desktop/app/ui_dispatcher.hpp"
#include "desktop/tray/tray.hpp"
#include "engine/engine.hpp"

namespace quornale::desktop {

class DesktopApp;
class Shell;
class UiStore;
class PortalSettings;
class ThemeController;
class SerialWorker;
class TaskRegistry;
class OfferNotifier;
struct HandOver;

struct RuntimeOptions {
  engine::EngineOptions engine;  // `dispatch` is set by the runtime
  bool live = true;              // the real application (platform integration on)
  bool usePortal = true;         // read the desktop's appearance from the session bus
  std::chrono::milliseconds portalBound{100};
  std::chrono::milliseconds quitWait{5000};  // how long quit waits for background tasks
  // Runs after the engine started and before the app object exists (tests of start-up races).
  std::function<void(engine::Engine&)> afterEngineStart;
  // Files of the command line: queued on Send once the app exists; the window then opens on Send
  // even for a hidden start.
  QStringList launchPaths;
  // Makes the tray once the app is ready. Empty: the system tray in the live app, none otherwise.
  TrayFactory trayFactory;
};

// "failed to initialize Quornale Didiz Evuvavez engine: <error>"
std::string EngineStartFailure(const Error& err);

class DesktopRuntime : public QObject {
  Q_OBJECT
 public:
  // Starts the engine and builds the app; fails only when the engine cannot start.
  static Result<std::unique_ptr<DesktopRuntime>> Start(RuntimeOptions options);
  ~DesktopRuntime() override;

  // Once the event loop is about to run: the tray, then the window (hidden only for a hidden
  // start with a tray and no file to open).
  void Ready(bool startHidden);
  // The quit sequence (see above). True when the quit goes ahead (the event loop ends); false when
  // a window refused to close (quit cancelled). Idempotent while a quit goes ahead.
  bool RequestQuit();
  bool Quitting() const { return quitting_; }

  // UI thread. Files to open: queued on Send (before the app exists: kept until it does); the
  // window comes forward on Send. Empty paths are ignored.
  void OpenFiles(const QStringList& paths);
  // UI thread. Another launch handed over: the window comes forward (with the launch's activation
  // token where the compositor wants one), then its files are opened.
  void HandleSecondLaunch(const HandOver& launch);
  // The tray's "Send Files…": the window on Send with the file picker.
  void SendFiles();
  // Whether a close of the window hides it instead: a tray exists, no quit is under way and the
  // close-to-tray setting is on.
  bool CloseHidesWindow() const;
  Tray* TrayIcon() const { return tray_.get(); }
  // UI thread: runs the tray's syncState once per turn of the event loop however often asked.
  void ScheduleTraySync();
  // Runs when the app becomes the active application (the window got focus): the notification
  // layer closes the notifications it delivered.
  std::function<void()> onBecameActive;
  // After the event loop: detaches from the engine and the locale, waits for the tasks
  // (bounded), saves the window geometry, stops the worker and closes the engine. Idempotent.
  void Shutdown();

  DesktopApp& App() const { return *app_; }
  Shell& WindowShell() const { return *shell_; }
  engine::Engine& Engine() const { return *engine_; }
  const std::shared_ptr<engine::Engine>& EnginePtr() const { return engine_; }
  ThemeController& Theme() const { return *theme_; }
  UiStore& Store() const { return *store_; }
  SerialWorker& Worker() const { return *worker_; }
  TaskRegistry& Tasks() const { return *tasks_; }
  UiDispatcher& Dispatcher() { return dispatcher_; }
  bool ShutDown() const { return shutDown_; }

 signals:
  void quitRequested();
  void quitCancelled();

 private:
  DesktopRuntime() = default;
  TrayActions trayActions();
  std::unique_ptr<Tray> makeTray();
  // Without a tray at start: a tray host that appears later (a panel started after the app)
  // still gets the icon.
  void watchForTrayHost();

  UiDispatcher dispatcher_;
  RuntimeOptions options_;
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<UiStore> store_;
  std::unique_ptr<PortalSettings> portal_;
  std::unique_ptr<ThemeController> theme_;
  std::unique_ptr<SerialWorker> worker_;
  std::shared_ptr<TaskRegistry> tasks_;
  std::unique_ptr<DesktopApp> app_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<OfferNotifier> notifier_;  // live only
  engine::Subscription subscription_;
  int localeListener_ = 0;
  std::unique_ptr<Tray> tray_;
  QObject* trayHostWatcher_ = nullptr;  // a child; gone once the tray exists
  QStringList pendingPaths_;            // files to open that came before the app existed
  bool openedAtStart_ = false;
  bool ready_ = false;
  bool traySyncQueued_ = false;
  bool quitting_ = false;
  bool shutDown_ = false;
};

}  // namespace quornale::desktop
