#pragma once
// The desktop in-process on a real engine: a temporary configuration folder, the receiver on
// 127.0.0.1 with an ephemeral port, discovery off, the code responder on 127.0.0.1 port 0, the
// LAN address stubbed. Helpers find widgets by element id, wait for the next window update, add
// nearby devices and run a second engine that sends real offers to this one.
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app/desktop_app.hpp"
#include "desktop/app/runtime.hpp"
#include "desktop/shell/main_window.hpp"
#include "desktop/theme/preferences.hpp"
#include "engine/engine.hpp"
#include "engine/temp_dir.hpp"

namespace quornale::desktop::testing {

using engine::testing::TempDir;

// Loopback options for an engine in `dir`; `lan` is what the LAN address lookup returns.
engine::EngineOptions LoopbackOptions(const std::string& dir, std::optional<std::string> lan = "127.0.0.1",
                                      const std::string& hostName = "desk-test");

struct FixtureOptions {
  std::string configDir;  // empty: a fresh temporary folder
  DisplayPreferences prefs;
  bool showWindow = true;
  // Runs after the engine started and before the app object exists (start-up races).
  std::function<void(engine::Engine&)> afterEngineStart;
  // Replaces the LAN address lookup (default: always 127.0.0.1). After changing what it returns,
  // call Engine().CheckLANStatus() for the engine to report it.
  std::function<std::optional<std::string>()> lanLookup;
  // The system's own LAN address lookup and the engine's netlink watch (only inside a lab's
  // network namespace).
  bool realLAN = false;
  // A hidden start ("--tray"): the window stays hidden when there is a tray.
  bool startHidden = false;
  // Files of the command line.
  QStringList launchPaths;
  // The tray (none when empty).
  TrayFactory trayFactory;
  // The real application's platform integration (the chosen language kept in desktop-ui.ini,
  // the folder dialog, the theme from the settings). Off: a test app that leaves them alone.
  bool live = false;
};

// A second device: its own engine in its own folder, sending to the fixture's engine.
class PeerDevice {
 public:
  explicit PeerDevice(const std::string& name);
  ~PeerDevice();
  engine::Engine& Engine() const { return *engine_; }
  // Offers a text to `to` (on loopback); the offer waits for the user there.
  std::shared_ptr<engine::SendJob> OfferText(engine::Engine& to, const std::string& text);
  // Offers prepared items, or the files and folders at `paths`, to `to`.
  std::shared_ptr<engine::SendJob> Offer(engine::Engine& to, std::vector<engine::DraftItem> items);
  std::shared_ptr<engine::SendJob> OfferPaths(engine::Engine& to, const std::vector<std::string>& paths);
  // A folder of this device's own, for the files it sends.
  const std::string& Dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::shared_ptr<engine::Engine> engine_;
};

class DesktopFixture {
 public:
  explicit DesktopFixture(FixtureOptions options = {});
  ~DesktopFixture();

  bool Started() const { return rt_ != nullptr; }
  QString StartError() const { return error_; }
  DesktopRuntime& Runtime() const { return *rt_; }
  DesktopApp& App() const { return rt_->App(); }
  engine::Engine& Engine() const { return rt_->Engine(); }
  MainWindow* Window() const { return rt_->App().win(); }
  const std::string& ConfigDir() const { return configDir_; }

  template <class T = QWidget>
  T* Find(const QString& id) const {
    MainWindow* w = Window();
    if (!w) return nullptr;
    if (w->objectName() == id) return qobject_cast<T*>(w);
    return w->findChild<T*>(id);
  }

  // Waits (bounded) until the window has been brought up to date once more after this call.
  bool WaitForUpdate(int timeoutMs = 10000);
  // Requests a redraw and waits for it.
  bool Redraw(int timeoutMs = 10000);

  // Lists `n` devices through the discovery callback; their liveness probe succeeds.
  void AddNearbyPeers(int n);

  // Shuts the runtime down now (quit tests).
  void Shutdown();

 private:
  std::unique_ptr<TempDir> tmp_;
  std::string configDir_;
  std::unique_ptr<DesktopRuntime> rt_;
  QString error_;
};

}  // namespace quornale::desktop::testing
