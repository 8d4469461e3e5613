// The running side of the mDNS service: the shared 5353 socket, group membership, sends, and
// the read and periodic loops.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <set>

#include "discovery/dnssd.hpp"
#include "discovery/mdns.hpp"

namespace quornale::discovery {
namespace {

in_addr GroupAddr() {
  in_addr a{};
  inet_pton(AF_INET, kMDNSGroup, &a);
  return a;
}

bool JoinGroup(int fd, int ifindex) {
  ip_mreqn mreq{};
  mreq.imr_multiaddr = GroupAddr();
  mreq.imr_ifindex = ifindex;
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

bool SetMulticastInterface(int fd, int ifindex) {
  ip_mreqn mreq{};
  mreq.imr_ifindex = ifindex;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) == 0;
}

// SO_REUSEADDR then SO_REUSEPORT, so that the system's responder and other programs can share
// the port.
Status setMulticastSocketReuse(int fd) {
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Fail(Error::Os(errno, "SO_REUSEADDR"));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return Fail(Error::Os(errno, "SO_REUSEPORT"));
  return Ok();
}

}  // namespace

Service::Service(std::string serviceType, PeersCallback onPeers, ServiceOptions options)
    : serviceType_(std::move(serviceType)), onPeers_(std::move(onPeers)), options_(std::move(options)) {}

std::unique_ptr<Service> Service::NewDetached(std::string_view serviceType, std::optional<Advertisement> adv,
                                              PeersCallback onPeers, ServiceOptions options) {
  std::unique_ptr<Service> svc(
      new Service(canonicalDomain(serviceType), std::move(onPeers), std::move(options)));
  if (adv) {
    adv->ServiceType = svc->serviceType_;
    svc->adv_ = std::move(adv);
  }
  return svc;
}

Result<std::unique_ptr<Service>> Service::Start(std::string_view serviceType,
                                                std::optional<Advertisement> adv, PeersCallback onPeers,
                                                ServiceOptions options) {
  std::unique_ptr<Service> svc =
      NewDetached(serviceType, std::move(adv), std::move(onPeers), std::move(options));

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Os(errno, "socket"));
  if (auto st = setMulticastSocketReuse(fd); !st) {
    close(fd);
    return std::unexpected(st.error());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(svc->options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return Fail(Error::Os(err, "bind 0.0.0.0:" + std::to_string(svc->options_.port)));
  }
  int loop = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  svc->fd_ = fd;

  int joined = 0;
  if (auto list = svc->candidates()) {
    std::set<int> seen;
    for (const auto& c : *list) {
      if (!seen.insert(c.InterfaceIndex).second) continue;
      if (JoinGroup(fd, c.InterfaceIndex)) ++joined;
    }
  }
  if (joined == 0) {
    if (auto all = listInterfaces()) {
      for (const auto& ifc : *all) {
        if (ifc.up && ifc.multicast) JoinGroup(fd, ifc.index);
      }
    }
  }

  svc->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!svc->options_.dnssdProgram.empty()) {
    svc->bridge_ = DnssdBridge::newPlatformBridge(*svc);
  }
  Service* raw = svc.get();
  svc->readThread_ = std::thread([raw] { raw->readLoop(); });
  std::promise<void> started;
  auto startedFuture = started.get_future();
  svc->periodicThread_ = std::thread([raw, &started] {
    raw->periodicId_.store(std::this_thread::get_id());
    started.set_value();
    raw->periodicLoop();
  });
  startedFuture.wait();

  std::optional<Advertisement> stored = svc->advertisement();
  if (svc->bridge_) svc->bridge_->Start(stored);
  svc->refreshNow();
  if (stored) svc->multicastAnnouncement(kAnnounceTTL, *stored);
  return svc;
}

Service::~Service() {
  Close();
}

Result<std::vector<Candidate>> Service::candidates() {
  if (options_.lanCandidates) return options_.lanCandidates();
  return DiscoverLANIPv4();
}

void Service::sendMulticast(const Bytes& packet) {
  std::lock_guard lock(sendMu_);
  if (fd_ < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMDNSPort);
  to.sin_addr = GroupAddr();
  auto send = [&] {
    (void)sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  auto list = candidates();
  if (!list || list->empty()) {
    // No LAN interface: once, through whatever the routing table picks.
    SetMulticastInterface(fd_, 0);
    send();
    return;
  }
  std::set<int> seen;
  for (const auto& c : *list) {
    if (!seen.insert(c.InterfaceIndex).second) continue;
    char name[IF_NAMESIZE];
    if (!if_indextoname(static_cast<unsigned>(c.InterfaceIndex), name)) continue;
    if (!SetMulticastInterface(fd_, c.InterfaceIndex)) continue;
    send();
  }
}

void Service::multicastAnnouncement(uint32_t ttl, const Advertisement& adv) {
  auto packet = BuildAnnouncementPacket(ttl, adv.InstanceName, serviceType_, adv.HostLabel, adv.Port,
                                        adv.IPv4, adv.TXT);
  if (packet) sendMulticast(*packet);
}

void Service::rejoinMulticastInterfaces() {
  if (fd_ < 0) return;
  auto list = candidates();
  if (!list) return;
  std::set<int> seen;
  for (const auto& c : *list) {
    if (seen.insert(c.InterfaceIndex).second) JoinGroup(fd_, c.InterfaceIndex);
  }
}

void Service::refreshNow() {
  rejoinMulticastInterfaces();
  if (bridge_) bridge_->Refresh();
  if (auto query = BuildBrowseQuery(serviceType_)) sendMulticast(*query);
}

void Service::runOnServiceThread(const std::function<void()>& fn) {
  if (!periodicThread_.joinable() || std::this_thread::get_id() == periodicId_.load()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(loopMu_);
    if (stopping_) return;
    tasks_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  loopCv_.notify_all();
  future.wait();
}

void Service::UpdateAdvertisement(Advertisement adv) {
  adv.ServiceType = serviceType_;
  std::optional<Advertisement> previous;
  {
    std::lock_guard lock(mu_);
    previous = adv_;
    adv_ = adv;
  }
  runOnServiceThread([&] {
    if (previous && SanitizeInstanceName(previous->InstanceName, "Quornale") !=
                        SanitizeInstanceName(adv.InstanceName, "Quornale")) {
      multicastAnnouncement(kGoodbyeTTL, *previous);
    }
    if (bridge_) bridge_->UpdateAdvertisement(adv);
    multicastAnnouncement(kAnnounceTTL, adv);
  });
}

void Service::Refresh() {
  runOnServiceThread([this] { refreshNow(); });
}

Status Service::Close() {
  std::call_once(closeOnce_, [this] {
    std::optional<Advertisement> adv = advertisement();
    if (bridge_) bridge_->Close();
    if (adv) runOnServiceThread([&] { multicastAnnouncement(kGoodbyeTTL, *adv); });
    {
      std::lock_guard lock(loopMu_);
      stopping_ = true;
    }
    loopCv_.notify_all();
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      (void)write(wakeFd_, &one, sizeof one);
    }
    // Close may be reached from the peer callback, i.e. from one of the loops themselves; that
    // loop ends on its own once it returns, so it is let go instead of joined.
    for (std::thread* t : {&readThread_, &periodicThread_}) {
      if (!t->joinable()) continue;
      if (t->get_id() == std::this_thread::get_id()) {
        t->detach();
      } else {
        t->join();
      }
    }
    if (bridge_) bridge_->Shutdown();
    {
      std::lock_guard lock(sendMu_);
      if (fd_ >= 0) close(fd_);
      fd_ = -1;
    }
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
  });
  return Ok();
}

void Service::readLoop() {
  std::vector<uint8_t> buf(kReadBufferSize);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // Without the wake-up descriptor, look at the stop flag now and then.
    int r = poll(fds, wakeFd_ >= 0 ? 2 : 1, wakeFd_ >= 0 ? -1 : 200);
    {
      std::lock_guard lock(loopMu_);
      if (stopping_) return;
    }
    // A pending socket error (POLLERR) is cleared by the read below, which then fails.
    if (r <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) continue;
    IPv4Address source;
    if (from.ss_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      source = IPv4Address(p[0], p[1], p[2], p[3]);
    } else if (from.ss_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
      const auto* p = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      source = extractIPv4(std::vector<uint8_t>(p, p + 16));
    }
    handlePacket(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), source);
  }
}

void Service::periodicLoop() {
  using SteadyClock = std::chrono::steady_clock;
  auto nextPrune = SteadyClock::now() + options_.pruneInterval;
  auto nextRefresh = SteadyClock::now() + options_.refreshInterval;
  std::unique_lock lock(loopMu_);
  for (;;) {
    loopCv_.wait_until(lock, std::min(nextPrune, nextRefresh), [&] { return stopping_ || !tasks_.empty(); });
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) return;
    auto now = SteadyClock::now();
    if (now >= nextPrune) {
      nextPrune = now + options_.pruneInterval;
      lock.unlock();
      pruneExpired();
      lock.lock();
    }
    if (now >= nextRefresh) {
      nextRefresh = now + options_.refreshInterval;
      lock.unlock();
      refreshNow();
      if (auto adv = advertisement()) multicastAnnouncement(kAnnounceTTL, *adv);
      lock.lock();
    }
  }
}

}  // namespace quornale::discovery
