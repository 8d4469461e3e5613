/*
 * Keeps the interface's state and turns user choices and engine events into changes of it, mostly
 * followed by a redraw request. Requests from any thread collapse into one queued flushRedraw,
 * which emits redrawDue; buildFrame and takePendingToast supply what an update shows. Once
 * closing_ is set, redraws stop and engine events are dropped.
 */
#include "desktop/app/desktop_app.hpp"

#include <thread>

#include "desktop/app/ui_store.hpp"
#include "desktop/receive/receive_actions.hpp"
#include "desktop/send/send_workflow.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/theme/current.hpp"
#include "desktop/theme/theme_controller.hpp"
#include "desktop/work/serial_worker.hpp"
#include "desktop/work/task_registry.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop {

DesktopApp::DesktopApp(std::shared_ptr<engine::Engine> engine, bool live, AppServices services)
    : engine_(std::move(engine)), live_(live), services_(std::move(services)) {
  const engine::Settings s = engine_->Settings();
  deviceNameInput = QString::fromStdString(s.DeviceName);
  themeIndex = ThemeIndexFromMode(s.ThemeMode);
  lan = engine_->LANStatus();
  // The picker belongs to the app, not to the Send view: the tray and Ctrl+O ask for it before
  // the view exists.
  connect(this, &DesktopApp::pickFilesRequested, this, [this](bool folders) { PickFiles(*this, folders); });
}

DesktopApp::~DesktopApp() = default;

MainWindow* DesktopApp::win() const {
  // A QPointer turns null when the window is destroyed, so callers must expect nullptr.
  return win_.data();
}

void DesktopApp::setWindow(MainWindow* w) {
  win_ = w;
}

void DesktopApp::requestRedraw() {
  if (closing_.load()) return;
  // exchange returns the old value: of ten requests in one turn, the first sees false and queues
  // the call, and the other nine see true and leave.
  if (redrawQueued_.exchange(true)) return;  // one update per turn of the event loop
  QMetaObject::invokeMethod(this, &DesktopApp::flushRedraw, Qt::QueuedConnection);
}

void DesktopApp::flushRedraw() {
  // Cleared before the signal, so a request made while its handlers run queues another update
  // instead of being lost.
  redrawQueued_.store(false);
  if (closing_.load() || !win_) return;
  emit redrawDue();
}

void DesktopApp::pushToast(const QString& text) {
  pushToast(ToastRequest{text, {}, nullptr});
}

void DesktopApp::pushToast(ToastRequest toast) {
  {
    std::lock_guard lk(mu);
    pendingToast_ = std::move(toast);
  }
  requestRedraw();
}

std::optional<ToastRequest> DesktopApp::takePendingToast() {
  std::lock_guard lk(mu);
  auto t = std::move(pendingToast_);
  // A moved-from optional still holds a value; without the reset the next call would return a
  // leftover toast.
  pendingToast_.reset();
  // A toast with empty text shows nothing, yet it has already replaced one that was still waiting.
  if (t && t->text.isEmpty()) return std::nullopt;
  return t;
}

std::string DesktopApp::displayLocale() const {
  std::string tag = locales::CurrentLocale();
  return tag.empty() ? std::string(locales::kSourceLocale) : tag;
}

Frame DesktopApp::buildFrame() const {
  Frame f;
  f.tag = displayLocale();
  f.rtl = locales::IsRightToLeft(f.tag);
  f.theme = CurrentTheme();
  f.prefs = CurrentPreferences();
  f.offers = engine_->PendingOffers();
  return f;
}

void DesktopApp::setActiveTab(const QString& tab) {
  if (tab == activeTab) return;
  activeTab = tab;
  requestRedraw();
}

void DesktopApp::applyThemeChoice(int index) {
  // Anything but 1 or 2, such as -1 or 7, becomes 0, so themeIndex stays within 0 to 2.
  themeIndex = (index == 1 || index == 2) ? index : 0;
  const std::string mode = ThemeModeFromIndex(themeIndex);
  // The setter rewrites and flushes the settings file: off the UI thread. Its error is ignored;
  // the theme still follows the choice.
  if (services_.worker) {
    // The job holds its own reference to the engine and not this, so it does not depend on the app
    // object when it runs.
    auto eng = engine_;
    services_.worker->Post([eng, mode] { (void)eng->SetThemeMode(mode); });
  }
  if (live_ && services_.theme) services_.theme->SetSource(ThemeSourceFromMode(mode));
  requestRedraw();
}

void DesktopApp::chooseLocale(const std::string& tag) {
  if (!live_) return;  // only the real application touches the platform's language
  if (services_.store) services_.store->SetChosenLocale(QString::fromStdString(tag));
  locales::SetChosenLocale(tag);
  requestRedraw();
}

void DesktopApp::offerArrived(const engine::PendingOffer& offer) {
  if (closing_.load()) return;
  // insert reports false for a session already announced, so a repeated offer does not pull the
  // window forward again. OfferGone removes the id.
  if (!announced_.insert(offer.SessionID).second) return;
  // Set before showWindow, which may create the window, so the tab is already right by then.
  activeTab = QStringLiteral("receive");
  showWindow();
  emit incomingOffer(offer);
  requestRedraw();
}

void DesktopApp::onEngineEvent(const engine::Event& ev) {
  if (closing_.load()) return;
  if (const auto* arrived = std::get_if<engine::OfferArrived>(&ev)) {
    offerArrived(arrived->offer);
    return;
  }
  if (const auto* gone = std::get_if<engine::OfferGone>(&ev)) announced_.erase(gone->sessionId);
  // Send events are handed over whole and skip the redraw request at the end.
  if (std::holds_alternative<engine::SendProgress>(ev) || std::holds_alternative<engine::SendFinished>(ev)) {
    OnSendEvent(*this, ev);
    return;
  }
  if (const auto* changed = std::get_if<engine::LANStatusChanged>(&ev)) {
    lan = changed->status;
    // The code's invitation names the address: a shown code follows the network.
    if (codeModalOpen) OpenConnectionCodeModal(*this);
  }
  requestRedraw();
}

bool DesktopApp::registerSendJob(const std::shared_ptr<engine::SendJob>& job) {
  auto tasks = services_.tasks;
  if (!tasks || !job) return false;
  // The cancel callback holds only a weak reference, so the registry's entry does not keep a
  // finished job alive.
  std::weak_ptr<engine::SendJob> weak = job;
  const uint64_t id = tasks->Register({"send", [weak] {
                                         if (auto j = weak.lock()) j->Cancel();
                                       }});
  // An id of 0 means the registry refused the task; quitting could not cancel this job later, so
  // it is cancelled now.
  if (id == 0) {
    job->Cancel();
    return false;
  }
  // The task counts as running until the send has finished, whoever ends it.
  std::thread([job, tasks, id] {
    job->Wait();
    tasks->Finish(id);
  }).detach();
  return true;
}

void DesktopApp::noteUpdated() {
  // Counted before the signal, so a handler of updated() that reads updateCount sees the new
  // number.
  ++updates_;
  emit updated();
}

}  // namespace quornale::desktop
