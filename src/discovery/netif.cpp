/*
 * Chooses the local IPv4 addresses worth using and puts them in preference order. The system's
 * interface list goes through selectCandidates, which drops unsuitable interfaces, turns raw bytes
 * into IPv4Address values, keeps the private ones and sorts them. PreferredLANIPv4 takes the front
 * of that list, so the sort decides which address wins. The functions keep no state between calls.
 */
#include "discovery/netif.hpp"

#include <algorithm>
#include <charconv>

#include "common/encoding.hpp"

namespace quornale::discovery {

std::optional<IPv4Address> IPv4Address::Parse(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    size_t len = pos - start;
    // A leading zero is refused because some parsers read it as octal: "0" passes, "01" does not.
    // With three digits at most, from_chars cannot overflow, so its result needs no check.
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data() + start, text.data() + pos, value);
    if (value > 255) return std::nullopt;
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return IPv4Address(out);
}

uint32_t IPv4Address::ToHostOrder() const {
  return (uint32_t{bytes_[0]} << 24) | (uint32_t{bytes_[1]} << 16) | (uint32_t{bytes_[2]} << 8) | bytes_[3];
}

std::string IPv4Address::ToString() const {
  if (!valid_) return {};
  return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." + std::to_string(bytes_[2]) + "." +
         std::to_string(bytes_[3]);
}

bool isExcludedInterfaceName(std::string_view name) {
  // Compared in lower case. "br-" keeps its hyphen so that "bridge0" passes and gets its own rank
  // in interfacePriority.
  static constexpr std::string_view kPrefixes[] = {
      "lo",   "tun",  "tap",   "ppp",   "wg",      "tailscale", "zt",    "zerotier", "docker",
      "br-",  "veth", "virbr", "vmnet", "vboxnet", "kube",      "cni",   "flannel",  "utun",
      "awdl", "llw",  "anpi",  "gif",   "stf",     "ap1",       "pktap", "ipsec",    "feth"};
  std::string lower = AsciiLower(TrimSpace(name));
  if (lower.empty()) return true;
  for (auto prefix : kPrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

int interfacePriority(std::string_view name) {
  std::string lower = AsciiLower(name);
  if (lower == "en0") return 10;
  if (lower == "en1") return 15;
  // Matches names such as "en5" or "enp3s0"; "eth0" and "wlan0" fall through to 50.
  if (lower.starts_with("en")) return 20;
  if (lower.starts_with("bridge")) return 40;
  return 50;
}

IPv4Address extractIPv4(const std::vector<uint8_t>& raw) {
  if (raw.size() == 4) return IPv4Address(raw[0], raw[1], raw[2], raw[3]);
  if (raw.size() == 16) {
    // An IPv4-mapped IPv6 address is ten zero bytes, two 0xff bytes and then the IPv4 address; any
    // other IPv6 address comes back invalid.
    for (size_t i = 0; i < 10; ++i) {
      if (raw[i] != 0) return {};
    }
    if (raw[10] != 0xff || raw[11] != 0xff) return {};
    return IPv4Address(raw[12], raw[13], raw[14], raw[15]);
  }
  return {};
}

bool isPrivateLANIPv4(const IPv4Address& addr) {
  if (!addr.valid()) return false;
  const auto& b = addr.bytes();
  if (b[0] == 127) return false;                 // loopback
  if (b[0] == 169 && b[1] == 254) return false;  // link-local unicast
  if (b[0] >= 224 && b[0] <= 239) return false;  // multicast (link-local included)
  if (addr.ToHostOrder() == 0) return false;     // unspecified
  if (b[0] == 10) return true;
  // Covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return false;
}

std::vector<Candidate> selectCandidates(const std::vector<InterfaceInfo>& interfaces) {
  std::vector<Candidate> out;
  for (const auto& ifc : interfaces) {
    if (!ifc.up || ifc.loopback || ifc.pointToPoint || isExcludedInterfaceName(ifc.name)) continue;
    for (const auto& raw : ifc.addresses) {
      IPv4Address ip = extractIPv4(raw);
      if (!isPrivateLANIPv4(ip)) continue;
      out.push_back(Candidate{ifc.name, ifc.index, ip, interfacePriority(ifc.name)});
    }
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    if (a.InterfaceName != b.InterfaceName) return a.InterfaceName < b.InterfaceName;
    return a.IP.ToHostOrder() < b.IP.ToHostOrder();
  });
  return out;
}

Result<std::vector<Candidate>> DiscoverLANIPv4() {
  auto interfaces = listInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error());
  return selectCandidates(*interfaces);
}

std::optional<Candidate> PreferredLANIPv4() {
  auto list = DiscoverLANIPv4();
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}

}  // namespace quornale::discovery
