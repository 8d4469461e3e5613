/*
 * Builds a desktop runtime inside the test process, on engine options that stay on loopback, and a
 * second engine that can send it offers. The fixture's constructor fills in the options, starts
 * the runtime, sets the theme and then shows the window; a failed start leaves an error text and
 * no runtime, so tests check Started() before they use the accessors. The waiting helpers compare
 * the app's update counter with its value at the time of the call. Shutting down goes through one
 * method, called by a test or by the destructor.
 */
#include "desktop_fixture.hpp"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include "desktop/theme/theme_controller.hpp"
#include "locales/locales.hpp"

namespace quornale::desktop::testing {

// The lambdas copy their values, because the engine calls them long after the arguments passed
// here are gone. Port 0 lets the system choose a free port, so several engines can run side by
// side.
engine::EngineOptions LoopbackOptions(const std::string& dir, std::optional<std::string> lan,
                                      const std::string& hostName) {
  engine::EngineOptions o;
  o.configDir = dir;
  o.listenAddress = "127.0.0.1:0";
  o.enableDiscovery = false;
  o.enablePinResponder = true;
  o.pinPort = 0;
  o.pinBindAddress = "127.0.0.1";
  o.pinQuery.baseTargets = std::vector<std::string>{"127.0.0.1"};
  o.pinQuery.sweep = false;
  // The address lookup is set twice, for the code query and for the engine itself; both must give
  // the same answer.
  o.pinQuery.preferredLANIPv4 = [lan] { return lan; };
  o.preferredLANIPv4 = [lan] { return lan; };
  o.settingsEnv.hostName = [hostName] { return hostName; };
  o.settingsEnv.osName = [] { return std::string("linux"); };
  o.settingsEnv.defaultReceiveDir = [dir] { return Result<std::string>(dir + "/inbox"); };
  // Nearby devices of the tests live at addresses nobody answers: their liveness is decided here.
  o.probe = [](const std::string&, std::chrono::milliseconds) { return true; };
  return o;
}

// A failed start leaves engine_ null: offers then return nullptr, and Engine() must not be called.
PeerDevice::PeerDevice(const std::string& name) {
  auto e = engine::StartEngine(LoopbackOptions(dir_.path(), std::nullopt, name));
  if (e) engine_ = std::move(*e);
}

// The engine is closed while its folder still exists, since dir_ is declared first and so
// destroyed last.
PeerDevice::~PeerDevice() {
  if (engine_) (void)engine_->Close();
}

std::shared_ptr<engine::SendJob> PeerDevice::OfferText(engine::Engine& to, const std::string& text) {
  auto item = engine::PrepareTextDraftItem(text);
  if (!item) return nullptr;
  return Offer(to, {*item});
}

// Port and fingerprint are read from the receiver at this moment, so it must already be listening.
// A null result means that no job was started.
std::shared_ptr<engine::SendJob> PeerDevice::Offer(engine::Engine& to, std::vector<engine::DraftItem> items) {
  if (!engine_) return nullptr;
  const auto target = engine::SendTarget::Endpoint("127.0.0.1", to.LANStatus().port, to.Fingerprint());
  auto job = engine_->StartSend(target, std::move(items));
  return job ? *job : nullptr;
}

std::shared_ptr<engine::SendJob> PeerDevice::OfferPaths(engine::Engine& to,
                                                        const std::vector<std::string>& paths) {
  std::vector<engine::DraftItem> items;
  for (const auto& p : paths) {
    auto item = engine::PrepareDraftItem(p);
    // One path that cannot be prepared cancels the whole offer, so a test does not send part of
    // its files unnoticed.
    if (!item) return nullptr;
    items.push_back(std::move(*item));
  }
  return Offer(to, std::move(items));
}

DesktopFixture::DesktopFixture(FixtureOptions options) {
  // A static local runs the initialisation once per process, however many fixtures are built.
  static const bool localesReady = static_cast<bool>(locales::Init());
  (void)localesReady;
  if (options.configDir.empty()) {
    tmp_ = std::make_unique<TempDir>();
    configDir_ = tmp_->path();
  } else {
    // A folder given by the caller is not owned here and outlives the fixture, so a second fixture
    // can start on the same settings.
    configDir_ = options.configDir;
  }
  RuntimeOptions ro;
  ro.engine = LoopbackOptions(configDir_);
  // realLAN wins over lanLookup when both are set.
  if (options.realLAN) {
    ro.engine.preferredLANIPv4 = nullptr;
    ro.engine.pinQuery.preferredLANIPv4 = nullptr;
  } else if (options.lanLookup) {
    ro.engine.preferredLANIPv4 = options.lanLookup;
    ro.engine.pinQuery.preferredLANIPv4 = options.lanLookup;
  }
  if (options.engineOptions) options.engineOptions(ro.engine);
  ro.live = options.live;
  ro.usePortal = false;
  ro.afterEngineStart = options.afterEngineStart;
  ro.launchPaths = options.launchPaths;
  ro.trayFactory = options.trayFactory;
  // A live app without a tray factory would look for the system's tray: tests never want it.
  if (options.live && !ro.trayFactory)
    ro.trayFactory = [](const std::shared_ptr<engine::Engine>&, TrayActions) -> std::unique_ptr<Tray> {
      return nullptr;
    };
  auto rt = DesktopRuntime::Start(std::move(ro));
  if (!rt) {
    error_ = QString::fromStdString(EngineStartFailure(rt.error()));
    return;
  }
  rt_ = std::move(*rt);
  rt_->Theme().OverridePreferences(options.prefs);
  rt_->Theme().SetSource(ThemeSource::Light);  // not the palette a previous test left behind
  // The argument asks for a hidden start: with the default options it is false, and either
  // showWindow off or startHidden on makes it true.
  rt_->Ready(!options.showWindow || options.startHidden);
  if (options.showWindow && Window() && Window()->isVisible()) {
    QApplication::setActiveWindow(Window());
    (void)QTest::qWaitForWindowExposed(Window());
  }
}

DesktopFixture::~DesktopFixture() {
  Shutdown();
}

void DesktopFixture::Shutdown() {
  // rt_ is kept after the shutdown, so a test that calls this itself causes a second call from the
  // destructor.
  if (rt_) rt_->Shutdown();
}

bool DesktopFixture::WaitForUpdate(int timeoutMs) {
  // Updates made before this call do not count; the wait ends at the first one after it and
  // returns false on timeout.
  const quint64 before = App().updateCount();
  return QTest::qWaitFor([&] { return App().updateCount() > before; }, timeoutMs);
}

bool DesktopFixture::Redraw(int timeoutMs) {
  // The counter is read before the request, so an update made at once is not missed.
  const quint64 before = App().updateCount();
  App().requestRedraw();
  return QTest::qWaitFor([&] { return App().updateCount() > before; }, timeoutMs);
}

void DesktopFixture::AddNearbyPeers(int n) {
  std::vector<engine::DiscoveredService> list;
  for (int i = 0; i < n; ++i) {
    engine::DiscoveredService s;
    s.instanceName = "Peer " + std::to_string(i + 1);
    s.addr = "192.168.77." + std::to_string(10 + i);
    s.port = 40000 + i;
    // The remainder keeps the character within a to f, valid hex digits. Devices 0 and 6 therefore
    // share a fingerprint and differ in device_id.
    const std::string fp(64, static_cast<char>('a' + (i % 6)));
    s.txt = {{"protocol", "qbp1"},
             {"tls", "1"},
             {"role", i % 2 ? "ios" : "mac"},
             {"quick", "1"},
             {"os", i % 2 ? "ios" : "darwin"},
             {"certificate_sha256", fp},
             {"device_id", "dev-" + std::to_string(i)},
             {"name", s.instanceName}};
    s.expiresAt = SystemClock()() + std::chrono::minutes(5);
    list.push_back(std::move(s));
  }
  Engine().onMDNSPeers(list);
  // Waiting here means the probes are done when the method returns, so a test need not poll for
  // them.
  Engine().waitForProbes();
}

}  // namespace quornale::desktop::testing
