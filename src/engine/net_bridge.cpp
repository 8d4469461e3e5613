/*
 * Adapts the engine's plain structs and callbacks to the discovery service, and checks over TCP
 * whether endpoints answer. Advertisements are converted on the way in, and discovered services
 * are flattened before they reach the peers callback. Both probe functions share startTcpProbe,
 * which races a connect against a timer: probeTcp uses the runtime's context and returns without
 * waiting, while tcpProbe runs a private context on the calling thread until the probe is over.
 */
#include "engine/net_bridge.hpp"

#include <charconv>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "common/io_runtime_asio.hpp"
#include "common/log.hpp"

#include "discovery/mdns.hpp"
#include "discovery/netif.hpp"

namespace quornale::engine::net {

namespace asio = boost::asio;

namespace {

discovery::Advertisement toAdvertisement(const AdvertisementFields& a) {
  discovery::Advertisement adv;
  adv.InstanceName = a.instanceName;
  adv.ServiceType = a.serviceType;
  adv.HostLabel = a.hostLabel;
  adv.Port = static_cast<uint16_t>(a.port);
  // Text that does not parse, including an empty address, leaves IPv4 at its default.
  if (auto ip = discovery::IPv4Address::Parse(a.ipv4)) adv.IPv4 = *ip;
  adv.TXT = a.txt;
  return adv;
}

}  // namespace

DiscoveredService fromPeerService(const discovery::PeerService& p) {
  DiscoveredService d;
  d.instanceName = p.InstanceName;
  // An invalid address becomes empty text, which acceptService later refuses as not private.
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
  // A failed close is only logged; the caller is not told.
  if (auto st = svc.Close(); !st) log::Info("discovery", "goodbye not sent: {}", st.error());
}

namespace {

// An endpoint key "a.b.c.d:port", or nullopt.
std::optional<asio::ip::tcp::endpoint> parseEndpointKey(const std::string& endpointKey) {
  const size_t colon = endpointKey.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string host = endpointKey.substr(0, colon);
  int port = 0;
  const char* pb = endpointKey.data() + colon + 1;
  const char* pe = endpointKey.data() + endpointKey.size();
  auto [ptr, ec] = std::from_chars(pb, pe, port);
  // Comparing ptr with pe refuses trailing characters, as in "80x". The range is checked before
  // the cast to 16 bits below, which would turn 65616 into 80.
  if (ec != std::errc() || ptr != pe || port <= 0 || port > 65535) return std::nullopt;
  boost::system::error_code aec;
  const auto ip = asio::ip::make_address_v4(host, aec);
  if (aec) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, static_cast<uint16_t>(port));
}

// One probe: a connect and a timer on a strand of their own, so that whichever ends first stops
// the other.
struct TcpProbe {
  explicit TcpProbe(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), sock(strand), timer(strand) {}
  // Declared first because members are initialized in declaration order and the socket and timer
  // are built on it.
  asio::strand<asio::any_io_executor> strand;
  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  std::function<void(bool)> done;
};

void startTcpProbe(const asio::any_io_executor& ex, const std::string& endpointKey,
                   std::chrono::milliseconds timeout, std::function<void(bool)> done) {
  const auto endpoint = parseEndpointKey(endpointKey);
  if (!endpoint) {
    // Posted, not called directly, so that done does not run inside this call even for a malformed
    // key.
    asio::post(ex, [done = std::move(done)] { done(false); });
    return;
  }
  auto p = std::make_shared<TcpProbe>(ex);
  p->done = std::move(done);
  // Starting on the strand keeps two runtime threads from touching the socket and timer at once.
  // Each handler holds p, so the probe lives until both have finished.
  asio::dispatch(p->strand, [p, endpoint = *endpoint, timeout] {
    p->timer.expires_after(timeout);
    // Closing the socket ends the connect with an error.
    p->timer.async_wait([p](boost::system::error_code ec) {
      boost::system::error_code ignored;
      // A cancelled wait arrives with an error and leaves the socket alone; only a real expiry
      // closes it.
      if (!ec) p->sock.close(ignored);
    });
    // This handler alone reports the result of a started probe, once, whether the connect
    // succeeded, failed or was cut off by the timer. Cancelling the timer lets its handler finish
    // early and release p.
    p->sock.async_connect(endpoint, [p](boost::system::error_code ec) {
      p->timer.cancel();
      boost::system::error_code ignored;
      p->sock.close(ignored);
      p->done(!ec);
    });
  });
}

}  // namespace

void probeTcp(IoRuntime& runtime, const std::string& endpointKey, std::chrono::milliseconds timeout,
              std::function<void(bool alive)> done) {
  startTcpProbe(IoContextOf(runtime).get_executor(), endpointKey, timeout, std::move(done));
}

void runOn(IoRuntime& runtime, std::function<void()> fn) {
  asio::post(IoContextOf(runtime), std::move(fn));
}

bool tcpProbe(const std::string& endpointKey, std::chrono::milliseconds timeout) {
  asio::io_context ioc(1);
  bool alive = false;
  // Capturing the local by reference works because run() returns only when no handlers are left,
  // so done has been called by then.
  startTcpProbe(ioc.get_executor(), endpointKey, timeout, [&alive](bool ok) { alive = ok; });
  ioc.run();
  return alive;
}

}  // namespace quornale::engine::net
