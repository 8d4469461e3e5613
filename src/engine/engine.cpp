#include "engine/engine.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/log.hpp"
#include "discovery/mdns.hpp"
#include "engine/event_hub.hpp"
#include "engine/lan_watch.hpp"
#include "engine/net_bridge.hpp"
#include "engine/owner.hpp"
#include "engine/owner_server.hpp"
#include "engine/platform.hpp"
#include "identity/invitation.hpp"
#include "identity/pinpair.hpp"
#include "identity/tls.hpp"
#include "receiver/receiver.hpp"
#include "storage/history.hpp"

namespace quornale::engine {

namespace {

Status makeConfigDir(const std::string& dir) {
  return makePrivateDirs(dir);
}

}  // namespace

Engine::~Engine() {
  (void)Close();
}

Status Engine::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  // No new clients; the connected ones still hear how their sends end.
  if (server_) server_->StopAccepting();
  // Sends first: they write the history and may still need the identity. The bound covers the
  // cancel notice (400 ms) and the sender's grace (900 ms) with room to spare.
  if (sends_) cancelAndWaitSends(std::chrono::seconds(5));
  if (server_) {
    if (!hub_->OnPumpThread()) SyncEvents();
    server_->Close(std::chrono::seconds(1));
  }
  lanWatch_.reset();
  if (pinResponder_) (void)pinResponder_->Close();
  std::shared_ptr<discovery::Service> disco;
  {
    std::lock_guard start(discoStartMu_);
    disco = discovery();
  }
  if (disco) net::closeDiscovery(*disco);
  if (receiver_) receiver_->Close();
  waitForProbes();
  // Every part that ran on the runtime has ended; its threads end here rather than whenever the
  // last connection object lets go of the runtime, so no thread of this engine outlives Close (a
  // program that returns from main right after would otherwise exit under a running thread).
  if (runtime_ && !runtime_->OnRuntimeThread()) runtime_->Stop();
  if (history_) history_->SetChangeListener({});
  // What the parts reported while closing still reaches the front end, then nothing more.
  if (hub_) hub_->Close(std::chrono::seconds(2));
  // Last: the receiver has recorded its unfinished receives by now, and nothing of this engine
  // writes the folder any more.
  if (folderLock_) folderLock_->Release();
  return Ok();
}

std::shared_ptr<discovery::Service> Engine::discovery() const {
  std::lock_guard lk(discoMu_);
  return mdnsSvc_;
}

bool Engine::DiscoveryRunning() const {
  return discovery() != nullptr;
}

std::optional<std::chrono::milliseconds> Engine::DiscoveryAge() const {
  std::lock_guard lk(discoMu_);
  if (!mdnsSvc_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               discoStartedAt_);
}

Result<std::chrono::milliseconds> Engine::StartDiscovery() {
  if (options_.offline) return Fail("discovery does not run in an offline engine");
  std::lock_guard start(discoStartMu_);
  if (auto age = DiscoveryAge()) return *age;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("engine closed");
  }
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = settings_.DeviceName;
  }
  std::weak_ptr<Engine> weak = weak_from_this();
  auto svc = net::startDiscovery(
      buildAdvertisementFields(name),
      [weak](const std::vector<DiscoveredService>& list) {
        EngineThreadMark mark;
        if (auto self = weak.lock()) self->onMDNSPeers(list);
      },
      [weak](const std::string& announced) {
        EngineThreadMark mark;
        if (auto self = weak.lock()) self->hub_->Emit(DiscoveryNameChanged{announced}, "discovery-name");
      });
  if (!svc) return Fail(svc.error());
  std::lock_guard lk(discoMu_);
  mdnsSvc_ = std::move(*svc);
  discoStartedAt_ = std::chrono::steady_clock::now();
  return std::chrono::milliseconds(0);
}

std::string Engine::OwnerSocketPath() const {
  return server_ ? server_->SocketPath() : std::string();
}

void Engine::StopServing() {
  if (server_) server_->StopAccepting();
}

size_t Engine::ClientCount() const {
  return server_ ? server_->ConnectionCount() : 0;
}

void Engine::SetMessageHandler(MessageHandler handler) {
  std::lock_guard lk(mu_);
  messageHandler_ = std::move(handler);
}

Result<Json> Engine::deliverMessage(const std::string& topic, const Json& body) {
  MessageHandler handler;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("this Quornale is closing");
    handler = messageHandler_;
  }
  if (!handler) return Fail("this Quornale takes no messages");
  if (!options_.dispatch) return handler(topic, body);
  // On the front end's thread like every event; the wait ends early when the engine closes, so a
  // front end that closes from that very thread never waits for itself.
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  auto future = answer->get_future();
  options_.dispatch([answer, handler, topic, body] { answer->set_value(handler(topic, body)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail("this Quornale is closing");
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fail("the owner's front end does not answer");
  }
  return future.get();
}

Subscription Engine::Subscribe(EventHandler handler) {
  return hub_->Subscribe(std::move(handler));
}

void Engine::DetachCallbacks() {
  callbacks_.Detach();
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

void Engine::CheckLANStatus() {
  if (options_.offline) return;
  const LANStatusInfo now = LANStatus();
  std::string name;
  {
    std::lock_guard lk(mu_);
    if (closed_ || now == lastLAN_) return;
    lastLAN_ = now;
    name = settings_.DeviceName;
  }
  // The advertisement carries the address; the code responder listens on every address already.
  updateAdvertisement(name);
  hub_->Emit(LANStatusChanged{now}, "lan");
}

int Engine::PinPort() const {
  return pinResponder_ ? pinResponder_->Port() : 0;
}

Result<ConnectionBundle> Engine::IssueConnectionBundle() {
  LANStatusInfo lan = LANStatus();
  if (!lan.connected) return Fail("connect to Wi-Fi or Ethernet LAN to generate a connection code");
  auto token = receiver_->IssueInvitation();
  if (!token) return Fail(token.error());
  auto invitation =
      identity::FormatInvitation(lan.address, lan.port, identity_->CertSHA256Hex, *token, options_.clock);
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

std::string Engine::NearbyInstanceName(const NearbyPeer& peer) const {
  std::lock_guard lk(mu_);
  for (const auto& s : lastRawMDNS_) {
    auto fp = s.txt.find("certificate_sha256");
    if (s.addr == peer.Host && s.port == peer.Port && fp != s.txt.end() &&
        AsciiLower(fp->second) == peer.CertSHA256) {
      return s.instanceName;
    }
  }
  return {};
}

std::string Engine::AnnouncedInstanceName() const {
  auto svc = discovery();
  return svc ? net::announcedInstanceName(*svc) : std::string();
}

void Engine::RefreshDiscovery() {
  auto svc = discovery();
  if (!svc) return;
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = settings_.DeviceName;
  }
  updateAdvertisement(name);
  net::refreshDiscovery(*svc);
}

Result<identity::ParsedInvitation> Engine::ResolveConnectionInput(const std::string& input,
                                                                  const ContextPtr& ctx) {
  identity::PinQueryOptions q = options_.pinQuery;
  if (!q.preferredLANIPv4) {
    if (options_.preferredLANIPv4)
      q.preferredLANIPv4 = options_.preferredLANIPv4;
    else
      q.preferredLANIPv4 = [] { return net::preferredLANIPv4(); };
  }
  return identity::ResolveConnectionCode(ctx, input, options_.pinPort, q);
}

net::AdvertisementFields Engine::buildAdvertisementFields(const std::string& deviceName) const {
  net::AdvertisementFields a;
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
  auto svc = discovery();
  if (!svc) return;
  net::updateAdvertisement(*svc, buildAdvertisementFields(deviceName));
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

Status Engine::commitSettings(const std::function<Status(engine::Settings&)>& change) {
  std::lock_guard writing(settingsWriteMu_);
  engine::Settings copy;
  {
    std::lock_guard lk(mu_);
    if (auto st = change(settings_); !st) return st;
    copy = settings_;
  }
  // The new value holds in memory even when the file cannot be written; the caller hears of it.
  auto st = saveSettingsFile(settingsPath_, copy);
  hub_->Emit(SettingsChanged{copy}, "settings");
  return st;
}

Status Engine::TrustPeer(const std::string& fingerprint, const std::string& name,
                         const std::string& platform) {
  const int64_t now = NowMillis(options_.clock);
  return commitSettings(
      [&](engine::Settings& s) { return trustPeerIn(s, fingerprint, name, platform, now); });
}

Status Engine::UntrustPeer(const std::string& fingerprint) {
  return commitSettings([&](engine::Settings& s) {
    untrustPeerIn(s, fingerprint);
    return Ok();
  });
}

Status Engine::SetDeviceName(const std::string& name) {
  auto cleaned = deviceNameForSetter(name);
  if (!cleaned) return Fail(cleaned.error());
  auto st = commitSettings([&](engine::Settings& s) {
    s.DeviceName = *cleaned;
    return Ok();
  });
  if (!st) return st;
  updateAdvertisement(*cleaned);
  return Ok();
}

Status Engine::SetReceiveDir(const std::string& path) {
  // Checked before anything is stored, also offline: a folder where no file can be created is
  // refused now rather than at the first receive.
  auto dir = receiveDirForSetter(path);
  if (!dir) return Fail(dir.error());
  if (receiver_) {
    if (auto st = receiver_->SetReceiveDir(*dir); !st) return st;
  }
  return commitSettings([&](engine::Settings& s) {
    s.ReceiveDir = *dir;
    return Ok();
  });
}

Status Engine::SetTrustedAutoSave(bool on) {
  if (receiver_) receiver_->SetTrustedAutoSave(on);
  return commitSettings([&](engine::Settings& s) {
    s.TrustedAutoSave = on;
    return Ok();
  });
}

Status Engine::SetCloseToTray(bool on) {
  return commitSettings([&](engine::Settings& s) {
    s.CloseToTray = on;
    return Ok();
  });
}

Status Engine::SetThemeMode(const std::string& mode) {
  if (!isValidThemeMode(mode)) return Fail("invalid theme mode");
  return commitSettings([&](engine::Settings& s) {
    s.ThemeMode = mode;
    return Ok();
  });
}

// ---------------------------------------------------------------------------------------------
// Receiving: views and actions forward to the receiver; offline there is none.

namespace {
Status noReceiver() {
  return Fail("the receiver is not running");
}
}  // namespace

std::vector<PendingOffer> Engine::PendingOffers() const {
  return receiver_ ? receiver_->PendingOffers() : std::vector<PendingOffer>{};
}

std::vector<ReceiveSessionView> Engine::ActiveReceiveSessions() const {
  return receiver_ ? receiver_->ActiveReceiveSessions() : std::vector<ReceiveSessionView>{};
}

std::optional<ReceiveSessionView> Engine::CompletedReceiveSummary() const {
  return receiver_ ? receiver_->CompletedReceiveSummary() : std::nullopt;
}

std::vector<ReceivedText> Engine::ReceivedTexts() const {
  return receiver_ ? receiver_->ReceivedTexts() : std::vector<ReceivedText>{};
}

std::string Engine::ReceiveDir() const {
  if (receiver_) return receiver_->ReceiveDir();
  std::lock_guard lk(mu_);
  return settings_.ReceiveDir;
}

Status Engine::Approve(const std::string& sessionId, const std::string& manifestSha256,
                       ConflictDecision decision) {
  if (!receiver_) return noReceiver();
  return receiver_->Approve(sessionId, manifestSha256, decision);
}

void Engine::Reject(const std::string& sessionId) {
  if (receiver_) receiver_->Reject(sessionId);
}

void Engine::CancelTransfer(const std::string& id) {
  if (receiver_) receiver_->CancelTransfer(id);
}

void Engine::DismissText(const std::string& textId) {
  if (receiver_) receiver_->DismissText(textId);
}

void Engine::DismissReceiveSummary() {
  if (receiver_) receiver_->DismissReceiveSummary();
}

Status Engine::UseReceiveDirForThisRun(const std::string& path) {
  if (!receiver_) return noReceiver();
  return receiver_->SetReceiveDir(path);
}

uint64_t Engine::HistoryRevision() const {
  return history_->Revision();
}

// Runs on the event thread whenever the receiver reports a change: turns the receiver's views
// into typed events by comparing them with what was reported before.
void Engine::syncReceiver() {
  // The receiver reports changes while it starts, before StartEngine has stored it.
  if (!started_.load(std::memory_order_acquire) || !receiver_) return;
  auto& m = mirror_;
  // Offers.
  std::set<std::string> seen;
  for (auto& offer : receiver_->PendingOffers()) {
    const std::string key = offer.SessionID + "/" + offer.ManifestSHA256;
    seen.insert(key);
    if (m.offers.insert(key).second) {
      m.offerSession[key] = offer.SessionID;
      hub_->Emit(OfferArrived{std::move(offer)});
    }
  }
  for (auto it = m.offers.begin(); it != m.offers.end();) {
    if (seen.contains(*it)) {
      ++it;
      continue;
    }
    hub_->Emit(OfferGone{m.offerSession[*it]});
    m.offerSession.erase(*it);
    it = m.offers.erase(it);
  }
  // Running receives: a new session or a state change at once, progress at most every
  // progressInterval; a change held back is reported by a timer.
  const auto now = std::chrono::steady_clock::now();
  std::set<std::string> running;
  std::optional<std::chrono::steady_clock::time_point> retryAt;
  for (auto& v : receiver_->ActiveReceiveSessions()) {
    if (m.finished.contains(v.SessionID)) continue;
    running.insert(v.SessionID);
    auto [it, fresh] = m.sessions.try_emplace(v.SessionID);
    auto& last = it->second;
    const bool changed = fresh || v.ConfirmedBytes != last.confirmed || v.State != last.state;
    if (!changed) continue;
    const auto due = last.emittedAt + options_.progressInterval;
    if (fresh || v.State != last.state || now >= due) {
      last.emittedAt = now;
      last.confirmed = v.ConfirmedBytes;
      last.state = v.State;
      hub_->Emit(ReceiveProgress{std::move(v)}, "receive:" + v.SessionID);
    } else if (!retryAt || due < *retryAt) {
      retryAt = due;
    }
  }
  std::erase_if(m.sessions, [&](const auto& kv) { return !running.contains(kv.first); });
  if (retryAt && !m.timerArmed) {
    m.timerArmed = true;
    std::weak_ptr<Engine> weak = weak_from_this();
    hub_->PostAt(*retryAt, [weak] {
      if (auto self = weak.lock()) {
        self->mirror_.timerArmed = false;
        self->syncReceiver();
      }
    });
  }
  // Texts and the completed summary.
  std::string views;
  for (const auto& t : receiver_->ReceivedTexts()) views += t.ID + ";";
  if (auto sum = receiver_->CompletedReceiveSummary()) {
    views += "|" + sum->SessionID + "@" + std::to_string(sum->CompletedAt ? ToMillis(*sum->CompletedAt) : 0);
  }
  if (views != m.views) {
    m.views = std::move(views);
    hub_->Emit(ReceiverViewsChanged{}, "views");
  }
}

void Engine::onHistoryChanged(const HistoryRecord* rec, uint64_t revision) {
  hub_->Emit(HistoryChanged{revision}, "history");
  if (!rec || rec->Outbound || rec->State.Active()) return;
  // An inbound record reached its outcome. Reported once per record, after the offer and
  // progress events that the same change brings (the sync runs first).
  std::weak_ptr<Engine> weak = weak_from_this();
  hub_->Post([weak, record = *rec] {
    auto self = weak.lock();
    if (!self) return;
    self->syncReceiver();
    if (!self->started_.load(std::memory_order_acquire)) return;
    if (!self->mirror_.reported.insert(record.ID).second) return;
    self->mirror_.finished.insert(record.SessionID);
    self->mirror_.sessions.erase(record.SessionID);
    ReceiveFinished ev;
    ev.record = record;
    if (self->receiver_) {
      const auto texts = self->receiver_->ReceivedTexts();
      for (const auto& item : record.Items) {
        if (item.Kind != kKindText) continue;
        for (const auto& t : texts) {
          if (t.ID == item.TransferID) ev.texts.push_back(t.Text);
        }
      }
    }
    self->hub_->Emit(std::move(ev));
  });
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
  const MonoTime now = options_.clock.Mono();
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
    peersCv_.notify_all();
  }
  for (const auto& ep : start) {
    {
      std::lock_guard lk(probeMu_);
      ++probesRunning_;
    }
    // The probe holds the engine; its last reference may go with it, on a runtime thread (marked).
    auto finish = [self = shared_from_this(), ep](bool alive) {
      self->onProbeResult(ep, alive);
      std::lock_guard lk(self->probeMu_);
      --self->probesRunning_;
      self->probeCv_.notify_all();
    };
    if (!runtime_) {  // an offline engine has no runtime: probe here
      finish(options_.probe ? options_.probe(ep, options_.probeTimeout)
                            : net::tcpProbe(ep, options_.probeTimeout));
    } else if (options_.probe) {
      net::runOn(*runtime_, [probe = options_.probe, ep, timeout = options_.probeTimeout, finish] {
        finish(probe(ep, timeout));
      });
    } else {
      net::probeTcp(*runtime_, ep, options_.probeTimeout, std::move(finish));
    }
  }
  hub_->Emit(PeersChanged{NearbyPeers()}, "peers");
}

Result<NearbyPeer> Engine::findNearby(const std::string& want, std::chrono::milliseconds wait,
                                      const ContextPtr& ctx) {
  const std::string lw = AsciiLower(TrimSpace(want));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto nextRefresh = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<NearbyPeer> exact, byName;
    for (const auto& p : NearbyPeers()) {
      if (p.ID == want || p.CertSHA256 == lw || (lw.size() >= 8 && p.CertSHA256.starts_with(lw))) {
        exact.push_back(p);
      } else if (AsciiLower(p.Name) == lw) {
        byName.push_back(p);
      }
    }
    if (exact.size() == 1) return exact.front();
    if (exact.empty() && byName.size() == 1) return byName.front();
    if (exact.size() > 1 || byName.size() > 1) {
      return Fail("several nearby devices match \"" + want +
                  "\"; use its id or fingerprint (see quornale-cli peers)");
    }
    if (ctx && ctx->Done()) return Fail(ctx->Err().value_or(Error::Cancelled()));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail("no nearby device matches \"" + want + "\"");
    // Ask again now and then: a fresh browse query brings answers at once.
    if (now >= nextRefresh) {
      RefreshDiscovery();
      nextRefresh = now + std::chrono::milliseconds(500);
    }
    // Woken by every change of the list; the short bound keeps a cancel prompt.
    std::unique_lock lk(mu_);
    peersCv_.wait_for(
        lk, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), deadline - now));
  }
}

void Engine::onProbeResult(const std::string& endpointKey, bool alive) {
  std::vector<DiscoveredService> rerun;
  {
    std::lock_guard lk(mu_);
    probingEP_.erase(endpointKey);
    if (alive) {
      deadEndpoints_.erase(endpointKey);
      return;
    }
    deadEndpoints_[endpointKey] = options_.clock.Mono() + options_.deadFor;
    if (closed_) return;
    rerun = lastRawMDNS_;
  }
  if (!rerun.empty()) onMDNSPeers(rerun);
}

void Engine::SyncEvents() const {
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  hub_->Post([done, flag] {
    std::lock_guard lk(done->first);
    *flag = true;
    done->second.notify_all();
  });
  std::unique_lock lk(done->first);
  done->second.wait_for(lk, std::chrono::seconds(10), [&] { return *flag; });
}

void Engine::waitForProbes() const {
  std::unique_lock lk(probeMu_);
  probeCv_.wait(lk, [&] { return probesRunning_ == 0; });
}

// ---------------------------------------------------------------------------------------------
// Start.

Result<TrashOutcome> TrashOrDeleteRecord(HistoryStore& history, const std::string& id) {
  bool moved = false;
  auto st = history.DeleteOrTrash(id, moved);
  if (!st && !moved) return Fail(st.error());
  TrashOutcome out;
  out.trashed = moved;
  if (!st) out.warning = "the history could not be saved: " + st.error().Text();
  return out;
}

Result<std::shared_ptr<Engine>> StartEngine(const std::string& configDir, ChangeCallback onChange,
                                            IncomingCallback onIncoming) {
  EngineOptions o;
  o.configDir = configDir;
  return StartEngine(std::move(o), std::move(onChange), std::move(onIncoming));
}

namespace {

// The engine is never destroyed on one of its own threads (an event, discovery, probe or send
// thread): its destructor joins them. A last reference dropped there is handed over.
void deleteEngine(Engine* e) {
  if (EngineThreadMark::Active()) {
    std::thread([e] { delete e; }).detach();
  } else {
    delete e;
  }
}

}  // namespace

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
  // The folder's owner: this engine, unless another process is.
  std::shared_ptr<FolderLock> lock = options.folderLock;
  options.folderLock.reset();
  if (!lock) {
    auto attempt = TryLockFolder(dir);
    if (!attempt) return Fail(attempt.error());
    if (!attempt->lock) {
      return Fail(fmt::format("the configuration folder {} is already in use by {}", dir,
                              DescribeOwner(*attempt->holder)));
    }
    lock = std::move(attempt->lock);
  }
  // The socket is bound before anything is loaded, so a program that reads the lock file can
  // connect (and waits in the queue until the engine is ready to answer). Without a socket the
  // engine still runs: the others then wait for the folder instead of being served.
  OwnerInfo self;
  self.pid = static_cast<int>(::getpid());
  self.program = options.ownerProgram;
  self.transient = options.transientOwner || options.offline;
  std::unique_ptr<OwnerServer> server;
  if (!options.offline && options.serveClients) {
    if (auto s = OwnerServer::Listen(dir, options.socketDir)) {
      server = std::move(*s);
      self.socketPath = server->SocketPath();
    }
  }
  // Without the description other programs cannot reach this owner and report the folder as
  // busy; the owner itself works on.
  if (auto st = lock->Describe(self); !st) log::Warn("engine", "folder owner not described: {}", st.error());
  // 3-4. Settings.
  const std::string settingsPath = (std::filesystem::path(dir) / kSettingsFileName).string();
  engine::Settings settings = loadOrInitSettings(settingsPath, useDefault, options.settingsEnv);
  // 5. Identity.
  auto id = identity::LoadOrCreateTLSIdentity(dir);
  if (!id) return Fail(id.error());
  // 6. History.
  auto history = storage::OpenHistoryStore(dir);
  // 7. The engine record and its event path. The two callbacks are a subscriber like any other.
  std::shared_ptr<Engine> e(new Engine(), deleteEngine);
  e->options_ = std::move(options);
  e->configDir_ = dir;
  e->settingsPath_ = settingsPath;
  e->identity_ = std::make_shared<const identity::TLSIdentity>(std::move(*id));
  e->ownFingerprint_ = e->identity_->CertSHA256Hex;
  e->osName_ = e->options_.settingsEnv.osName ? e->options_.settingsEnv.osName() : platformOSName();
  e->history_ = history;
  e->settings_ = settings;
  e->folderLock_ = lock;
  e->sends_ = std::make_shared<SendRegistry>();
  e->hub_ = std::make_shared<EventHub>(e->options_.dispatch);
  e->hub_->Start();
  if (onChange || onIncoming) {
    e->callbacks_ = e->hub_->Subscribe(
        [onChange = std::move(onChange), onIncoming = std::move(onIncoming)](const Event& ev) {
          if (const auto* offer = std::get_if<OfferArrived>(&ev); offer && onIncoming) {
            onIncoming(offer->offer);
          }
          if (onChange) onChange();
        });
  }
  std::weak_ptr<Engine> weak = e;
  history->SetChangeListener([weak](const HistoryRecord* rec, uint64_t revision) {
    // Runs under the store's lock: only queue. The engine may be mid-start or gone.
    EngineThreadMark mark;
    if (auto self = weak.lock()) self->onHistoryChanged(rec, revision);
  });
  if (e->options_.offline) {
    e->started_.store(true, std::memory_order_release);
    return e;
  }
  // The threads of the engine's network work: the receiver's connections, the sends and the
  // liveness probes.
  e->runtime_ = IoRuntime::Start(kRuntimeThreads, [](const std::function<void()>& run) {
    EngineThreadMark mark;
    run();
  });
  // 8. Receiver. Its change callback must not keep the engine alive (the engine owns it).
  receiver::ReceiverOptions ro;
  ro.runtime = e->runtime_;
  auto rcv = receiver::NewReceiver(
      e->options_.listenAddress, *e->identity_, settings.ReceiveDir, history,
      [weak] {
        EngineThreadMark mark;
        if (auto self = weak.lock()) self->onReceiverChanged();
      },
      {}, ro);
  if (!rcv) {
    (void)e->Close();
    return Fail(rcv.error());
  }
  // 9. Auto-save and the trust test, then store it.
  (*rcv)->SetTrustedAutoSave(settings.TrustedAutoSave);
  (*rcv)->SetTrustedPeerChecker([weak](std::string_view fp) {
    EngineThreadMark mark;
    auto self = weak.lock();
    return self && self->IsPeerTrusted(std::string(fp));
  });
  e->receiver_ = std::shared_ptr<receiver::Receiver>(std::move(*rcv));
  // 10-11. Discovery; failing here only costs the nearby list.
  if (e->options_.enableDiscovery) {
    if (auto age = e->StartDiscovery(); !age) log::Info("engine", "discovery not started: {}", age.error());
  }
  // 12. The six-digit code responder.
  if (e->options_.enablePinResponder) {
    identity::PinPairResponderOptions po;
    po.clock = e->options_.clock;
    po.bindAddress = e->options_.pinBindAddress;
    e->pinResponder_ = identity::StartPinPairResponder(e->options_.pinPort, po);
  }
  // The LAN status and its watch. Tests that stub the address re-check by hand.
  e->lastLAN_ = e->LANStatus();
  if (!e->options_.preferredLANIPv4) {
    auto watch = StartLANWatch([weak] {
      if (auto self = weak.lock()) self->CheckLANStatus();
    });
    if (watch) e->lanWatch_ = std::move(*watch);
  }
  // Changes reported while the parts started were ignored; one sync starts the mirror from the
  // receiver's state.
  e->started_.store(true, std::memory_order_release);
  e->onReceiverChanged();
  // Ready: the folder's other programs are answered from now on.
  if (server) {
    e->server_ = std::move(server);
    e->server_->Start(e, self);
  }
  return e;
}

void Engine::onReceiverChanged() {
  std::weak_ptr<Engine> weak = weak_from_this();
  hub_->Post(
      [weak] {
        if (auto self = weak.lock()) self->syncReceiver();
      },
      "sync");
}

}  // namespace quornale::engine
