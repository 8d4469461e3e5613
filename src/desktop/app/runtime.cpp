#include "desktop/app/runtime.hpp"

#include <QCoreApplication>
#include <QDBusConnection>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/shell.hpp"
#include "desktop/app/ui_store.hpp"
#include "desktop/kit/accessibility.hpp"
#include "desktop/kit/animation_driver.hpp"
#include "desktop/platform/portal.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/theme/theme_controller.hpp"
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
  options.engine.dispatch = rt->dispatcher_.Hook();
  auto started = engine::StartEngine(std::move(options.engine));
  if (!started) return Fail(started.error());
  rt->engine_ = std::move(*started);
  if (rt->options_.afterEngineStart) rt->options_.afterEngineStart(*rt->engine_);

  rt->store_ = std::make_unique<UiStore>(QString::fromStdString(rt->engine_->ConfigDir()));
  // The chosen language is ours to keep; applied before the first frame.
  if (options.live) {
    const QString chosen = rt->store_->ChosenLocale();
    if (!chosen.isEmpty()) locales::SetChosenLocale(chosen.toStdString());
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
  DesktopRuntime* self = rt.get();
  rt->shell_->onQuit = [self] { self->RequestQuit(); };

  DesktopApp* app = rt->app_.get();
  connect(rt->theme_.get(), &ThemeController::Changed, app, [app] {
    AnimationDriver::Instance().Reevaluate();
    app->requestRedraw();
  });
  // Events arrive on the UI thread (dispatch posts them); detached before the app goes away.
  rt->subscription_ = rt->engine_->Subscribe([app](const engine::Event& ev) { app->onEngineEvent(ev); });
  UiDispatcher* disp = &rt->dispatcher_;
  rt->localeListener_ = locales::AddLocaleChangedListener(
      [disp, app](const std::string&) { disp->Post([app] { app->requestRedraw(); }); });
  // Offers that arrived while starting count as just arrived (they would otherwise wait unseen
  // behind a hidden window). Posted: they are handled once the window exists.
  for (const auto& offer : rt->engine_->PendingOffers())
    disp->Post([app, offer] { app->offerArrived(offer); });
  return rt;
}

DesktopRuntime::~DesktopRuntime() {
  Shutdown();
}

void DesktopRuntime::Ready(bool startHidden) {
  // Without a tray a hidden start would leave no way to reach the window: show it anyway.
  constexpr bool hasTray = false;
  shell_->EnsureWindow(!startHidden || !hasTray);
}

void DesktopRuntime::RequestQuit() {
  if (quitting_) return;
  quitting_ = true;
  tasks_->CancelAll();
  emit quitRequested();
  QCoreApplication::exit(0);
}

void DesktopRuntime::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  dispatcher_.Close();
  if (app_) app_->beginShutdown();
  subscription_.Detach();
  if (localeListener_) locales::RemoveLocaleChangedListener(localeListener_);
  localeListener_ = 0;
  if (tasks_) {
    tasks_->CancelAll();
    tasks_->WaitAll(options_.quitWait);
  }
  if (shell_) shell_->SaveGeometry();
  if (app_ && app_->win()) delete app_->win();
  if (worker_) worker_->Stop();
  if (engine_) (void)engine_->Close();
}

}  // namespace quornale::desktop
