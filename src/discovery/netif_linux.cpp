// Interface enumeration on Linux: getifaddrs gives flags and addresses per interface name.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <map>

#include "discovery/netif.hpp"

namespace quornale::discovery {

Result<std::vector<InterfaceInfo>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Fail(Error::Os(errno, "getifaddrs"));
  std::vector<InterfaceInfo> out;
  // getifaddrs returns an entry per address, so one interface can appear several times. The map
  // holds positions in out rather than pointers, because push_back may move the elements.
  std::map<std::string, size_t> byName;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    if (!it->ifa_name) continue;
    std::string name = it->ifa_name;
    // out.size() is the position the element pushed below will take; for a name already known, the
    // stored position stays.
    auto [pos, inserted] = byName.try_emplace(name, out.size());
    if (inserted) {
      InterfaceInfo info;
      info.name = name;
      info.index = static_cast<int>(if_nametoindex(it->ifa_name));
      info.up = (it->ifa_flags & IFF_UP) != 0;
      info.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      info.pointToPoint = (it->ifa_flags & IFF_POINTOPOINT) != 0;
      info.multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
      out.push_back(std::move(info));
    }
    InterfaceInfo& info = out[pos->second];
    // An entry may carry no address; the interface is still listed, with its flags.
    if (!it->ifa_addr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // sin_addr is in network byte order, so p[0] is the first number of the address, as
      // extractIPv4 expects.
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      info.addresses.emplace_back(p, p + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      info.addresses.emplace_back(p, p + 16);
    }
  }
  freeifaddrs(head);
  return out;
}

}  // namespace quornale::discovery
