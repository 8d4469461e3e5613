#pragma once
// Everything the running application holds, in start-up order: the UI dispatcher (first, so it
// outlives the engine that posts through it), the engine, the desktop-ui.ini store, the theme
// (portal read with a bounded wait), the serial worker, the task registry, the app object, the
// shell. Shutdown runs in reverse: no event reaches the interface once it began; running tasks
// are cancelled and waited for (bounded) before the engine closes.
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "desktop/app/ui_dispatcher.hpp"
#include "engine/engine.hpp"

namespace quornale::desktop {

class DesktopApp;
class Shell;
class UiStore;
class PortalSettings;
class ThemeController;
class SerialWorker;
class TaskRegistry;

struct RuntimeOptions {
  engine::EngineOptions engine;  // `dispatch` is set by the runtime
  bool live = true;              // the real application (platform integration on)
  bool usePortal = true;         // read the desktop's appearance from the session bus
  std::chrono::milliseconds portalBound{100};
  std::chrono::milliseconds quitWait{5000};  // how long quit waits for background tasks
  // Runs after the engine started and before the app object exists (tests of start-up races).
  std::function<void(engine::Engine&)> afterEngineStart;
};

// "failed to initialize Quornale Didiz Evuvavez engine: <error>"
std::string EngineStartFailure(const Error& err);

class DesktopRuntime : public QObject {
  Q_OBJECT
 public:
  // Starts the engine and builds the app; fails only when the engine cannot start.
  static Result<std::unique_ptr<DesktopRuntime>> Start(RuntimeOptions options);
  ~DesktopRuntime() override;

  // Once the event loop is about to run: the window (hidden only for a hidden start with a
  // tray, and there is no tray yet).
  void Ready(bool startHidden);
  // The quit path of Ctrl+Q and the signals: cancels every background task and leaves the
  // event loop. Idempotent.
  void RequestQuit();
  bool Quitting() const { return quitting_; }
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

 private:
  DesktopRuntime() = default;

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
  engine::Subscription subscription_;
  int localeListener_ = 0;
  bool quitting_ = false;
  bool shutDown_ = false;
};

}  // namespace quornale::desktop
