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
#include <cstring>
#include <future>
#include <random>
#include <set>

#include "common/log.hpp"
#include "common/wake.hpp"
#include "discovery/dnssd.hpp"
#include "discovery/mdns.hpp"
#include "discovery/mdns_claim.hpp"

namespace quornale::discovery {
namespace {

// Runs the mDNS service on one UDP socket shared by two threads. The read loop turns each datagram
// into a handlePacket call; the periodic loop runs queued tasks, advances the name claim, prunes
// expired peers and refreshes. The claim decides under mu_ what to say, and the packet goes out
// after mu_ is released, through sendMulticast, which repeats it on each LAN interface under
// sendMu_. Whoever changes the claim's schedule calls kickLoop so that the periodic loop
// recomputes its wait. Close must stop both loops before the descriptors they use are closed.
in_addr GroupAddr() {
  in_addr a{};
  inet_pton(AF_INET, kMDNSGroup, &a);
  return a;
}

// Membership is per interface, chosen by index. The call also fails when the socket is already a
// member there, so callers that join again can ignore the result.
bool JoinGroup(int fd, int ifindex) {
  ip_mreqn mreq{};
  mreq.imr_multiaddr = GroupAddr();
  mreq.imr_ifindex = ifindex;
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
}

// Sets the outgoing interface for later multicast sends on the whole socket, so the choice and the
// send must stay together under sendMu_. Index 0 clears the choice and leaves it to the routing
// table.
bool SetMulticastInterface(int fd, int ifindex) {
  ip_mreqn mreq{};
  mreq.imr_ifindex = ifindex;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) == 0;
}

// SO_REUSEADDR then SO_REUSEPORT, so that the system's responder and other programs can share
// the port.
Status setMulticastSocketReuse(int fd) {
  // Both options have to be set before bind, or the bind fails when another program already holds
  // the port.
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return Fail(Error::Os(errno, "SO_REUSEADDR"));
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return Fail(Error::Os(errno, "SO_REUSEPORT"));
  return Ok();
}

}  // namespace

// Members are initialised in the order they are declared, so serviceType_ and options_ are ready
// when claim_ is built from them. The parameters have been moved from by then and must not be used
// there.
Service::Service(std::string serviceType, PeersCallback onPeers, ServiceOptions options)
    : serviceType_(std::move(serviceType)),
      onPeers_(std::move(onPeers)),
      options_(std::move(options)),
      claim_(std::make_unique<NameClaim>(serviceType_, options_.claim)),
      rng_(std::random_device()()) {}

// Start builds on this too. The claim begins here, so the delay before the first probe counts from
// this call, but a probe goes out only once something calls advanceClaim. Without an advertisement
// the claim stays idle.
std::unique_ptr<Service> Service::NewDetached(std::string_view serviceType, std::optional<Advertisement> adv,
                                              PeersCallback onPeers, ServiceOptions options) {
  std::unique_ptr<Service> svc(
      new Service(canonicalDomain(serviceType), std::move(onPeers), std::move(options)));
  if (adv) {
    adv->ServiceType = svc->serviceType_;
    svc->adv_ = adv;
    std::lock_guard lock(svc->mu_);
    svc->claim_->Begin(*adv, svc->options_.clock(), svc->probeDelayLocked());
  }
  return svc;
}

// The caller holds mu_, which guards rng_. A probeDelay function supplied in the options therefore
// runs under that lock and must not call back into the service.
std::chrono::milliseconds Service::probeDelayLocked() {
  if (options_.probeDelay) return options_.probeDelay();
  // splitmix64: a private sequence, so that services started together draw different delays.
  uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // The remainder modulo 251 lies between 0 and 250, both included.
  return std::chrono::milliseconds(z % 251);
}

Result<std::unique_ptr<Service>> Service::Start(std::string_view serviceType,
                                                std::optional<Advertisement> adv, PeersCallback onPeers,
                                                ServiceOptions options) {
  std::unique_ptr<Service> svc =
      NewDetached(serviceType, std::move(adv), std::move(onPeers), std::move(options));

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Os(errno, "socket"));
  // Until fd_ is set further down, the service does not own the descriptor, so each failure path
  // closes it by hand.
  if (auto st = setMulticastSocketReuse(fd); !st) {
    close(fd);
    return std::unexpected(st.error());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(svc->options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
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
      // An interface with several addresses can appear as several candidates; joining it once is
      // enough, and a second join would fail.
      if (!seen.insert(c.InterfaceIndex).second) continue;
      if (JoinGroup(fd, c.InterfaceIndex)) ++joined;
    }
  }
  // With no LAN candidate joined, every interface that is up and capable of multicast is tried, so
  // that peers can still be heard.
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
  // Start waits until periodicId_ is stored. From then on runOnServiceThread recognises calls made
  // on the periodic thread and runs them inline; queued there, they would wait for the very thread
  // that is waiting.
  std::promise<void> started;
  auto startedFuture = started.get_future();
  svc->periodicThread_ = std::thread([raw, &started] {
    raw->periodicId_.store(std::this_thread::get_id());
    started.set_value();
    raw->periodicLoop();
  });
  startedFuture.wait();

  svc->refreshOwnAddresses();
  std::optional<Advertisement> stored = svc->advertisement();
  if (svc->bridge_) svc->bridge_->Start(stored);
  // The browse query goes out at once; the own names are announced once the periodic loop has
  // probed them.
  svc->refreshNow();
  svc->kickLoop();
  return svc;
}

Service::~Service() {
  Close();
}

Result<std::vector<Candidate>> Service::candidates() {
  if (options_.lanCandidates) return options_.lanCandidates();
  return DiscoverLANIPv4();
}

// Sends one copy per distinct interface: candidates with indexes 2, 2 and 3 give two sends. Does
// nothing without a socket, which is how a detached service or one already closed stays silent.
void Service::sendMulticast(const Bytes& packet) {
  std::lock_guard lock(sendMu_);
  if (fd_ < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMDNSPort);
  to.sin_addr = GroupAddr();
  // Multicast is best effort: an interface without a route or a full buffer loses this packet,
  // and the next announcement or query repeats it.
  auto send = [&] {
    if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      log::Debug("mdns", "multicast send failed: {}", std::strerror(errno));
    }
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
    // The interface may have gone since the candidates were listed; it is skipped and the others
    // still get the packet.
    if (!if_indextoname(static_cast<unsigned>(c.InterfaceIndex), name)) continue;
    if (!SetMulticastInterface(fd_, c.InterfaceIndex)) continue;
    send();
  }
}

// Collects addresses from all listed interfaces, not just the LAN candidates, since a looped-back
// packet may carry any of them as its source. The list is built before mu_ is taken, so packet
// handling does not wait for the lookup.
void Service::refreshOwnAddresses() {
  std::vector<IPv4Address> own;
  if (auto all = listInterfaces()) {
    for (const auto& ifc : *all) {
      for (const auto& raw : ifc.addresses) {
        IPv4Address ip = extractIPv4(raw);
        if (ip.valid()) own.push_back(ip);
      }
    }
  }
  std::lock_guard lock(mu_);
  claim_->SetOwnAddresses(std::move(own));
}

void Service::multicastAnnouncement(uint32_t ttl, const Advertisement& adv) {
  auto packet = BuildAnnouncementPacket(ttl, adv.InstanceName, serviceType_, adv.HostLabel, adv.Port,
                                        adv.IPv4, adv.TXT);
  if (packet) sendMulticast(*packet);
}

// Picks up interfaces that appeared since the last call. Joining one that is already a member
// fails harmlessly, so no record of earlier joins is needed.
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

// Do not call this with mu_ held: the periodic loop takes mu_ in claimWake before it reaches the
// queue, so both threads would wait for each other. Once stopping_ is set, fn is dropped without
// being run.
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
    // Capturing by reference is sound because the caller stays blocked on the future until the
    // task has run.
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
  std::optional<Advertisement> goodbye, announce;
  {
    std::lock_guard lock(mu_);
    std::optional<Advertisement> previous = adv_;
    adv_ = adv;
    auto clean = [](const Advertisement& a) {
      return std::pair(SanitizeInstanceName(a.InstanceName, "Quornale"),
                       SanitizeInstanceName(a.HostLabel, "quornale-host"));
    };
    // Cleaned names are compared, so a change from "Desk " to "Desk" is no rename. Keeping the
    // claim matters: a service announced as "Desk (2)" that only changes its port stays "Desk
    // (2)", while Begin would go back to "Desk" and probe again.
    if (previous && clean(*previous) == clean(adv)) {
      // Same names: the records change under the names already held (or being probed).
      claim_->UpdateData(adv);
      if (claim_->phase() == ClaimPhase::Announced) announce = claim_->Current();
    } else {
      // A new name is claimed afresh; the old instance name is given up first.
      if (previous && clean(*previous).first != clean(adv).first) goodbye = goodbyeLocked();
      // Must come after goodbyeLocked, which reads the old names from the claim; Begin replaces
      // them.
      claim_->Begin(adv, options_.clock(), probeDelayLocked());
    }
  }
  // Runs after mu_ is released. The goodbye goes first, so that peers drop the old name before
  // anything is sent for the new advertisement.
  runOnServiceThread([&] {
    if (goodbye) multicastAnnouncement(kGoodbyeTTL, *goodbye);
    if (bridge_) bridge_->UpdateAdvertisement(adv);
    if (announce) multicastAnnouncement(kAnnounceTTL, *announce);
  });
  kickLoop();
}

// Needs mu_ held, and has to run before the claim's Begin or Stop, since it reads the names the
// claim still holds. Empty when the claim is idle.
std::optional<Advertisement> Service::goodbyeLocked() {
  std::optional<Advertisement> current = claim_->Current();
  if (!current || claim_->phase() == ClaimPhase::Announced) return current;
  // Not announced yet: a goodbye is still said (a peer may have heard an earlier announcement
  // of it), unless another device is known to hold the name, whose record it would remove.
  auto it = instances_.find(
      AsciiLower(SanitizeInstanceName(current->InstanceName, "Quornale") + "." + serviceType_));
  if (it != instances_.end() && !it->second.own) return std::nullopt;
  return current;
}

void Service::claimPacket(const DnsMessage& msg, const IPv4Address& source) {
  std::optional<Advertisement> answer;
  ClaimVerdict verdict;
  {
    std::lock_guard lock(mu_);
    verdict = claim_->OnPacket(msg, source, options_.clock());
    if (verdict == ClaimVerdict::Answer) answer = claim_->Current();
  }
  // Answers are multicast (a request for a unicast reply is not honoured): everyone's cache
  // gains from them, and the answer to a probe must reach the prober's whole link anyway.
  if (answer) multicastAnnouncement(kAnnounceTTL, *answer);
  // These three verdicts move the time of the next probe, possibly to now, while the periodic loop
  // may be sleeping towards a later deadline.
  if (verdict == ClaimVerdict::Defer || verdict == ClaimVerdict::Rename || verdict == ClaimVerdict::Reprobe) {
    kickLoop();
  }
}

// With the default options and a first delay of 100 ms, probes go out at about 100, 350 and 600 ms
// and the announcement at 850 ms. Calling too early is harmless, as Poll then returns None.
void Service::advanceClaim() {
  std::optional<Bytes> probe;
  std::optional<Advertisement> announce;
  bool renamed = false;
  std::string name;
  {
    std::lock_guard lock(mu_);
    switch (claim_->Poll(options_.clock())) {
      case ClaimStep::Probe:
        if (auto packet = claim_->BuildProbe()) probe = std::move(*packet);
        break;
      case ClaimStep::Announce:
        announce = claim_->Current();
        name = SanitizeInstanceName(announce->InstanceName, "Quornale");
        // Winning the same name again after a reprobe announces it but does not call
        // onInstanceName.
        renamed = name != announcedName_;
        announcedName_ = name;
        break;
      case ClaimStep::None:
        break;
    }
  }
  if (probe) sendMulticast(*probe);
  if (announce) multicastAnnouncement(kAnnounceTTL, *announce);
  if (renamed && options_.onInstanceName) options_.onInstanceName(name);
}

// The claim counts in the service's own clock, while the condition variable waits on the steady
// clock, so only the remaining time is carried over. A deadline already past becomes now.
std::optional<std::chrono::steady_clock::time_point> Service::claimWake() {
  std::optional<TimePoint> at;
  TimePoint now;
  {
    std::lock_guard lock(mu_);
    at = claim_->NextWake();
    now = options_.clock();
  }
  if (!at) return std::nullopt;
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*at - now);
  return std::chrono::steady_clock::now() + std::max(wait, std::chrono::steady_clock::duration::zero());
}

void Service::kickLoop() {
  {
    std::lock_guard lock(loopMu_);
    kicked_ = true;
  }
  loopCv_.notify_all();
}

void Service::Refresh() {
  runOnServiceThread([this] { refreshNow(); });
}

// A concurrent second call blocks in call_once until the first has finished, so it too returns
// after the shutdown.
Status Service::Close() {
  std::call_once(closeOnce_, [this] {
    std::optional<Advertisement> adv;
    {
      std::lock_guard lock(mu_);
      // Taken before Stop, after which the claim has no current names. Stopping the claim keeps
      // the periodic loop from probing or announcing again after the goodbye.
      adv = goodbyeLocked();
      claim_->Stop();
    }
    if (bridge_) bridge_->Close();
    // Has to happen before stopping_ is set, because runOnServiceThread drops its work from then
    // on.
    if (adv) runOnServiceThread([&] { multicastAnnouncement(kGoodbyeTTL, *adv); });
    {
      std::lock_guard lock(loopMu_);
      stopping_ = true;
    }
    loopCv_.notify_all();
    if (wakeFd_ >= 0) WakeEventFd(wakeFd_);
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
      // The descriptors are closed only after the joins, since the read loop uses both without a
      // lock. Taking sendMu_ lets a send in progress finish, and later ones see -1.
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
      // Checked after every wake-up, before the result of poll is looked at, because Close sets
      // the flag first and only then signals wakeFd_.
      std::lock_guard lock(loopMu_);
      if (stopping_) return;
    }
    // A pending socket error (POLLERR) is cleared by the read below, which then fails.
    if (r <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    // MSG_DONTWAIT keeps the loop from blocking here if the datagram poll reported is no longer
    // there; a blocked read would not notice wakeFd_.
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
    // Cleared before the claim's deadline is read. A kick arriving after this point sets the flag
    // again and ends the wait at once, so no change of schedule is missed. loopMu_ is released
    // around every call that takes mu_, so this loop never holds both.
    kicked_ = false;
    lock.unlock();
    auto claimAt = claimWake();
    lock.lock();
    auto until = std::min(nextPrune, nextRefresh);
    if (claimAt) until = std::min(until, *claimAt);
    loopCv_.wait_until(lock, until, [&] { return stopping_ || !tasks_.empty() || kicked_; });
    // Tasks come before the stop flag: a caller blocked in runOnServiceThread is released only
    // when its task has run. Each pass runs one task, then computes the deadlines afresh, as the
    // task may have changed the claim.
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
    if (claimAt && now >= *claimAt) {
      lock.unlock();
      advanceClaim();
      lock.lock();
    }
    if (now >= nextPrune) {
      // Counted from now rather than from the missed deadline, so a long task is followed by one
      // prune and not by a burst of them.
      nextPrune = now + options_.pruneInterval;
      lock.unlock();
      pruneExpired();
      lock.lock();
    }
    if (now >= nextRefresh) {
      nextRefresh = now + options_.refreshInterval;
      lock.unlock();
      refreshOwnAddresses();
      refreshNow();
      std::optional<Advertisement> adv;
      {
        std::lock_guard claimLock(mu_);
        // While the names are still being probed, the refresh sends only the browse query;
        // announcing them would use names not yet won.
        if (claim_->phase() == ClaimPhase::Announced) adv = claim_->Current();
      }
      if (adv) multicastAnnouncement(kAnnounceTTL, *adv);
      lock.lock();
    }
  }
}

}  // namespace quornale::discovery
