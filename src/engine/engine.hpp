#pragma once
// The one object through which front ends reach the transfer core: settings and trust list,
// nearby devices, and the start and stop of the receiver, discovery and the code responder.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "engine/nearby.hpp"
#include "engine/settings.hpp"
#include "identity/invitation.hpp"
#include "identity/pinpair.hpp"

namespace quornale::receiver {
class Receiver;
struct PendingOffer;
}  // namespace quornale::receiver
namespace quornale::discovery {
class Service;
struct PeerService;
}  // namespace quornale::discovery
namespace quornale::identity {
struct TLSIdentity;
class PinPairResponder;
}  // namespace quornale::identity
namespace quornale::storage {
class HistoryStore;
}

namespace quornale::engine {

inline constexpr uint16_t kPinPort = 53319;

using ChangeCallback = std::function<void()>;
using IncomingCallback = std::function<void(const receiver::PendingOffer&)>;

// How StartEngine runs. The defaults are the product's behaviour; tests pick a configuration
// folder, turn the network-facing parts off and shorten the limits.
struct EngineOptions {
  std::string configDir;                 // empty: the per-user configuration folder
  std::string listenAddress = "0.0.0.0:0";
  bool enableDiscovery = true;
  bool enablePinResponder = true;
  uint16_t pinPort = kPinPort;
  // Where the code responder binds, and how typed codes are looked up; tests keep both on
  // loopback.
  std::string pinBindAddress = "0.0.0.0";
  identity::PinQueryOptions pinQuery;
  Clock clock = SystemClock();
  std::chrono::milliseconds probeTimeout{350};
  std::chrono::milliseconds deadFor{90'000};
  std::chrono::milliseconds bundleLifetime{120'000};
  // Replaces the system facts loadOrInitSettings reads (tests).
  SettingsEnvironment settingsEnv;
  // Replaces the preferred LAN address lookup (tests); nullopt means none.
  std::function<std::optional<std::string>()> preferredLANIPv4;
  // Replaces the TCP liveness probe of an endpoint "host:port" (tests map it to loopback).
  std::function<bool(const std::string& endpointKey, std::chrono::milliseconds timeout)> probe;
};

struct LANStatusInfo {
  std::string address;  // dotted decimal, empty when there is none
  int port = 0;
  bool connected = false;
};

struct ConnectionBundle {
  std::string pin;
  std::string pinDisplay;  // "123 456"
  std::string invitation;
  TimePoint expiresAt{};
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Closes the code responder, discovery and the receiver, in that order. Idempotent.
  Status Close();

  LANStatusInfo LANStatus() const;
  Result<ConnectionBundle> IssueConnectionBundle();
  void RefreshDiscovery();
  Result<identity::ParsedInvitation> ResolveConnectionInput(const std::string& input);

  receiver::Receiver* Receiver() const { return receiver_.get(); }
  storage::HistoryStore* History() const { return history_.get(); }
  const identity::TLSIdentity& Identity() const { return *identity_; }
  std::shared_ptr<const identity::TLSIdentity> IdentityPtr() const { return identity_; }
  const std::string& ConfigDir() const { return configDir_; }
  const std::string& SettingsPath() const { return settingsPath_; }
  bool DiscoveryRunning() const { return mdnsSvc_ != nullptr; }
  // The UDP port of the code responder (0 without a socket or without responder).
  int PinPort() const;

  // Settings and trust list.
  engine::Settings Settings() const;
  std::vector<TrustedPeer> TrustedPeers() const;
  bool IsPeerTrusted(const std::string& fingerprint) const;
  Status TrustPeer(const std::string& fingerprint, const std::string& name,
                   const std::string& platform);
  Status UntrustPeer(const std::string& fingerprint);
  Status SetDeviceName(const std::string& name);
  Status SetReceiveDir(const std::string& path);
  Status SetTrustedAutoSave(bool on);
  Status SetCloseToTray(bool on);
  Status SetThemeMode(const std::string& mode);

  // Nearby devices, trusted first.
  std::vector<NearbyPeer> NearbyPeers() const;
  // The discovery callback: merges a complete list of discovered services.
  void onMDNSPeers(const std::vector<discovery::PeerService>& list);
  void onMDNSPeers(const std::vector<DiscoveredService>& list);

  // Calls the change callback when one is set.
  void notify() const;

  // The advertisement's pieces for a device name (see buildAdvertisement).
  struct AdvertisementFields {
    std::string instanceName;
    std::string serviceType;
    std::string hostLabel;
    int port = 0;
    std::string ipv4;  // empty: none
    std::map<std::string, std::string> txt;
  };
  AdvertisementFields buildAdvertisementFields(const std::string& deviceName) const;

  // Waits until no liveness probe is running (tests).
  void waitForProbes() const;

 private:
  friend Result<std::shared_ptr<Engine>> StartEngine(EngineOptions, ChangeCallback,
                                                     IncomingCallback);
  friend struct EngineTestAccess;
  Engine() = default;

  std::optional<std::string> preferredLANAddress() const;
  void probeEndpointLiveness(const std::string& endpointKey);
  void updateAdvertisement(const std::string& deviceName);

  EngineOptions options_;
  std::string configDir_;
  std::string settingsPath_;
  std::shared_ptr<const identity::TLSIdentity> identity_;
  std::shared_ptr<receiver::Receiver> receiver_;
  std::shared_ptr<storage::HistoryStore> history_;
  std::shared_ptr<discovery::Service> mdnsSvc_;
  std::shared_ptr<identity::PinPairResponder> pinResponder_;
  std::string ownFingerprint_;
  std::string osName_;

  mutable std::mutex mu_;
  engine::Settings settings_;
  std::vector<NearbyPeer> peers_;
  std::vector<DiscoveredService> lastRawMDNS_;
  std::map<std::string, TimePoint> deadEndpoints_;
  std::set<std::string> probingEP_;
  ChangeCallback onChange_;
  bool closed_ = false;

  // Probe threads are detached; Close waits for them so none outlives the engine's parts.
  mutable std::mutex probeMu_;
  mutable std::condition_variable probeCv_;
  int probesRunning_ = 0;
};

// Starts every component in order. Fatal failures: the configuration folder, the identity and
// the receiver. Discovery failing is tolerated (no nearby list); the responder always starts.
Result<std::shared_ptr<Engine>> StartEngine(EngineOptions options, ChangeCallback onChange = {},
                                            IncomingCallback onIncoming = {});
// The same with the default options and the given configuration folder (empty: default).
Result<std::shared_ptr<Engine>> StartEngine(const std::string& configDir,
                                            ChangeCallback onChange = {},
                                            IncomingCallback onIncoming = {});

}  // namespace quornale::engine
