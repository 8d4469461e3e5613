/*
 * Filters and merges discovered services into the device list. acceptService checks one service's
 * TXT attributes and address and builds a candidate; mergeCandidates groups the candidates by
 * certificate, then the survivors by device ID, keeping one per group and collecting the endpoints
 * of groups that disagree. The dead endpoints passed in steer that choice, so probe results can
 * feed a later merge. orderTrustedFirst reorders the finished peers, and buildTXT produces
 * attributes of the kind acceptService checks. Nothing is remembered between calls.
 */
#include "engine/nearby.hpp"

#include <algorithm>
#include <charconv>

#include "common/encoding.hpp"

namespace quornale::engine {

std::pair<std::string, int> stripBonjourCollisionSuffix(std::string_view name) {
  std::string t(TrimSpace(name));
  if (!t.empty() && t.back() == ')') {
    size_t open = t.rfind('(');
    // A space must stand before the bracket, so "Studio(2)" keeps its whole name.
    if (open != std::string::npos && open > 0 && t[open - 1] == ' ') {
      std::string_view before = TrimSpace(std::string_view(t).substr(0, open));
      // For "Studio (2)" the bracket is at 7 and the size is 10, so this takes one character from
      // position 8: "2".
      std::string_view digits = std::string_view(t).substr(open + 1, t.size() - open - 2);
      bool allDigits = !digits.empty() &&
                       std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
      int n = 0;
      if (!before.empty() && allDigits) {
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // A number too large for int fails here, and so do 0 and 1: "Studio (1)" comes back whole
        // with 1.
        if (ec == std::errc() && ptr == digits.data() + digits.size() && n > 1) {
          return {std::string(before), n};
        }
      }
    }
  }
  return {t, 1};
}

std::string platformLabel(std::string_view role, std::string_view os) {
  if (role == "android") return "Android";
  if (role == "ios") return "iOS";
  // Any os value not matched below, such as "darwin" or an empty one, ends up as "macOS".
  std::string o = AsciiLower(os);
  if (o == "ios") return "iOS";
  if (o == "linux") return "Linux";
  if (o == "ipados") return "iPadOS";
  if (o == "windows") return "Windows";
  return "macOS";
}

namespace {

bool parseIPv4(std::string_view s, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    // The last part takes all that remains, so "1.2.3.4.5" leaves "4.5" for it and the dot fails
    // the digit check.
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    // A leading zero is refused because some parsers read it as octal: "010" fails, "0" passes.
    if (v > 255 || (part.size() > 1 && part[0] == '0')) return false;
    out[i] = static_cast<uint8_t>(v);
    s = i < 3 ? s.substr(dot + 1) : std::string_view{};
  }
  return true;
}

std::string txtValue(const std::map<std::string, std::string>& txt, const char* key) {
  auto it = txt.find(key);
  return it == txt.end() ? std::string() : it->second;
}

}  // namespace

bool isPrivateIPv4Text(std::string_view addr) {
  uint8_t b[4];
  if (!parseIPv4(addr, b)) return false;
  // The mask keeps the upper four bits of the second byte: 16 to 31 give 16, while 32 gives 32 and
  // is refused.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool acceptService(const DiscoveredService& svc, std::string_view ownFingerprint,
                   std::string_view ownDeviceID, mdnsCandidate& out) {
  const auto& txt = svc.txt;
  if (txtValue(txt, "protocol") != "qbp1" || txtValue(txt, "tls") != "1") return false;
  const std::string role = txtValue(txt, "role");
  if (role != "android" && role != "mac" && role != "ios") return false;
  if (role == "mac" && txtValue(txt, "quick") != "1") return false;
  if (role == "android" && txtValue(txt, "guest") != "1") return false;
  // Lowercased so that the same certificate written in either case forms one group. ownFingerprint
  // is compared as it is and has to be lowercase to match.
  const std::string fp = AsciiLower(txtValue(txt, "certificate_sha256"));
  if (!IsLowerHex(fp, 64)) return false;
  if (fp == ownFingerprint) return false;
  const std::string deviceID = txtValue(txt, "device_id");
  if (deviceID == ownDeviceID) return false;
  if (!isPrivateIPv4Text(svc.addr)) return false;

  mdnsCandidate c;
  c.peer.Platform = platformLabel(role, txtValue(txt, "os"));
  // Without a device ID the first 16 hex digits of the fingerprint stand in; an empty ID would put
  // all such peers into one group in the merge by ID.
  c.peer.ID = deviceID.empty() ? fp.substr(0, 16) : deviceID;
  auto [base, gen] = stripBonjourCollisionSuffix(svc.instanceName);
  std::string name(TrimSpace(txtValue(txt, "name")));
  // The TXT name wins, then the instance name without its collision suffix.
  if (name.empty()) name = base;
  if (name.empty()) name = svc.instanceName;
  c.peer.Name = name;
  c.peer.Host = svc.addr;
  c.peer.Port = svc.port;
  c.peer.CertSHA256 = fp;
  c.peer.SupportsBatch = role == "android" || txtValue(txt, "batch") == "1";
  c.peer.SupportsFolders = role == "android" || txtValue(txt, "folders") == "1";
  c.collisionGen = gen;
  c.expiresAt = svc.expiresAt;
  c.endpointKey = svc.addr + ":" + std::to_string(svc.port);
  // Written only on success; a dropped service leaves the caller's candidate untouched.
  out = std::move(c);
  return true;
}

namespace {

// Chooses one candidate of a group and queues its endpoints for probing when they disagree.
mdnsCandidate chooseInGroup(std::vector<mdnsCandidate> group, const std::set<std::string>& dead,
                            std::vector<std::string>& toProbe) {
  std::set<std::string> endpoints;
  for (const auto& c : group) endpoints.insert(c.endpointKey);
  // With a single endpoint there is nothing to decide, so no probe is queued. Two candidates at
  // ports 5000 and 5001 of one address queue both, except those already known dead.
  if (endpoints.size() > 1) {
    for (const auto& c : group) {
      if (dead.contains(c.endpointKey)) continue;
      // toProbe is shared by all groups and both passes of a merge, so an endpoint may already be
      // in it.
      if (std::find(toProbe.begin(), toProbe.end(), c.endpointKey) == toProbe.end()) {
        toProbe.push_back(c.endpointKey);
      }
    }
  }
  std::vector<mdnsCandidate> alive;
  for (const auto& c : group) {
    if (!dead.contains(c.endpointKey)) alive.push_back(c);
  }
  // If every endpoint is dead the whole group competes again. The device stays listed, and front()
  // below has an element to return.
  if (alive.empty()) alive = std::move(group);
  // The highest collision number wins, then the latest expiry, then the highest port; full ties
  // keep their incoming order.
  std::stable_sort(alive.begin(), alive.end(), [](const mdnsCandidate& a, const mdnsCandidate& b) {
    if (a.collisionGen != b.collisionGen) return a.collisionGen > b.collisionGen;
    if (a.expiresAt != b.expiresAt) return a.expiresAt > b.expiresAt;
    return a.peer.Port > b.peer.Port;
  });
  return alive.front();
}

template <class KeyFn>
std::vector<mdnsCandidate> groupAndChoose(std::vector<mdnsCandidate> in, KeyFn key,
                                          const std::set<std::string>& dead,
                                          std::vector<std::string>& toProbe) {
  // Groups keep the order in which their keys first appear, so the result is deterministic.
  std::vector<std::string> order;
  std::map<std::string, std::vector<mdnsCandidate>> groups;
  for (auto& c : in) {
    // The key is taken before the candidate is moved into its group.
    std::string k = key(c);
    auto [it, inserted] = groups.try_emplace(k);
    if (inserted) order.push_back(k);
    it->second.push_back(std::move(c));
  }
  std::vector<mdnsCandidate> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(chooseInGroup(std::move(groups[k]), dead, toProbe));
  return out;
}

}  // namespace

MergeResult mergeCandidates(std::vector<mdnsCandidate> candidates,
                            const std::set<std::string>& deadEndpoints) {
  MergeResult r;
  // The certificate pass runs first, so one certificate seen at several endpoints is down to one
  // candidate before the ID pass. That pass then joins different certificates that carry the same
  // device ID.
  auto byCert = groupAndChoose(
      std::move(candidates), [](const mdnsCandidate& c) { return c.peer.CertSHA256; }, deadEndpoints,
      r.toProbe);
  auto byID = groupAndChoose(
      std::move(byCert), [](const mdnsCandidate& c) { return c.peer.ID; }, deadEndpoints, r.toProbe);
  r.peers.reserve(byID.size());
  for (auto& c : byID) r.peers.push_back(std::move(c.peer));
  std::sort(r.peers.begin(), r.peers.end(), [](const NearbyPeer& a, const NearbyPeer& b) {
    // Names that differ only in case count as equal, and the ID then fixes their order.
    std::string la = AsciiLower(a.Name), lb = AsciiLower(b.Name);
    if (la != lb) return la < lb;
    return a.ID < b.ID;
  });
  return r;
}

std::vector<NearbyPeer> orderTrustedFirst(std::vector<NearbyPeer> peers,
                                          const std::set<std::string>& trusted) {
  // Only the peer's side is lowercased, so the trusted set must hold lowercase fingerprints.
  std::stable_partition(peers.begin(), peers.end(),
                        [&](const NearbyPeer& p) { return trusted.contains(AsciiLower(p.CertSHA256)); });
  return peers;
}

std::map<std::string, std::string> buildTXT(const std::string& deviceID, const std::string& cleanedName,
                                            const std::string& fingerprint, const std::string& osName) {
  // The role is "mac" on every system and "os" carries the difference: platformLabel turns "mac"
  // with "linux" into "Linux". acceptService drops a "mac" whose "quick" is not "1".
  return {
      {"protocol", "qbp1"},
      {"gateway_version", kGatewayVersion},
      {"tls", "1"},
      {"role", "mac"},
      {"os", osName.empty() ? std::string("darwin") : osName},
      {"guest", "1"},
      {"quick", "1"},
      {"batch", "1"},
      {"folders", "1"},
      {"device_id", deviceID},
      {"name", cleanedName},
      {"certificate_sha256", fingerprint},
  };
}

}  // namespace quornale::engine
