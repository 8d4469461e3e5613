#include "desktop/app/runtime.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QSessionManager>
#include <cstdio>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/flags.hpp"
#include "desktop/app/open_files.hpp"
#include "desktop/app/shell.hpp"
#include "desktop/app/single_instance.hpp"
#include "desktop/app/startup_notification.hpp"
#include "desktop/app/ui_store.hpp"
#include "desktop/kit/accessibility.hpp"
#include "desktop/kit/animation_driver.hpp"
#include "desktop/platform/notifications.hpp"
#include "desktop/platform/portal.hpp"
#include "desktop/settings/settings_logic.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "desktop/tray/tray_controller.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop/work/task_registry.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {

std::string EngineStartFailure(const Error& err) {
  return "failed to initialize Quornale Didiz Evuvavez engine: " + err.Text();
}

Result<std::unique_ptr<DesktopRuntime>> DesktopRuntime::Start(RuntimeOptions options) {
  InstallKitAccessibility();
  std::unique_ptr<DesktopRuntime> rt(new DesktopRuntime());
  rt->options_ = options;
  rt->options_.engine.folderLock.reset();  // the engine holds it; Close releases it
  rt->pendingPaths_ = options.launchPaths;
  options.engine.dispatch = rt->dispatcher_.Hook();
  auto started = engine::StartEngine(std::move(options.engine));
  if (!started) return Fail(started.error());
  rt->engine_ = std::move(*started);
  DesktopRuntime* self = rt.get();
  // Later launches on this folder hand over through the engine's socket; the handler runs on the
  // UI thread (through dispatch) and only once the event loop runs, so the window exists by then.
  rt->engine_->SetMessageHandler([self](const std::string& topic, const Json& body) -> Result<Json> {
    if (topic != kHandOverTopic) return Fail("unknown message \"" + topic + "\"");
    auto launch = DecodeHandOver(body);
    if (!launch) {
      std::fprintf(stderr, "ignored a malformed launch message: %s\n", launch.error().Text().c_str());
      return Fail("malformed launch message: " + launch.error().Text());
    }
    if (self->shutDown_ || self->quitting_) return Fail("this Quornale is quitting");
    self->HandleSecondLaunch(*launch);
    return Json{{"shown", self->app_ && self->app_->win() != nullptr}};
  });
  if (rt->options_.afterEngineStart) rt->options_.afterEngineStart(*rt->engine_);

  rt->store_ = std::make_unique<UiStore>(QString::fromStdString(rt->engine_->ConfigDir()));
  // The chosen language is ours to keep; applied before the first frame.
  // A stored tag that names none of the language select's entries (a damaged or hand-edited
  // file) follows the system, as the select then shows.
  if (options.live) {
    const std::string chosen = KnownLanguageTag(rt->store_->ChosenLocale().toStdString());
    locales::SetChosenLocale(chosen);
    // Qt's own texts (file dialogs, the text fields' menu) in the same language.
    InstallQtTranslations(locales::CurrentLocale());
  }

  rt->theme_ = std::make_unique<ThemeController>();
  if (options.usePortal) {
    rt->portal_ = std::make_unique<PortalSettings>(QDBusConnection::sessionBus());
    rt->portal_->Start();
    rt->portal_->WaitInitial(options.portalBound);  // then go on with what we have
    rt->theme_->SetPortal(rt->portal_.get());
  }
  if (options.live) rt->theme_->SetSource(ThemeSourceFromMode(rt->engine_->Settings().ThemeMode));
  rt->theme_->Apply();

  rt->worker_ = std::make_unique<SerialWorker>();
  rt->tasks_ = std::make_shared<TaskRegistry>();
  AppServices services{rt->worker_.get(), rt->tasks_, rt->theme_.get(), rt->store_.get()};
  rt->app_ = std::make_unique<DesktopApp>(rt->engine_, options.live, services);
  rt->shell_ = std::make_unique<Shell>(*rt->app_, rt->store_.get());
  // Desktop notifications belong to the real application only.
  if (options.live) rt->notifier_ = std::make_unique<OfferNotifier>(*rt->app_, QDBusConnection::sessionBus());
  rt->shell_->onQuit = [self] { self->RequestQuit(); };
  rt->shell_->closeHidesWindow = [self] { return self->CloseHidesWindow(); };

  DesktopApp* app = rt->app_.get();
  connect(rt->theme_.get(), &ThemeController::Changed, app, [app] {
    AnimationDriver::Instance().Reevaluate();
    app->requestRedraw();
  });
  // Events arrive on the UI thread (dispatch posts them); detached before the app goes away.
  rt->subscription_ = rt->engine_->Subscribe([self, app](const engine::Event& ev) {
    app->onEngineEvent(ev);
    self->ScheduleTraySync();
  });
  UiDispatcher* disp = &rt->dispatcher_;
  const bool live = options.live;
  rt->localeListener_ = locales::AddLocaleChangedListener([disp, self, app, live](const std::string&) {
    disp->Post([self, app, live] {
      if (live) InstallQtTranslations(locales::CurrentLocale());
      app->requestRedraw();
      self->ScheduleTraySync();
    });
  });
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance()); gui && options.live) {
    // The session ends (logout, shutdown): the same quit as Ctrl+Q.
    connect(gui, &QGuiApplication::commitDataRequest, self,
            [self](QSessionManager&) { self->RequestQuit(); });
    connect(gui, &QGuiApplication::applicationStateChanged, self, [self](Qt::ApplicationState st) {
      if (st != Qt::ApplicationActive || self->shutDown_) return;
      if (self->notifier_) self->notifier_->closeDelivered();
      if (self->onBecameActive) self->onBecameActive();
    });
  }
  // Files of the command line, now that the app exists.
  if (!rt->pendingPaths_.isEmpty()) {
    const QStringList paths = std::exchange(rt->pendingPaths_, {});
    rt->openedAtStart_ = true;
    rt->OpenFiles(paths);
  }
  // Offers that arrived while starting count as just arrived (they would otherwise wait unseen
  // behind a hidden window). Posted: they are handled once the window exists.
  for (const auto& offer : rt->engine_->PendingOffers())
    disp->Post([app, offer] { app->offerArrived(offer); });
  return rt;
}

DesktopRuntime::~DesktopRuntime() {
  Shutdown();
}

TrayActions DesktopRuntime::trayActions() {
  TrayActions actions;
  actions.showWindow = [this] { app_->showWindow(); };
  actions.sendFiles = [this] { SendFiles(); };
  actions.quit = [this] { RequestQuit(); };
  actions.background = [this](std::function<void()> work, std::function<void()> done) {
    UiDispatcher* disp = &dispatcher_;
    auto run = [work = std::move(work), done = std::move(done), disp]() mutable {
      work();
      disp->Post(std::move(done));
    };
    if (!worker_->Post(run)) run();
  };
  return actions;
}

std::unique_ptr<Tray> DesktopRuntime::makeTray() {
  if (options_.trayFactory) return options_.trayFactory(engine_, trayActions());
  if (options_.live) return SetupSystemTray(engine_, trayActions());
  return nullptr;
}

void DesktopRuntime::watchForTrayHost() {
  if (trayHostWatcher_ || (!options_.trayFactory && !options_.live)) return;
  if (!QDBusConnection::sessionBus().isConnected()) return;
  auto* watcher =
      new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"), QDBusConnection::sessionBus(),
                              QDBusServiceWatcher::WatchForRegistration, this);
  trayHostWatcher_ = watcher;
  connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, [this] {
    if (tray_ || shutDown_ || quitting_) return;
    tray_ = makeTray();
    if (!tray_) return;
    trayHostWatcher_->deleteLater();
    trayHostWatcher_ = nullptr;
    ScheduleTraySync();
  });
}

void DesktopRuntime::Ready(bool startHidden) {
  // Before the window, so that a hidden start has its way back.
  tray_ = makeTray();
  if (!tray_) watchForTrayHost();
  // Files to open show the window on Send; without a tray a hidden start would leave no way to
  // reach the window: show it anyway.
  if (openedAtStart_) startHidden = false;
  ready_ = true;
  shell_->EnsureWindow(!startHidden || !tray_);
}

void DesktopRuntime::OpenFiles(const QStringList& paths) {
  QStringList wanted;
  for (const QString& p : paths)
    if (!p.isEmpty()) wanted << p;
  if (wanted.isEmpty() || shutDown_) return;
  if (!app_) {
    pendingPaths_ << wanted;
    return;
  }
  std::vector<std::string> list;
  for (const QString& p : wanted) list.push_back(p.toStdString());
  QueuePathsOnSend(*app_, std::move(list));
  app_->activeTab = QStringLiteral("send");
  if (ready_) app_->showWindow();  // before Ready, Ready shows it
  app_->requestRedraw();
}

void DesktopRuntime::HandleSecondLaunch(const HandOver& launch) {
  if (!app_ || shutDown_) return;
  // Wayland compositors give focus only with a token from the launcher; Qt's Wayland platform
  // uses (and clears) this variable when the window next asks for activation. X11 window managers
  // weigh a focus request against the launch's time, which its startup id carries.
  const QString platform = QGuiApplication::platformName();
  if (!launch.activationToken.isEmpty() && platform.startsWith(QLatin1String("wayland")))
    qputenv("XDG_ACTIVATION_TOKEN", launch.activationToken.toUtf8());
  if (!launch.activationToken.isEmpty() && platform == QLatin1String("xcb") && app_->ensureWindow)
    if (MainWindow* w = app_->ensureWindow(false)) MarkX11StartupWindow(w->winId(), launch.activationToken);
  app_->showWindow();
  OpenFiles(LaunchPaths(launch.args, launch.cwd));
}

void DesktopRuntime::SendFiles() {
  if (!app_ || shutDown_) return;
  if (!app_->showWindow()) return;
  app_->activeTab = QStringLiteral("send");
  app_->requestRedraw();
  app_->pickFiles(false);
}

bool DesktopRuntime::CloseHidesWindow() const {
  if (quitting_ || !tray_ || !engine_) return false;
  return engine_->Settings().CloseToTray;
}

void DesktopRuntime::ScheduleTraySync() {
  if (!tray_ || traySyncQueued_ || shutDown_) return;
  traySyncQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        traySyncQueued_ = false;
        if (tray_ && !shutDown_) tray_->syncState();
      },
      Qt::QueuedConnection);
}

bool DesktopRuntime::RequestQuit() {
  if (quitting_ || shutDown_) return true;
  quitting_ = true;  // from here a window close is a close, never a hide
  emit quitRequested();
  bool refused = false;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && !w->close()) refused = true;
  if (refused) {
    // A window stays: the loop goes on, and closing the window hides it again.
    quitting_ = false;
    emit quitCancelled();
    return false;
  }
  tray_.reset();
  tasks_->CancelAll();
  QCoreApplication::exit(0);
  return true;
}

void DesktopRuntime::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  dispatcher_.Close();
  if (app_) app_->beginShutdown();
  subscription_.Detach();
  notifier_.reset();
  if (localeListener_) locales::RemoveLocaleChangedListener(localeListener_);
  localeListener_ = 0;
  if (tasks_) {
    tasks_->CancelAll();
    tasks_->WaitAll(options_.quitWait);
  }
  delete std::exchange(trayHostWatcher_, nullptr);
  tray_.reset();
  if (shell_) shell_->SaveGeometry();
  if (app_ && app_->win()) delete app_->win();
  if (worker_) worker_->Stop();
  if (engine_) (void)engine_->Close();
}

}  // namespace quornale::desktop
