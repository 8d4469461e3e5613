#include "engine/net_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "discovery/mdns.hpp"
#include "discovery/netif.hpp"

namespace quornale::engine::net {

namespace {

discovery::Advertisement toAdvertisement(const AdvertisementFields& a) {
  discovery::Advertisement adv;
  adv.InstanceName = a.instanceName;
  adv.ServiceType = a.serviceType;
  adv.HostLabel = a.hostLabel;
  adv.Port = static_cast<uint16_t>(a.port);
  if (auto ip = discovery::IPv4Address::Parse(a.ipv4)) adv.IPv4 = *ip;
  adv.TXT = a.txt;
  return adv;
}

}  // namespace

DiscoveredService fromPeerService(const discovery::PeerService& p) {
  DiscoveredService d;
  d.instanceName = p.InstanceName;
  d.addr = p.Addr.valid() ? p.Addr.ToString() : std::string();
  d.port = p.Port;
  d.txt = p.TXT;
  d.expiresAt = p.ExpiresAt;
  return d;
}

std::optional<std::string> preferredLANIPv4() {
  auto c = discovery::PreferredLANIPv4();
  if (!c || !c->IP.valid()) return std::nullopt;
  return c->IP.ToString();
}

Result<std::shared_ptr<discovery::Service>> startDiscovery(const AdvertisementFields& adv,
                                                           PeersCallback onPeers, NameCallback onName) {
  discovery::ServiceOptions opts;
  opts.onInstanceName = std::move(onName);
  auto svc = discovery::Service::Start(
      kServiceType, toAdvertisement(adv),
      [onPeers = std::move(onPeers)](const std::vector<discovery::PeerService>& list) {
        std::vector<DiscoveredService> out;
        out.reserve(list.size());
        for (const auto& p : list) out.push_back(fromPeerService(p));
        onPeers(out);
      },
      std::move(opts));
  if (!svc) return Fail(svc.error());
  return std::shared_ptr<discovery::Service>(std::move(*svc));
}

void updateAdvertisement(discovery::Service& svc, const AdvertisementFields& adv) {
  svc.UpdateAdvertisement(toAdvertisement(adv));
}

void refreshDiscovery(discovery::Service& svc) {
  svc.Refresh();
}

std::string announcedInstanceName(discovery::Service& svc) {
  return svc.InstanceName();
}

void closeDiscovery(discovery::Service& svc) {
  (void)svc.Close();
}

bool tcpProbe(const std::string& endpointKey, std::chrono::milliseconds timeout) {
  const size_t colon = endpointKey.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = endpointKey.substr(0, colon);
  int port = 0;
  const char* pb = endpointKey.data() + colon + 1;
  const char* pe = endpointKey.data() + endpointKey.size();
  auto [ptr, ec] = std::from_chars(pb, pe, port);
  if (ec != std::errc() || ptr != pe || port <= 0 || port > 65535) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
      int err = 0;
      socklen_t len = sizeof(err);
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace quornale::engine::net
