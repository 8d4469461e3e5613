#pragma once
// The engine's calls into discovery, the LAN interface list and plain TCP, kept in one unit so
// that engine.cpp stays free of socket and discovery details.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/io_runtime.hpp"
#include "engine/nearby.hpp"

namespace quornale::discovery {
class Service;
struct PeerService;
}  // namespace quornale::discovery

namespace quornale::engine::net {

// The pieces of this device's advertisement (see Engine::buildAdvertisementFields).
struct AdvertisementFields {
  std::string instanceName;
  std::string serviceType;
  std::string hostLabel;
  int port = 0;
  std::string ipv4;  // empty: none
  std::map<std::string, std::string> txt;
};

// A discovered service flattened for the merge.
DiscoveredService fromPeerService(const discovery::PeerService& p);

// The preferred LAN IPv4 address in dotted form, or nullopt.
std::optional<std::string> preferredLANIPv4();

using PeersCallback = std::function<void(const std::vector<DiscoveredService>&)>;
using NameCallback = std::function<void(const std::string& instanceName)>;
Result<std::shared_ptr<discovery::Service>> startDiscovery(const AdvertisementFields& adv,
                                                           PeersCallback onPeers, NameCallback onName);
std::string announcedInstanceName(discovery::Service& svc);
void updateAdvertisement(discovery::Service& svc, const AdvertisementFields& adv);
void refreshDiscovery(discovery::Service& svc);
void closeDiscovery(discovery::Service& svc);

// Opens a TCP connection to "a.b.c.d:port" within the timeout and closes it at once; `done` gets
// whether it opened, on one of the runtime's threads.
void probeTcp(IoRuntime& runtime, const std::string& endpointKey, std::chrono::milliseconds timeout,
              std::function<void(bool alive)> done);
// The same, waiting for the answer on the calling thread.
bool tcpProbe(const std::string& endpointKey, std::chrono::milliseconds timeout);
// Runs fn on one of the runtime's threads.
void runOn(IoRuntime& runtime, std::function<void()> fn);

}  // namespace quornale::engine::net
