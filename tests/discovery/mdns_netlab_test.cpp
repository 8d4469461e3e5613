// The mDNS service between hosts of a network lab: every socket here lives in a lab namespace,
// nothing multicasts on the machine's own interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "discovery/mdns.hpp"
#include "discovery/test_util.hpp"
#include "netlab/netlab.hpp"

namespace quornale::discovery {
namespace {

using namespace std::chrono_literals;
using netlab::HostOptions;
using netlab::NetLab;
using testing::WaitUntil;

constexpr const char* kType = "_quornale._tcp.local.";

IPv4Address Ip(const std::string& s) {
  return *IPv4Address::Parse(s);
}

// Collects every peer list a service reports.
class Recorder {
 public:
  PeersCallback Callback() {
    return [this](const std::vector<PeerService>& peers) {
      std::lock_guard lock(mu_);
      calls_.push_back(peers);
    };
  }
  std::vector<std::vector<PeerService>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<PeerService> Last() {
    std::lock_guard lock(mu_);
    return calls_.empty() ? std::vector<PeerService>() : calls_.back();
  }
  std::optional<PeerService> Find(const std::string& name) {
    for (const auto& p : Last()) {
      if (p.InstanceName == name) return p;
    }
    return std::nullopt;
  }
  bool Has(const std::string& name) { return Find(name).has_value(); }

 private:
  std::mutex mu_;
  std::vector<std::vector<PeerService>> calls_;
};

struct Seen {
  IPv4Address from;
  DnsMessage msg;
  std::chrono::steady_clock::time_point at{};
};

// A plain mDNS listener in one lab host that records every packet on the group, and sends
// queries and responses of its own.
class Sniffer {
 public:
  // Must be called inside the host's namespace.
  static std::unique_ptr<Sniffer> Open(const std::string& ifname) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMDNSPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return nullptr;
    }
    ip_mreqn mreq{};
    inet_pton(AF_INET, kMDNSGroup, &mreq.imr_multiaddr);
    mreq.imr_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      close(fd);
      return nullptr;
    }
    int loop = 0;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    return std::unique_ptr<Sniffer>(new Sniffer(fd));
  }
  ~Sniffer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::vector<Seen> Packets() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& cond,
               std::chrono::milliseconds limit = 20s) {
    return WaitUntil([&] { return cond(Packets()); }, limit);
  }
  void Send(const Bytes& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMDNSPort);
    inet_pton(AF_INET, kMDNSGroup, &to.sin_addr);
    ASSERT_EQ(sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
  }
  void Query(const std::vector<std::string>& names) {
    DnsMessage m;
    for (const auto& n : names) m.questions.push_back(DnsQuestion{n, kTypePTR, kClassIN});
    Send(*EncodeDnsMessage(m));
  }
  // A response announcing a bare instance, used as a barrier: the service reports it only
  // after it has handled every packet sent before.
  void AnnounceSentinel(const std::string& label) {
    DnsMessage m;
    m.response = true;
    DnsRecord srv;
    srv.type = kTypeSRV;
    srv.name = label + "." + kType;
    srv.ttl = 120;
    srv.port = 1;
    srv.target = "sentinel.local.";
    m.answers.push_back(srv);
    Send(*EncodeDnsMessage(m));
  }

 private:
  explicit Sniffer(int fd) : fd_(fd) {
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(kReadBufferSize);
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        auto msg = DecodeDnsMessage(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        if (!msg) continue;
        const auto* b = reinterpret_cast<const uint8_t*>(&from.sin_addr);
        std::lock_guard lock(mu_);
        seen_.push_back(
            Seen{IPv4Address(b[0], b[1], b[2], b[3]), std::move(*msg), std::chrono::steady_clock::now()});
      }
    });
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The instance label and TTL of an announcement (a response with a PTR for the service type).
struct Announcement {
  std::string label;
  uint32_t ttl = 0;
  TXTMap txt;
};
std::optional<Announcement> AsAnnouncement(const Seen& s) {
  if (!s.msg.response) return std::nullopt;
  Announcement a;
  bool found = false;
  for (const auto& r : s.msg.answers) {
    if (r.type == kTypePTR && r.name == kType) {
      a.label = r.target.substr(0, r.target.size() - std::string(kType).size() - 1);
      a.ttl = r.ttl;
      found = true;
    }
    if (r.type == kTypeTXT) a.txt = decodeTXTStrings(r.txt);
  }
  if (!found) return std::nullopt;
  return a;
}

std::vector<Announcement> AnnouncementsFrom(const std::vector<Seen>& seen, const IPv4Address& from) {
  std::vector<Announcement> out;
  for (const auto& s : seen) {
    if (s.from != from) continue;
    if (auto a = AsAnnouncement(s)) out.push_back(*a);
  }
  return out;
}

Advertisement MakeAdv(const std::string& name, const std::string& host, const std::string& ip,
                      std::string marker = "0") {
  return Advertisement{
      name,   kType,
      host,   53317,
      Ip(ip), {{"device_id", "id-" + host}, {"name", name}, {"protocol", "qbp1"}, {"m", std::move(marker)}}};
}

// Long periods, so that only the sends a test causes happen.
ServiceOptions Quiet() {
  ServiceOptions o;
  o.refreshInterval = std::chrono::hours(1);
  o.dnssdProgram.clear();
  return o;
}

std::unique_ptr<Service> StartIn(NetLab& lab, int host, std::optional<Advertisement> adv, PeersCallback cb,
                                 ServiceOptions opts = Quiet()) {
  auto r = lab.RunIn(host, [&] { return Service::Start(kType, adv, cb, opts); });
  if (!r) {
    ADD_FAILURE() << r.error().Text();
    return nullptr;
  }
  if (!*r) {
    ADD_FAILURE() << r->error().Text();
    return nullptr;
  }
  return std::move(**r);
}

std::unique_ptr<Sniffer> SnifferIn(NetLab& lab, int host) {
  auto r = lab.RunIn(host, [&] { return Sniffer::Open(lab.Interface(host)); });
  return r ? std::move(*r) : nullptr;
}

TEST(MdnsLab, TwoHostsDiscoverEachOtherWithinOneRefreshCycleAndLoseEachOtherOnClose) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  Recorder ra, rb;
  // The advertised address differs from the packet source, so the A record's is visible.
  ServiceOptions defaults;
  defaults.dnssdProgram.clear();
  auto a = StartIn(l, 0, MakeAdv("Alpha", "alpha", "10.231.7.77"), ra.Callback(), defaults);
  auto started = std::chrono::steady_clock::now();
  auto b = StartIn(l, 1, MakeAdv("Bravo", "bravo", l.Address(1)), rb.Callback(), defaults);
  ASSERT_TRUE(a && b);

  ASSERT_TRUE(WaitUntil([&] { return rb.Has("Alpha") && ra.Has("Bravo"); }, 30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, defaults.refreshInterval);

  // The first report that names Alpha is already complete.
  std::optional<PeerService> first;
  for (const auto& call : rb.Calls()) {
    for (const auto& p : call) {
      if (p.InstanceName == "Alpha" && !first) first = p;
    }
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Addr, Ip("10.231.7.77"));
  EXPECT_EQ(first->Port, 53317);
  EXPECT_EQ(first->HostTarget, "alpha.local.");
  EXPECT_EQ(first->TXT, MakeAdv("Alpha", "alpha", "10.231.7.77").TXT);
  EXPECT_EQ(ra.Find("Bravo")->Addr, Ip(l.Address(1)));
  // Each service also hears itself (multicast loopback); the engine filters that out.
  EXPECT_TRUE(ra.Has("Alpha"));

  // Closing A says goodbye: B drops it at once, long before its 120-second lease.
  auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->Close());
  // Well inside the 120-second lease, so only the goodbye can have removed it.
  EXPECT_TRUE(WaitUntil([&] { return !rb.Has("Alpha"); }, 15s)) << "the goodbye did not remove the peer";
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 15s);
  EXPECT_TRUE(rb.Has("Bravo"));
}

TEST(MdnsLab, RenameSaysGoodbyeBeforeTheNewAnnouncement) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(3);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto sniffer = SnifferIn(l, 1);
  ASSERT_TRUE(sniffer);
  Recorder rs, ro;
  auto svc = StartIn(l, 0, MakeAdv("Old Name", "h0", l.Address(0)), rs.Callback());
  auto observer = StartIn(l, 2, std::nullopt, ro.Callback());
  ASSERT_TRUE(svc && observer);
  const IPv4Address from = Ip(l.Address(0));
  ASSERT_TRUE(sniffer->WaitFor([&](auto& s) { return !AnnouncementsFrom(s, from).empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return ro.Has("Old Name"); }));

  svc->UpdateAdvertisement(MakeAdv("New Name", "h0", l.Address(0)));
  ASSERT_TRUE(sniffer->WaitFor([&](auto& s) {
    for (const auto& a : AnnouncementsFrom(s, from)) {
      if (a.label == "New Name") return true;
    }
    return false;
  }));
  auto seq = AnnouncementsFrom(sniffer->Packets(), from);
  // Old announcements, then exactly one goodbye for the old name, then the new name.
  size_t goodbye = seq.size(), firstNew = seq.size();
  for (size_t i = 0; i < seq.size(); ++i) {
    if (seq[i].ttl == 0 && goodbye == seq.size()) goodbye = i;
    if (seq[i].label == "New Name" && firstNew == seq.size()) firstNew = i;
  }
  ASSERT_LT(goodbye, seq.size()) << "no goodbye was sent";
  EXPECT_EQ(seq[goodbye].label, "Old Name");
  EXPECT_LT(goodbye, firstNew);
  EXPECT_EQ(seq[firstNew].ttl, kAnnounceTTL);
  for (size_t i = 0; i < goodbye; ++i) EXPECT_EQ(seq[i].label, "Old Name");

  // The observer never lists both names at once.
  ASSERT_TRUE(WaitUntil([&] { return ro.Has("New Name"); }));
  for (const auto& call : ro.Calls()) {
    bool oldSeen = false, newSeen = false;
    for (const auto& p : call) {
      oldSeen |= p.InstanceName == "Old Name";
      newSeen |= p.InstanceName == "New Name";
    }
    EXPECT_FALSE(oldSeen && newSeen);
  }

  // Changing only TXT attributes or the port says no goodbye.
  auto changed = MakeAdv("New Name", "h0", l.Address(0), "1");
  changed.Port = 50000;
  svc->UpdateAdvertisement(changed);
  ASSERT_TRUE(sniffer->WaitFor([&](auto& s) {
    auto all = AnnouncementsFrom(s, from);
    return !all.empty() && all.back().txt["m"] == "1";
  }));
  auto after = AnnouncementsFrom(sniffer->Packets(), from);
  size_t goodbyes = 0;
  for (const auto& a : after) goodbyes += a.ttl == 0 ? 1 : 0;
  EXPECT_EQ(goodbyes, 1u);
  ASSERT_TRUE(WaitUntil([&] {
    auto p = ro.Find("New Name");
    return p && p->Port == 50000;
  }));
}

TEST(MdnsLab, QueriesForOwnNamesAreAnsweredOnceAndOthersNot) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto sniffer = SnifferIn(l, 1);
  ASSERT_TRUE(sniffer);
  Recorder rec;
  auto svc = StartIn(l, 0, MakeAdv("Desk Top", "desk-host", l.Address(0)), rec.Callback());
  ASSERT_TRUE(svc);
  const IPv4Address from = Ip(l.Address(0));
  int marker = 0;
  int sentinel = 0;

  // Everything the service sent before this call has reached the sniffer afterwards: the
  // sentinel shows the read loop handled all earlier packets, and the marker announcement
  // (sent after that) arrives behind every earlier send. Returns the number of announcements
  // seen so far, the marker included.
  auto barrier = [&]() -> size_t {
    std::string label = "Sentinel" + std::to_string(++sentinel);
    sniffer->AnnounceSentinel(label);
    EXPECT_TRUE(WaitUntil([&] { return rec.Has(label); })) << label;
    std::string m = std::to_string(++marker);
    svc->UpdateAdvertisement(MakeAdv("Desk Top", "desk-host", l.Address(0), m));
    size_t count = 0;
    EXPECT_TRUE(sniffer->WaitFor([&](auto& s) {
      auto all = AnnouncementsFrom(s, from);
      count = all.size();
      return !all.empty() && all.back().txt["m"] == m;
    })) << "marker "
        << m;
    return count;
  };

  struct Case {
    std::vector<std::vector<std::string>> queries;  // one packet per entry
    size_t answers;
  } cases[] = {
      {{{"nobody.local."}}, 0},
      {{{"DESK-HOST.local."}}, 1},
      {{{"desk top._Quornale._TCP.local."}}, 1},
      {{{"_QUORNALE._tcp.local."}}, 1},
      {{{"Desk Top._quornale._tcp.local.", "desk-host.local.", "_quornale._tcp.local."}}, 1},
      {{{"nobody.local."}, {"other._quornale._tcp.local."}, {"desk-host.local."}}, 1},
  };
  size_t before = barrier();
  for (const auto& c : cases) {
    for (const auto& q : c.queries) sniffer->Query(q);
    size_t after = barrier();
    // Minus one for the marker itself.
    EXPECT_EQ(after - before - 1, c.answers) << c.queries.front().front();
    before = after;
  }
}

TEST(MdnsLab, AnExpiredRecordIsPruned) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  ManualClock clock;
  Recorder rb;
  ServiceOptions opts = Quiet();
  opts.clock = clock.AsClock();
  opts.pruneInterval = 20ms;
  auto b = StartIn(l, 1, std::nullopt, rb.Callback(), opts);
  ASSERT_TRUE(b);
  // A single announcement from a plain socket: nothing will ever refresh it.
  auto sender = SnifferIn(l, 0);
  ASSERT_TRUE(sender);
  auto packet = BuildAnnouncementPacket(120, "Quiet", kType, "quiet", 4000, Ip(l.Address(0)), {{"a", "1"}});
  ASSERT_TRUE(packet);
  sender->Send(*packet);
  ASSERT_TRUE(WaitUntil([&] { return rb.Has("Quiet"); }));
  size_t reports = rb.Calls().size();

  clock.Advance(119s);
  EXPECT_EQ(b->Peers().size(), 1u);  // still within its TTL
  clock.Advance(1s);
  EXPECT_TRUE(WaitUntil([&] { return !rb.Has("Quiet"); }, 10s)) << "the expired peer was not pruned";
  EXPECT_EQ(rb.Calls().size(), reports + 1);
  EXPECT_TRUE(b->Peers().empty());
}

TEST(MdnsLab, AHostWithoutLANCandidateAnnouncesOnceOnItsDefaultInterface) {
  QUORNALE_NETLAB_REQUIRE();
  // docker0 is never a LAN interface; the routing table still sends multicast through it.
  std::vector<HostOptions> hosts(3);
  hosts[0].ifname = "docker0";
  auto lab = NetLab::Create(hosts);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto candidates = l.RunIn(0, [] { return DiscoverLANIPv4(); });
  ASSERT_TRUE(candidates && *candidates);
  ASSERT_TRUE((*candidates)->empty());

  auto sniffer = SnifferIn(l, 1);
  ASSERT_TRUE(sniffer);
  Recorder ra, rb;
  auto a = StartIn(l, 0, MakeAdv("Offline", "offline", l.Address(0)), ra.Callback());
  auto b = StartIn(l, 2, MakeAdv("Peer", "peer", l.Address(2)), rb.Callback());
  ASSERT_TRUE(a && b);
  const IPv4Address from = Ip(l.Address(0));

  ASSERT_TRUE(WaitUntil([&] { return rb.Has("Offline"); }));
  EXPECT_EQ(rb.Find("Offline")->Addr, from);
  // It also receives (the fallback group joins).
  ASSERT_TRUE(WaitUntil([&] { return ra.Has("Peer"); }));

  // One UpdateAdvertisement, one packet on the wire.
  a->UpdateAdvertisement(MakeAdv("Offline", "offline", l.Address(0), "x"));
  a->UpdateAdvertisement(MakeAdv("Offline", "offline", l.Address(0), "y"));
  ASSERT_TRUE(sniffer->WaitFor([&](auto& s) {
    auto all = AnnouncementsFrom(s, from);
    return !all.empty() && all.back().txt["m"] == "y";
  }));
  size_t xs = 0;
  for (const auto& ann : AnnouncementsFrom(sniffer->Packets(), from))
    xs += ann.txt.count("m") && ann.txt.at("m") == "x" ? 1 : 0;
  EXPECT_EQ(xs, 1u);
}

TEST(MdnsLab, EachLANInterfaceGetsItsOwnCopyAndIsListenedOn) {
  QUORNALE_NETLAB_REQUIRE();
  // Host 0 sits on both lab networks; hosts 1 and 2 see one network each; host 3 runs a peer on
  // the second network.
  std::vector<HostOptions> hosts(4);
  hosts[0].extra.push_back(netlab::ExtraInterface{"en1", 1, ""});
  hosts[2].network = 1;
  hosts[3].network = 1;
  netlab::LabOptions opts;
  opts.networks = 2;
  auto lab = NetLab::Create(hosts, opts);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto candidates = l.RunIn(0, [] { return DiscoverLANIPv4(); });
  ASSERT_TRUE(candidates && *candidates);
  ASSERT_EQ((*candidates)->size(), 2u);
  EXPECT_EQ((**candidates)[0].InterfaceName, "en1");  // en1 is preferred over eth0

  auto onFirst = SnifferIn(l, 1);
  auto onSecond = SnifferIn(l, 2);
  ASSERT_TRUE(onFirst && onSecond);
  Recorder ra, rb;
  auto a = StartIn(l, 0, MakeAdv("Dual", "dual", l.Address(0)), ra.Callback());
  auto b = StartIn(l, 3, MakeAdv("Second", "second", l.Address(3)), rb.Callback());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WaitUntil([&] { return rb.Has("Dual") && ra.Has("Second"); }));

  a->UpdateAdvertisement(MakeAdv("Dual", "dual", l.Address(0), "x"));
  a->UpdateAdvertisement(MakeAdv("Dual", "dual", l.Address(0), "y"));
  struct Side {
    Sniffer* sniffer;
    IPv4Address from;  // the address of host 0 on that network
  } sides[] = {{onFirst.get(), Ip(l.Address(0))}, {onSecond.get(), Ip(l.ExtraAddress(0, 0))}};
  for (const auto& side : sides) {
    ASSERT_TRUE(side.sniffer->WaitFor([&](auto& s) {
      auto all = AnnouncementsFrom(s, side.from);
      return !all.empty() && all.back().txt["m"] == "y";
    })) << side.from.ToString();
    size_t xs = 0;
    for (const auto& ann : AnnouncementsFrom(side.sniffer->Packets(), side.from)) {
      xs += ann.txt.count("m") && ann.txt.at("m") == "x" ? 1 : 0;
    }
    EXPECT_EQ(xs, 1u) << side.from.ToString();
  }
}

TEST(MdnsLab, CloseWaitsForTheLoopsAndTheServiceCanBeDroppedFromAnyThread) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto sniffer = SnifferIn(l, 1);
  ASSERT_TRUE(sniffer);
  Recorder ra;
  auto a = StartIn(l, 0, MakeAdv("Leaving", "leaving", l.Address(0)), ra.Callback());
  ASSERT_TRUE(a);
  const IPv4Address from = Ip(l.Address(0));
  // Dropped on this (non-lab) thread: the goodbye still leaves through the lab interface.
  a.reset();
  ASSERT_TRUE(sniffer->WaitFor([&](auto& s) {
    for (const auto& ann : AnnouncementsFrom(s, from)) {
      if (ann.ttl == 0 && ann.label == "Leaving") return true;
    }
    return false;
  }));
  // A Refresh or UpdateAdvertisement after Close sends nothing and does not hang.
  auto b = StartIn(l, 0, MakeAdv("Again", "again", l.Address(0)), ra.Callback());
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->Close());
  b->Refresh();
  b->UpdateAdvertisement(MakeAdv("Again2", "again", l.Address(0)));
  EXPECT_TRUE(b->Close());
}

TEST(MdnsLab, TheDnssdBridgeRunsBesideTheSocketWhenTheToolIsOnPath) {
  QUORNALE_NETLAB_REQUIRE();
  testing::TempDir dir;
  dir.Write("dns-sd",
            "#!/bin/sh\n"
            "DIR=\"$(dirname \"$0\")\"\n"
            "case \"$1\" in\n"
            "  -R) echo \"$$\" > \"$DIR/registration.pid\"; exec sleep 600 ;;\n"
            "  -Z) printf '%s\\n' 'Bridged._quornale._tcp SRV 0 0 7000 10.231.7.200.' "
            "'Bridged._quornale._tcp TXT \"device_id=other\"'; exec sleep 600 ;;\n"
            "esac\n"
            "exit 1\n",
            true);
  testing::PathPrefix path(dir.path());
  auto lab = NetLab::Create(1);
  ASSERT_TRUE(lab) << lab.error().Text();
  Recorder rec;
  ServiceOptions opts;
  auto svc = StartIn(**lab, 0, MakeAdv("Bridging", "bridging", (*lab)->Address(0)), rec.Callback(), opts);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitUntil([&] { return rec.Has("Bridged"); }));
  EXPECT_EQ(rec.Find("Bridged")->Addr, Ip("10.231.7.200"));
  EXPECT_EQ(rec.Find("Bridged")->TXT, (TXTMap{{"device_id", "other"}}));
  ASSERT_TRUE(WaitUntil([&] { return !dir.Read("registration.pid").empty(); }));
  pid_t reg = static_cast<pid_t>(std::stol(dir.Read("registration.pid")));
  EXPECT_EQ(kill(reg, 0), 0);
  ASSERT_TRUE(svc->Close());
  EXPECT_NE(kill(reg, 0), 0) << "the registration outlived the service";
}

// ---------------------------------------------------------------------------------------------
// Names are claimed on the link: probed before they are announced, renamed when another device
// holds them, defended afterwards.

// The peer whose TXT carries this device id, in the last list reported.
std::optional<PeerService> FindByID(Recorder& r, const std::string& id) {
  for (const auto& p : r.Last()) {
    auto it = p.TXT.find("device_id");
    if (it != p.TXT.end() && it->second == id) return p;
  }
  return std::nullopt;
}

bool IsProbe(const Seen& s) {
  return !s.msg.response && !s.msg.authorities.empty();
}

// The SRV target and the A record of the last announcement from an address.
struct HostSeen {
  std::string srvTarget;
  std::string aName;
  IPv4Address a;
};
std::optional<HostSeen> LastHostFrom(const std::vector<Seen>& seen, const IPv4Address& from) {
  std::optional<HostSeen> out;
  for (const auto& s : seen) {
    if (s.from != from || !AsAnnouncement(s)) continue;
    HostSeen h;
    for (const auto& r : s.msg.answers) {
      if (r.type == kTypeSRV) h.srvTarget = r.target;
      if (r.type == kTypeA) {
        h.aName = r.name;
        h.a = r.a;
      }
    }
    out = h;
  }
  return out;
}

TEST(MdnsLab, ThreeProbesGoOutBeforeTheFirstAnnouncement) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto sniffer = SnifferIn(l, 1);
  ASSERT_TRUE(sniffer);
  Recorder rec;
  std::vector<std::string> names;
  std::mutex namesMu;
  ServiceOptions opts = Quiet();
  opts.onInstanceName = [&](const std::string& n) {
    std::lock_guard lock(namesMu);
    names.push_back(n);
  };
  const IPv4Address from = Ip(l.Address(0));
  const auto started = std::chrono::steady_clock::now();
  auto svc = StartIn(l, 0, MakeAdv("Studio", "h0", l.Address(0)), rec.Callback(), opts);
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->InstanceName(), "");  // nothing announced yet
  ASSERT_TRUE(sniffer->WaitFor([&](auto& s) { return !AnnouncementsFrom(s, from).empty(); }));

  auto seen = sniffer->Packets();
  std::vector<Seen> probes;
  std::optional<Seen> first;
  for (const auto& p : seen) {
    if (p.from != from) continue;
    if (AsAnnouncement(p)) {
      first = p;
      break;
    }
    if (IsProbe(p)) probes.push_back(p);
  }
  ASSERT_TRUE(first);
  ASSERT_EQ(probes.size(), 3u);
  for (const auto& p : probes) {
    ASSERT_EQ(p.msg.questions.size(), 2u);
    EXPECT_EQ(p.msg.questions[0].name, std::string("Studio.") + kType);
    EXPECT_EQ(p.msg.questions[1].name, "h0.local.");
    EXPECT_EQ(p.msg.authorities.size(), 3u);  // SRV, TXT, A
  }
  // Three probes a quarter second apart and a quarter second of silence: never sooner.
  const auto firstAnnouncement = first->at - started;
  EXPECT_GE(firstAnnouncement, 750ms);
  std::cout << "first announcement "
            << std::chrono::duration_cast<std::chrono::milliseconds>(firstAnnouncement).count()
            << " ms after start\n";
  EXPECT_EQ(AsAnnouncement(*first)->label, "Studio");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(namesMu);
    return !names.empty();
  }));
  EXPECT_EQ(svc->InstanceName(), "Studio");
  std::lock_guard lock(namesMu);
  EXPECT_EQ(names, std::vector<std::string>{"Studio"});
}

TEST(MdnsLab, ThreeHostsWithOneNameTakeNameName2AndName3AndSeeEachOther) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(3);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  Recorder recs[3];
  std::unique_ptr<Service> svcs[3];
  for (int i = 0; i < 3; ++i) {
    svcs[i] = StartIn(l, i, MakeAdv("Studio", "h" + std::to_string(i), l.Address(i)), recs[i].Callback());
    ASSERT_TRUE(svcs[i]);
  }
  auto names = [&] {
    std::set<std::string> out;
    for (auto& s : svcs) out.insert(s->InstanceName());
    return out;
  };
  const std::set<std::string> want = {"Studio", "Studio (2)", "Studio (3)"};
  ASSERT_TRUE(WaitUntil([&] { return names() == want; }, 60s))
      << svcs[0]->InstanceName() << " / " << svcs[1]->InstanceName() << " / " << svcs[2]->InstanceName();
  // Each lists the other two under the names they announce, and "Studio" as the name users see.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 3; ++j) {
            if (i == j) continue;
            auto p = FindByID(recs[i], "id-h" + std::to_string(j));
            if (!p || p->InstanceName != svcs[j]->InstanceName() || p->Addr != Ip(l.Address(j))) return false;
          }
        }
        return true;
      },
      30s));
  for (int i = 0; i < 3; ++i) {
    for (const auto& p : recs[i].Last()) EXPECT_EQ(p.TXT.at("name"), "Studio");
    // The advertisement given by the caller is never renamed.
    EXPECT_EQ(svcs[i]->advertisement()->InstanceName, "Studio");
  }
  EXPECT_EQ(names(), want);
}

TEST(MdnsLab, AHostStartingBesideAHolderOfItsNameRenamesAndTheHolderKeepsIt) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(3);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto sniffer = SnifferIn(l, 2);
  ASSERT_TRUE(sniffer);
  Recorder r0, r1;
  std::atomic<int> holderReports{0};
  ServiceOptions holderOpts = Quiet();
  holderOpts.onInstanceName = [&](const std::string&) { ++holderReports; };
  auto holder = StartIn(l, 0, MakeAdv("Studio", "h0", l.Address(0)), r0.Callback(), holderOpts);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitUntil([&] { return holder->InstanceName() == "Studio"; }));

  auto late = StartIn(l, 1, MakeAdv("Studio", "h1", l.Address(1)), r1.Callback());
  ASSERT_TRUE(late);
  ASSERT_TRUE(WaitUntil([&] { return late->InstanceName() == "Studio (2)"; }));
  ASSERT_TRUE(WaitUntil([&] {
    auto a = FindByID(r1, "id-h0");
    auto b = FindByID(r0, "id-h1");
    return a && a->InstanceName == "Studio" && b && b->InstanceName == "Studio (2)";
  }));
  EXPECT_EQ(holder->InstanceName(), "Studio");
  EXPECT_EQ(holderReports.load(), 1);
  // The newcomer never announced (nor said goodbye to) the name it did not get.
  for (const auto& a : AnnouncementsFrom(sniffer->Packets(), Ip(l.Address(1)))) {
    EXPECT_EQ(a.label, "Studio (2)");
  }
  // Its own record in its cache is its own; the holder's entry is the holder's.
  EXPECT_EQ(FindByID(r1, "id-h0")->Addr, Ip(l.Address(0)));
}

TEST(MdnsLab, AHostNameHeldByAnotherDeviceIsRenamedToo) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(3);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto sniffer = SnifferIn(l, 2);
  ASSERT_TRUE(sniffer);
  Recorder r0, r1;
  // Two devices whose host labels agree (as with machines cloned from one image).
  auto holder = StartIn(l, 0, MakeAdv("Alpha", "box", l.Address(0)), r0.Callback());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitUntil([&] { return holder->InstanceName() == "Alpha"; }));
  Advertisement second = MakeAdv("Bravo", "box", l.Address(1));
  second.TXT["device_id"] = "id-second";
  auto late = StartIn(l, 1, second, r1.Callback());
  ASSERT_TRUE(late);

  ASSERT_TRUE(sniffer->WaitFor([&](auto& s) { return !AnnouncementsFrom(s, Ip(l.Address(1))).empty(); }));
  auto host1 = LastHostFrom(sniffer->Packets(), Ip(l.Address(1)));
  ASSERT_TRUE(host1);
  EXPECT_EQ(host1->srvTarget, "box-2.local.");
  EXPECT_EQ(host1->aName, "box-2.local.");
  EXPECT_EQ(host1->a, Ip(l.Address(1)));
  EXPECT_EQ(late->InstanceName(), "Bravo");  // the instance name was free

  // Each reaches the other at the other's own address.
  ASSERT_TRUE(WaitUntil([&] {
    auto b = FindByID(r0, "id-second");
    auto a = FindByID(r1, "id-box");
    return a && b && b->Addr == Ip(l.Address(1)) && a->Addr == Ip(l.Address(0));
  }));
  EXPECT_EQ(FindByID(r0, "id-second")->HostTarget, "box-2.local.");
  // The holder still announces its host name unchanged (it answers the newcomer's browse query).
  auto host0 = LastHostFrom(sniffer->Packets(), Ip(l.Address(0)));
  ASSERT_TRUE(host0);
  EXPECT_EQ(host0->srvTarget, "box.local.");
}

TEST(MdnsLab, ADeviceNameChangeIsProbedAndANameHeldElsewhereIsNotTaken) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(3);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto sniffer = SnifferIn(l, 2);
  ASSERT_TRUE(sniffer);
  Recorder r0, r1;
  auto alpha = StartIn(l, 0, MakeAdv("Alpha", "h0", l.Address(0)), r0.Callback());
  auto bravo = StartIn(l, 1, MakeAdv("Bravo", "h1", l.Address(1)), r1.Callback());
  ASSERT_TRUE(alpha && bravo);
  ASSERT_TRUE(
      WaitUntil([&] { return alpha->InstanceName() == "Alpha" && bravo->InstanceName() == "Bravo"; }));
  ASSERT_TRUE(WaitUntil([&] { return r0.Has("Bravo"); }));

  // The user of the second device picks the name the first one holds.
  bravo->UpdateAdvertisement(MakeAdv("Alpha", "h1", l.Address(1)));
  ASSERT_TRUE(WaitUntil([&] { return bravo->InstanceName() == "Alpha (2)"; }));
  ASSERT_TRUE(WaitUntil([&] {
    auto p = FindByID(r0, "id-h1");
    return p && p->InstanceName == "Alpha (2)" && !r0.Has("Bravo");
  }));
  EXPECT_EQ(FindByID(r0, "id-h1")->TXT.at("name"), "Alpha");
  EXPECT_EQ(alpha->InstanceName(), "Alpha");
  EXPECT_EQ(bravo->advertisement()->InstanceName, "Alpha");
  // The old name was given up; the held one was never announced by the second device.
  bool goodbye = false;
  for (const auto& a : AnnouncementsFrom(sniffer->Packets(), Ip(l.Address(1)))) {
    EXPECT_NE(a.label, "Alpha");
    goodbye |= a.label == "Bravo" && a.ttl == 0;
  }
  EXPECT_TRUE(goodbye);
}

}  // namespace
}  // namespace quornale::discovery
