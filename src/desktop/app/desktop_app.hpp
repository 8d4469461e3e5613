#pragma once
// The one object that holds the interface's state, created once at start and kept until exit.
// UI-thread fields are plain members; the fields a background task writes (the send queue and
// the running send, the pending toast) live under `mu`, which is never held while calling the
// engine, Qt or requestRedraw.
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "desktop/app/frame.hpp"
#include "desktop/overlay/toast.hpp"
#include "engine/engine.hpp"

namespace quornale::desktop {

class MainWindow;
class SerialWorker;
class TaskRegistry;
class ThemeController;
class UiStore;

// Services the app uses; owned by the runtime, which outlives the app's use of them.
struct AppServices {
  SerialWorker* worker = nullptr;
  std::shared_ptr<TaskRegistry> tasks;
  ThemeController* theme = nullptr;
  UiStore* store = nullptr;
};

// The state of the outbound send, written by the send task (under DesktopApp::mu).
struct SendState {
  std::vector<engine::DraftItem> drafts;  // the queue, at most engine::kMaxSendItems
  bool sending = false;
  bool sendSessionVisible = false;
  bool sendFailed = false;
  engine::SendTarget sendTargetPeer;
  std::vector<engine::DraftItem> sendItems;
  std::string sendPhase;
  int64_t sendAccepted = 0;
  int64_t sendSentBytes = 0;
  int64_t sendTotal = 0;
  double sendSpeedBps = 0;
  TimePoint sendStartedAt{};
  TimePoint sendCompletedAt{};
  TimePoint sendLastSampleAt{};
  int64_t sendLastSampleOff = 0;
  std::string sendStatus;
  std::shared_ptr<engine::SendJob> activeSend;
  // A six-digit code is being looked up: the send cannot be cancelled yet.
  bool sendResolving = false;
};

class DesktopApp : public QObject {
  Q_OBJECT
 public:
  DesktopApp(std::shared_ptr<engine::Engine> engine, bool live, AppServices services);
  ~DesktopApp() override;

  engine::Engine& engine() const { return *engine_; }
  const std::shared_ptr<engine::Engine>& enginePtr() const { return engine_; }
  bool isLive() const { return live_; }
  const AppServices& services() const { return services_; }

  // ----- window -------------------------------------------------------------------------------
  MainWindow* win() const;
  void setWindow(MainWindow* w);
  // Shows (creating when needed), restores and focuses the window; set by the shell.
  std::function<MainWindow*(bool show)> ensureWindow;
  MainWindow* showWindow() { return ensureWindow ? ensureWindow(true) : nullptr; }

  // Any thread: one window update per event-loop turn however many requests come in. Nothing
  // happens while there is no window, the window is hidden, or shutdown has begun.
  void requestRedraw();
  // Any thread: the toast shown at the next update (a toast not shown yet is replaced).
  void pushToast(const QString& text);
  void pushToast(ToastRequest toast);
  // UI thread, once per update.
  std::optional<ToastRequest> takePendingToast();

  // ----- frame --------------------------------------------------------------------------------
  // The language, theme and offers of one update (UI thread).
  Frame buildFrame() const;
  std::string displayLocale() const;

  // ----- actions --------------------------------------------------------------------------------
  void setActiveTab(const QString& tab);
  // 0 system, 1 light, 2 dark: stored through the engine (on the serial worker); in the live app
  // the theme source follows at once.
  void applyThemeChoice(int index);
  // The language select's choice (a tag; empty follows the system). In the live app it is kept
  // in desktop-ui.ini and applied at once; the window is rebuilt in the new language.
  void chooseLocale(const std::string& tag);
  // Asks for the file picker (files, or folders) over the window; chosen paths join the queue.
  void pickFiles(bool folders) { emit pickFilesRequested(folders); }
  // The engine reported an offer (or one was pending at start): the window comes forward on
  // Receive.
  void offerArrived(const engine::PendingOffer& offer);
  // UI thread: reacts to one engine event.
  void onEngineEvent(const engine::Event& ev);

  // Registers a running send with the background tasks: quit cancels it and waits for it.
  // False when shutdown has begun (the send is cancelled at once).
  bool registerSendJob(const std::shared_ptr<engine::SendJob>& job);

  // Shutdown has begun: requestRedraw and pushToast do nothing more.
  void beginShutdown() { closing_.store(true); }
  bool closing() const { return closing_.load(); }

  // Updates done so far (tests and benchmarks wait for the next one).
  quint64 updateCount() const { return updates_; }
  void noteUpdated();

  // ----- UI-thread state ----------------------------------------------------------------------
  QString activeTab = QStringLiteral("receive");
  QString deviceNameInput;
  int themeIndex = 0;
  QString langLabelChoice;
  bool infoModalOpen = false;
  bool codeModalOpen = false;
  QString generatedPinDisplay;
  std::vector<std::vector<bool>> generatedQR;
  QString codeError;
  bool settingInfoOpen = false;
  QString settingInfoTitle, settingInfoBody;
  bool textModalOpen = false;
  QString textDraftInput;
  bool sendCodeOpen = false;
  QString sendCodeInput;
  bool selectFirstOpen = false;
  QString selectFirstTarget;
  std::map<std::string, int> conflictChoice;
  std::map<std::string, bool> trustSenderChoice;
  // Offers whose approval is under way on the serial worker (their accept buttons wait).
  std::set<std::string> approvingOffers;
  // The LAN status as the engine last reported it: read once at start, then kept by the
  // engine's "LAN status changed" event, so no update asks the system again.
  engine::LANStatusInfo lan;
  int histViewIdx = 0;
  int histFilterIdx = 0;
  int histSortIdx = 0;
  QString histSortLabel;
  bool histSearchOpen = false;
  QString histSearchQuery;
  QString histSelectedID;
  QString histSelectedItemID;
  std::map<std::string, bool> histExpanded;
  bool confirmEmptyTrashOpen = false;
  bool deleteChoiceOpen = false;
  bool deleteChoiceBatch = false;
  QString deleteChoiceTargetID;

  // ----- guarded by mu ------------------------------------------------------------------------
  std::mutex mu;
  SendState send;

 signals:
  // UI thread: an update is due (the window listens).
  void redrawDue();
  void pickFilesRequested(bool folders);
  // Emitted for every offer handled by offerArrived (the notification layer listens).
  void incomingOffer(const quornale::engine::PendingOffer& offer);
  void updated();

 private:
  void flushRedraw();

  std::shared_ptr<engine::Engine> engine_;
  bool live_;
  AppServices services_;
  QPointer<MainWindow> win_;
  std::atomic<bool> redrawQueued_{false};
  std::atomic<bool> closing_{false};
  std::optional<ToastRequest> pendingToast_;  // under mu
  // Offers already announced (UI thread): an offer pending at start may also arrive as an event.
  std::set<std::string> announced_;
  quint64 updates_ = 0;
};

}  // namespace quornale::desktop
