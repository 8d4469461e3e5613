#pragma once
// Turning discovered services into the list of devices the user can send to.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"

namespace quornale::engine {

inline constexpr const char* kServiceType = "_quornale._tcp.local.";
inline constexpr const char* kGatewayVersion = "0.1.148";

struct NearbyPeer {
  std::string ID;
  std::string Name;
  std::string Host;
  int Port = 0;
  std::string Platform;
  std::string CertSHA256;
  bool SupportsBatch = false;
  bool SupportsFolders = false;

  bool operator==(const NearbyPeer&) const = default;
};

// One discovered service as the merge sees it (the discovery layer's PeerService, flattened).
struct DiscoveredService {
  std::string instanceName;
  std::string addr;  // dotted IPv4, empty when unknown
  int port = 0;
  std::map<std::string, std::string> txt;
  TimePoint expiresAt{};
};

struct mdnsCandidate {
  NearbyPeer peer;
  int collisionGen = 1;
  TimePoint expiresAt{};
  std::string endpointKey;
};

// ("Studio (2)") -> ("Studio", 2); names without a valid suffix come back trimmed with 1.
std::pair<std::string, int> stripBonjourCollisionSuffix(std::string_view name);

// "Android", "iOS", "iPadOS", "macOS", "Linux" or "Windows" for a TXT role and os.
std::string platformLabel(std::string_view role, std::string_view os);

// True for 10/8, 172.16/12 and 192.168/16 dotted IPv4 addresses.
bool isPrivateIPv4Text(std::string_view addr);

// The acceptance rules and the candidate built from one service; false when it is dropped.
bool acceptService(const DiscoveredService& svc, std::string_view ownFingerprint,
                   std::string_view ownDeviceID, mdnsCandidate& out);

struct MergeResult {
  std::vector<NearbyPeer> peers;     // sorted by name (case-insensitive), then ID
  std::vector<std::string> toProbe;  // endpoint keys worth a liveness probe
};

// Groups by certificate, then by device identifier, choosing one candidate per group.
MergeResult mergeCandidates(std::vector<mdnsCandidate> candidates,
                            const std::set<std::string>& deadEndpoints);

// Trusted peers first, merge order kept within each part.
std::vector<NearbyPeer> orderTrustedFirst(std::vector<NearbyPeer> peers,
                                          const std::set<std::string>& trustedFingerprints);

// The twelve TXT attributes this device publishes; "os" names the running system ("darwin",
// "linux") so that peers show the right platform.
std::map<std::string, std::string> buildTXT(const std::string& deviceID, const std::string& cleanedName,
                                            const std::string& fingerprint, const std::string& osName);

}  // namespace quornale::engine
