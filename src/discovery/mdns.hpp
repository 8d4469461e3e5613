#pragma once
// Multicast DNS service discovery (IPv4 only): this device's advertisement, the peers found
// under one service type, and the running Service that owns the 5353 socket, its read and
// periodic loops, the peer cache, and the optional DNS-SD bridge.
//
// Threads: Start() opens the socket on the calling thread and starts the loops there, so they
// live in the caller's network namespace. Sends asked for by a caller (UpdateAdvertisement,
// Refresh, Close) are carried out on the service's periodic thread, so that interface lookups
// and sends always happen where the socket lives; these calls return once the sends are done.
// The peer callback is never called with the service's lock held and may call back in.
//
// Names: the service claims its instance name and host name before it announces them (see
// mdns_claim.hpp): the first announcement goes out once three probes have found the names free,
// about 750 ms after start. A name another device holds is replaced ("Name (2)", "host-2") for as
// long as the service runs; the advertisement given by the caller is never changed, and
// InstanceName() tells which name is announced.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/encoding.hpp"
#include "common/error.hpp"
#include "discovery/dnsmsg.hpp"
#include "discovery/netif.hpp"

namespace quornale::discovery {

inline constexpr const char* kMDNSGroup = "224.0.0.251";
inline constexpr uint16_t kMDNSPort = 5353;
inline constexpr uint32_t kAnnounceTTL = 120;
inline constexpr uint32_t kGoodbyeTTL = 0;
inline constexpr size_t kReadBufferSize = 9000;

// Keys in ascending byte order.
using TXTMap = std::map<std::string, std::string>;

struct Advertisement {
  std::string InstanceName;
  std::string ServiceType;  // always replaced by the service's own type
  std::string HostLabel;    // announced as HostLabel + ".local."
  uint16_t Port = 0;
  IPv4Address IPv4;  // no A record when invalid
  TXTMap TXT;

  bool operator==(const Advertisement&) const = default;
};

struct PeerService {
  std::string InstanceName;  // letter case of the first record seen
  std::string ServiceType;
  std::string HostTarget;
  IPv4Address Addr;
  uint16_t Port = 0;
  TXTMap TXT;
  TimePoint ExpiresAt{};

  bool operator==(const PeerService&) const = default;
};

using PeersCallback = std::function<void(const std::vector<PeerService>&)>;

// Cleans a device name into one DNS label: invalid bytes read as U+FFFD, Unicode white space
// trimmed, controls, dots and backslashes dropped, trimmed again, then shortened by whole
// characters to 63 bytes. Empty when nothing is left.
std::string CleanInstanceName(std::string_view name);
// The cleaned name, or else the fallback shortened to 63 bytes ("Quornale" when that is empty
// too); never empty.
std::string SanitizeInstanceName(std::string_view name, std::string_view fallback);
// Trimmed, with a final "." appended unless present.
std::string canonicalDomain(std::string_view name);
std::vector<std::string> encodeTXTStrings(const TXTMap& txt);
TXTMap decodeTXTStrings(const std::vector<std::string>& strings);

// PTR, SRV, TXT and (with a valid address) A, all with `ttl` (120 announces, 0 says goodbye).
Result<Bytes> BuildAnnouncementPacket(uint32_t ttl, std::string_view instanceName,
                                      std::string_view serviceType, std::string_view hostLabel, uint16_t port,
                                      const IPv4Address& ipv4, const TXTMap& txt);
// One PTR question for the service type.
Result<Bytes> BuildBrowseQuery(std::string_view serviceType);

// Timing of claiming names (mdns_claim.hpp).
struct ClaimOptions {
  std::chrono::milliseconds probeInterval{250};
  int probeCount = 3;
  // After losing a simultaneous probe: wait this long, then probe again.
  std::chrono::milliseconds deferDelay{1000};
  // After conflictBurst conflicts within conflictWindow, probing waits conflictBackoff, so that a
  // device that answers for every name cannot make the service flood the link.
  int conflictBurst = 15;
  std::chrono::milliseconds conflictWindow{10000};
  std::chrono::milliseconds conflictBackoff{5000};
};

struct ServiceOptions {
  Clock clock = SystemClock();
  ClaimOptions claim;
  // The wait before the first probe of a fresh claim; empty: random between 0 and 250 ms, so that
  // devices switched on together do not probe in lock step.
  std::function<std::chrono::milliseconds()> probeDelay;
  // Called (without the service's lock, on the periodic thread) whenever the announced instance
  // name changes, the first announcement included.
  std::function<void(const std::string& instanceName)> onInstanceName;
  std::chrono::milliseconds pruneInterval{5000};
  std::chrono::milliseconds refreshInterval{12000};
  uint16_t port = kMDNSPort;
  // The LAN candidates used for group joins and sends; DiscoverLANIPv4 when empty.
  std::function<Result<std::vector<Candidate>>()> lanCandidates;
  // The DNS-SD bridge's tool, looked up on PATH; empty disables the bridge.
  std::string dnssdProgram = "dns-sd";
  std::chrono::milliseconds dnssdBrowseInterval{3000};
  std::chrono::milliseconds dnssdListingWindow{350};
  std::chrono::milliseconds dnssdLookupWindow{320};
  std::chrono::milliseconds dnssdHostCacheTTL{30000};
};

class DnssdBridge;
class NameClaim;

class Service {
 public:
  static Result<std::unique_ptr<Service>> Start(std::string_view serviceType,
                                                std::optional<Advertisement> adv, PeersCallback onPeers,
                                                ServiceOptions options = {});
  // A service without socket, loops or bridge: the peer cache and packet handling alone.
  static std::unique_ptr<Service> NewDetached(std::string_view serviceType, std::optional<Advertisement> adv,
                                              PeersCallback onPeers, ServiceOptions options = {});

  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Replaces the own advertisement; a changed instance name first says goodbye to the old one.
  void UpdateAdvertisement(Advertisement adv);
  // Re-joins the group on the current LAN interfaces, asks the bridge to poll, sends a browse query.
  void Refresh();
  // Says goodbye, stops the loops and the bridge and closes the socket; returns once they have
  // stopped. Always succeeds; later calls do nothing. Do not call it from the peer callback
  // (that runs on a loop, which cannot wait for itself).
  Status Close();

  const std::string& serviceType() const { return serviceType_; }
  // The advertisement as the caller gave it.
  std::optional<Advertisement> advertisement();
  // The instance name last announced (after a conflict "Name (2)" and so on); empty until the
  // first announcement.
  std::string InstanceName();
  // The current peer list (what the callback last received, or would now).
  std::vector<PeerService> Peers();

  // Entry points of the read loop and the DNS-SD bridge; public so that they can be driven
  // directly.
  void handlePacket(std::span<const uint8_t> packet, const IPv4Address& source);
  void ingestExternalPeers(const std::vector<PeerService>& peers);
  void pruneExpired();
  // Sends the probe or the announcement that claiming names asks for now (periodic thread).
  void advanceClaim();
  bool isOwnTXT(const TXTMap& txt);

 private:
  struct partialInstance {
    std::string instanceName;
    std::string serviceType;
    std::string hostTarget;
    uint16_t port = 0;
    TXTMap txt;
    IPv4Address addr;
    TimePoint expiresAt{};
    bool own = false;  // built from this device's own (looped-back) packets
  };
  struct hostAddress {
    IPv4Address addr;
    bool own = false;
  };

  Service(std::string serviceType, PeersCallback onPeers, ServiceOptions options);

  // `own`: the records are this device's own; they never change an entry another device made.
  bool ingestRecordsLocked(const std::vector<DnsRecord>& records, const IPv4Address& source, TimePoint now,
                           bool own);
  partialInstance* instanceForLocked(const std::string& fullName, TimePoint now, bool own, bool& changed);
  std::vector<PeerService> snapshotLocked(TimePoint now);
  // The claim's view of a received packet: answers queries for the announced names, and wakes
  // the periodic loop when the claim's schedule changed.
  void claimPacket(const DnsMessage& msg, const IPv4Address& source);
  // What to say goodbye to when the names are given up: the announced names, or the names being
  // probed unless another device is known to hold that instance name.
  std::optional<Advertisement> goodbyeLocked();
  std::chrono::milliseconds probeDelayLocked();
  void refreshOwnAddresses();
  std::optional<std::chrono::steady_clock::time_point> claimWake();
  void kickLoop();

  Result<std::vector<Candidate>> candidates();
  void sendMulticast(const Bytes& packet);
  void multicastAnnouncement(uint32_t ttl, const Advertisement& adv);
  void rejoinMulticastInterfaces();
  void refreshNow();
  void readLoop();
  void periodicLoop();
  // Runs fn on the periodic thread and waits for it (inline when there is no such thread or
  // when already on it).
  void runOnServiceThread(const std::function<void()>& fn);

  const std::string serviceType_;
  const PeersCallback onPeers_;
  const ServiceOptions options_;

  std::mutex mu_;  // guards adv_, claim_, announcedName_, rng_, instances_, hostAddrs_
  std::optional<Advertisement> adv_;
  std::unique_ptr<NameClaim> claim_;
  std::string announcedName_;
  uint64_t rng_ = 0;
  std::map<std::string, partialInstance> instances_;
  std::map<std::string, hostAddress> hostAddrs_;

  int fd_ = -1;
  int wakeFd_ = -1;
  std::mutex sendMu_;  // one packet's interface choice and send are not interleaved with another's
  std::unique_ptr<DnssdBridge> bridge_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  bool kicked_ = false;  // the claim's schedule changed: the periodic loop recomputes its wait
  std::thread readThread_;
  std::thread periodicThread_;
  std::atomic<std::thread::id> periodicId_{};
  std::once_flag closeOnce_;

  friend class DnssdBridge;
};

}  // namespace quornale::discovery
