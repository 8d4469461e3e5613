#include "engine/engine.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/encoding.hpp"
#include "engine/net_bridge.hpp"
#include "engine/platform.hpp"
#include "identity/invitation.hpp"
#include "discovery/mdns.hpp"
#include "identity/pinpair.hpp"
#include "identity/tls.hpp"
#include "receiver/receiver.hpp"
#include "storage/history.hpp"

namespace quornale::engine {

namespace {

Status makeConfigDir(const std::string& dir) { return makePrivateDirs(dir); }

}  // namespace

Engine::~Engine() { (void)Close(); }

Status Engine::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  if (pinResponder_) (void)pinResponder_->Close();
  if (mdnsSvc_) net::closeDiscovery(*mdnsSvc_);
  if (receiver_) receiver_->Close();
  waitForProbes();
  return Ok();
}

void Engine::notify() const {
  ChangeCallback cb;
  {
    std::lock_guard lk(mu_);
    cb = onChange_;
  }
  if (cb) cb();
}

std::optional<std::string> Engine::preferredLANAddress() const {
  if (options_.preferredLANIPv4) return options_.preferredLANIPv4();
  return net::preferredLANIPv4();
}

LANStatusInfo Engine::LANStatus() const {
  LANStatusInfo st;
  st.port = receiver_ ? receiver_->Port() : 0;
  if (auto addr = preferredLANAddress(); addr && !addr->empty()) {
    st.address = *addr;
    st.connected = true;
  }
  return st;
}

int Engine::PinPort() const { return pinResponder_ ? pinResponder_->Port() : 0; }

Result<ConnectionBundle> Engine::IssueConnectionBundle() {
  LANStatusInfo lan = LANStatus();
  if (!lan.connected) return Fail("connect to Wi-Fi or Ethernet LAN to generate a connection code");
  auto token = receiver_->IssueInvitation();
  if (!token) return Fail(token.error());
  auto invitation =
      identity::FormatInvitation(lan.address, lan.port, identity_->CertSHA256Hex, *token,
                                 options_.clock);
  if (!invitation) return Fail(invitation.error());
  auto pin = identity::GenerateSixDigitPin();
  if (!pin) return Fail(pin.error());
  auto sealed = identity::EncryptPairInvitation(*pin, *invitation);
  if (!sealed) return Fail(sealed.error());
  if (pinResponder_) pinResponder_->Register(sealed->room, sealed->payload);
  ConnectionBundle b;
  b.pin = *pin;
  b.pinDisplay = pin->size() == 6 ? pin->substr(0, 3) + " " + pin->substr(3) : *pin;
  b.invitation = *invitation;
  b.expiresAt = options_.clock() + options_.bundleLifetime;
  return b;
}

void Engine::RefreshDiscovery() {
  if (!mdnsSvc_) return;
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = settings_.DeviceName;
  }
  updateAdvertisement(name);
  net::refreshDiscovery(*mdnsSvc_);
}

Result<identity::ParsedInvitation> Engine::ResolveConnectionInput(const std::string& input) {
  identity::PinQueryOptions q = options_.pinQuery;
  if (!q.preferredLANIPv4) {
    if (options_.preferredLANIPv4) q.preferredLANIPv4 = options_.preferredLANIPv4;
    else q.preferredLANIPv4 = [] { return net::preferredLANIPv4(); };
  }
  return identity::ResolveConnectionCode(identity::QueryContext{}, input, options_.pinPort, q);
}

Engine::AdvertisementFields Engine::buildAdvertisementFields(const std::string& deviceName) const {
  AdvertisementFields a;
  a.instanceName = sanitizeInstanceName(deviceName, "Quornale Desktop");
  a.serviceType = kServiceType;
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = settings_.DeviceID;
  }
  a.hostLabel = "quornale-" + id.substr(0, 8);
  a.port = receiver_ ? receiver_->Port() : 0;
  a.ipv4 = preferredLANAddress().value_or("");
  a.txt = buildTXT(id, a.instanceName, ownFingerprint_, osName_);
  return a;
}

void Engine::updateAdvertisement(const std::string& deviceName) {
  if (!mdnsSvc_) return;
  net::updateAdvertisement(*mdnsSvc_, buildAdvertisementFields(deviceName));
}

// ---------------------------------------------------------------------------------------------
// Settings and trust list.

Settings Engine::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

std::vector<TrustedPeer> Engine::TrustedPeers() const {
  std::lock_guard lk(mu_);
  return settings_.TrustedPeers;
}

bool Engine::IsPeerTrusted(const std::string& fingerprint) const {
  if (!normalizeFingerprint(fingerprint)) return false;
  std::lock_guard lk(mu_);
  return isTrustedIn(settings_, fingerprint);
}

Status Engine::TrustPeer(const std::string& fingerprint, const std::string& name,
                         const std::string& platform) {
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    auto st = trustPeerIn(settings_, fingerprint, name, platform, NowMillis(options_.clock));
    if (!st) return st;
    copy = settings_;
  }
  auto st = saveSettingsFile(settingsPath_, copy);
  notify();
  return st;
}

Status Engine::UntrustPeer(const std::string& fingerprint) {
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    untrustPeerIn(settings_, fingerprint);
    copy = settings_;
  }
  auto st = saveSettingsFile(settingsPath_, copy);
  notify();
  return st;
}

Status Engine::SetDeviceName(const std::string& name) {
  auto cleaned = deviceNameForSetter(name);
  if (!cleaned) return Fail(cleaned.error());
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    settings_.DeviceName = *cleaned;
    copy = settings_;
  }
  if (auto st = saveSettingsFile(settingsPath_, copy); !st) return st;
  updateAdvertisement(*cleaned);
  notify();
  return Ok();
}

Status Engine::SetReceiveDir(const std::string& path) {
  if (receiver_) {
    if (auto st = receiver_->SetReceiveDir(path); !st) return st;
  }
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    settings_.ReceiveDir = path;
    copy = settings_;
  }
  return saveSettingsFile(settingsPath_, copy);
}

Status Engine::SetTrustedAutoSave(bool on) {
  if (receiver_) receiver_->SetTrustedAutoSave(on);
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    settings_.TrustedAutoSave = on;
    copy = settings_;
  }
  auto st = saveSettingsFile(settingsPath_, copy);
  notify();
  return st;
}

Status Engine::SetCloseToTray(bool on) {
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    settings_.CloseToTray = on;
    copy = settings_;
  }
  auto st = saveSettingsFile(settingsPath_, copy);
  notify();
  return st;
}

Status Engine::SetThemeMode(const std::string& mode) {
  if (!isValidThemeMode(mode)) return Fail("invalid theme mode");
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    settings_.ThemeMode = mode;
    copy = settings_;
  }
  auto st = saveSettingsFile(settingsPath_, copy);
  notify();
  return st;
}

// ---------------------------------------------------------------------------------------------
// Nearby peers.

std::vector<NearbyPeer> Engine::NearbyPeers() const {
  std::set<std::string> trusted;
  std::vector<NearbyPeer> copy;
  {
    std::lock_guard lk(mu_);
    for (const auto& p : settings_.TrustedPeers) trusted.insert(p.CertSHA256);
    copy = peers_;
  }
  return orderTrustedFirst(std::move(copy), trusted);
}

void Engine::onMDNSPeers(const std::vector<discovery::PeerService>& list) {
  std::vector<DiscoveredService> flat;
  flat.reserve(list.size());
  for (const auto& p : list) flat.push_back(net::fromPeerService(p));
  onMDNSPeers(flat);
}

void Engine::onMDNSPeers(const std::vector<DiscoveredService>& list) {
  const TimePoint now = options_.clock();
  std::set<std::string> dead;
  std::string ownID;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    lastRawMDNS_ = list;
    std::erase_if(deadEndpoints_, [&](const auto& kv) { return kv.second < now; });
    for (const auto& [key, until] : deadEndpoints_) dead.insert(key);
    ownID = settings_.DeviceID;
  }
  std::vector<mdnsCandidate> candidates;
  for (const auto& svc : list) {
    mdnsCandidate c;
    if (acceptService(svc, ownFingerprint_, ownID, c)) candidates.push_back(std::move(c));
  }
  MergeResult merged = mergeCandidates(std::move(candidates), dead);
  std::vector<std::string> start;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    peers_ = std::move(merged.peers);
    for (const auto& ep : merged.toProbe) {
      if (probingEP_.insert(ep).second) start.push_back(ep);
    }
  }
  for (const auto& ep : start) {
    {
      std::lock_guard lk(probeMu_);
      ++probesRunning_;
    }
    std::thread([self = shared_from_this(), ep] {
      self->probeEndpointLiveness(ep);
      std::lock_guard lk(self->probeMu_);
      --self->probesRunning_;
      self->probeCv_.notify_all();
    }).detach();
  }
  notify();
}

void Engine::probeEndpointLiveness(const std::string& endpointKey) {
  const bool alive = options_.probe ? options_.probe(endpointKey, options_.probeTimeout)
                                    : net::tcpProbe(endpointKey, options_.probeTimeout);
  std::vector<DiscoveredService> rerun;
  {
    std::lock_guard lk(mu_);
    probingEP_.erase(endpointKey);
    if (alive) {
      deadEndpoints_.erase(endpointKey);
      return;
    }
    deadEndpoints_[endpointKey] = options_.clock() + options_.deadFor;
    if (closed_) return;
    rerun = lastRawMDNS_;
  }
  if (!rerun.empty()) onMDNSPeers(rerun);
}

void Engine::waitForProbes() const {
  std::unique_lock lk(probeMu_);
  probeCv_.wait(lk, [&] { return probesRunning_ == 0; });
}

// ---------------------------------------------------------------------------------------------
// Start.

Result<std::shared_ptr<Engine>> StartEngine(const std::string& configDir, ChangeCallback onChange,
                                            IncomingCallback onIncoming) {
  EngineOptions o;
  o.configDir = configDir;
  return StartEngine(std::move(o), std::move(onChange), std::move(onIncoming));
}

Result<std::shared_ptr<Engine>> StartEngine(EngineOptions options, ChangeCallback onChange,
                                            IncomingCallback onIncoming) {
  // 1-2. Configuration folder.
  const bool useDefault = options.configDir.empty();
  std::string dir = options.configDir;
  if (useDefault) {
    auto d = platformAppConfigDir();
    if (!d) return Fail(d.error());
    dir = *d;
  }
  if (auto st = makeConfigDir(dir); !st) return Fail(st.error());
  // 3-4. Settings.
  const std::string settingsPath = (std::filesystem::path(dir) / kSettingsFileName).string();
  engine::Settings settings = loadOrInitSettings(settingsPath, useDefault, options.settingsEnv);
  // 5. Identity.
  auto id = identity::LoadOrCreateTLSIdentity(dir);
  if (!id) return Fail(id.error());
  // 6. History.
  auto history = storage::OpenHistoryStore(dir);
  // 7. The engine record.
  std::shared_ptr<Engine> e(new Engine());
  e->options_ = std::move(options);
  e->configDir_ = dir;
  e->settingsPath_ = settingsPath;
  e->identity_ = std::make_shared<const identity::TLSIdentity>(std::move(*id));
  e->ownFingerprint_ = e->identity_->CertSHA256Hex;
  e->osName_ = e->options_.settingsEnv.osName ? e->options_.settingsEnv.osName() : platformOSName();
  e->history_ = history;
  e->settings_ = settings;
  e->onChange_ = std::move(onChange);
  // 8. Receiver. Its change callback must not keep the engine alive (the engine owns it).
  std::weak_ptr<Engine> weak = e;
  auto rcv = receiver::NewReceiver(
      e->options_.listenAddress, *e->identity_, settings.ReceiveDir, history,
      [weak] {
        if (auto self = weak.lock()) self->notify();
      },
      std::move(onIncoming));
  if (!rcv) return Fail(rcv.error());
  // 9. Auto-save and the trust test, then store it.
  (*rcv)->SetTrustedAutoSave(settings.TrustedAutoSave);
  (*rcv)->SetTrustedPeerChecker([weak](std::string_view fp) {
    auto self = weak.lock();
    return self && self->IsPeerTrusted(std::string(fp));
  });
  e->receiver_ = std::shared_ptr<receiver::Receiver>(std::move(*rcv));
  // 10-11. Discovery; failing here only costs the nearby list.
  if (e->options_.enableDiscovery) {
    auto adv = e->buildAdvertisementFields(settings.DeviceName);
    auto svc = net::startDiscovery(adv, [weak](const std::vector<DiscoveredService>& list) {
      if (auto self = weak.lock()) self->onMDNSPeers(list);
    });
    if (svc) e->mdnsSvc_ = std::move(*svc);
  }
  // 12. The six-digit code responder.
  if (e->options_.enablePinResponder) {
    identity::PinPairResponderOptions po;
    po.clock = e->options_.clock;
    po.bindAddress = e->options_.pinBindAddress;
    e->pinResponder_ = identity::StartPinPairResponder(e->options_.pinPort, po);
  }
  return e;
}

}  // namespace quornale::engine
