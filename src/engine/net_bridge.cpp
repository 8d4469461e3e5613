#include "engine/net_bridge.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "identity/pinpair.hpp"

namespace quornale::engine::net {

std::optional<std::string> preferredLANIPv4() { return identity::defaultPreferredLANIPv4(); }

Result<std::shared_ptr<discovery::Service>> startDiscovery(const Engine::AdvertisementFields&,
                                                           PeersCallback) {
  return Fail("discovery unavailable");
}
void updateAdvertisement(discovery::Service&, const Engine::AdvertisementFields&) {}
void refreshDiscovery(discovery::Service&) {}
void closeDiscovery(discovery::Service&) {}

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
