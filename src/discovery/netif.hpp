#pragma once
// Which interfaces and IPv4 addresses count as the local network. Discovery joins and sends
// multicast only on them; the engine advertises the preferred one. VPN tunnels, container and VM
// bridges and peer-to-peer links are excluded, and only private (RFC 1918) addresses are used.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quornale::discovery {

// An IPv4 address, or "invalid" (default constructed).
class IPv4Address {
 public:
  IPv4Address() = default;
  explicit IPv4Address(std::array<uint8_t, 4> bytes) : bytes_(bytes), valid_(true) {}
  IPv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) : bytes_{a, b, c, d}, valid_(true) {}
  // Strict dotted-decimal parse ("10.0.0.1"); nullopt for anything else.
  static std::optional<IPv4Address> Parse(std::string_view text);

  bool valid() const { return valid_; }
  const std::array<uint8_t, 4>& bytes() const { return bytes_; }
  uint32_t ToHostOrder() const;
  // Dotted decimal; empty when invalid.
  std::string ToString() const;

  auto operator<=>(const IPv4Address&) const = default;

 private:
  std::array<uint8_t, 4> bytes_{};
  bool valid_ = false;
};

struct Candidate {
  std::string InterfaceName;
  int InterfaceIndex = 0;
  IPv4Address IP;
  int Priority = 0;  // lower is preferred

  bool operator==(const Candidate&) const = default;
};

// One interface as the operating system reports it, the input of candidate selection.
struct InterfaceInfo {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  bool pointToPoint = false;
  bool multicast = false;
  // Raw addresses: 4 bytes (IPv4), 16 bytes (IPv6, possibly IPv4-mapped) or anything else.
  std::vector<std::vector<uint8_t>> addresses;
};

// Usable LAN addresses in preference order. Reads the interface list afresh on every call.
Result<std::vector<Candidate>> DiscoverLANIPv4();
// The first candidate, or nullopt when there is none (or the list cannot be read).
std::optional<Candidate> PreferredLANIPv4();

// The platform's interface list (netif_linux.cpp).
Result<std::vector<InterfaceInfo>> listInterfaces();
// Candidate selection over a given interface list (the pure part of DiscoverLANIPv4).
std::vector<Candidate> selectCandidates(const std::vector<InterfaceInfo>& interfaces);

bool isExcludedInterfaceName(std::string_view name);
IPv4Address extractIPv4(const std::vector<uint8_t>& raw);
bool isPrivateLANIPv4(const IPv4Address& addr);
int interfacePriority(std::string_view name);

}  // namespace quornale::discovery
