/*
 * Checks how a LAN address is chosen, first rule by rule and then as a whole. Separate tests cover
 * address parsing, excluded interface names, the ranking of names, the private ranges and the raw
 * address forms. The candidate test then runs these rules together on a made-up interface list,
 * and the last test applies them to the interfaces of the machine it runs on.
 */
#include "discovery/netif.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quornale::discovery {
namespace {

IPv4Address Ip(const char* s) {
  return *IPv4Address::Parse(s);
}

// Builds an interface that is up and supports multicast, so that a test can switch off one
// property and know it alone is the reason for a rejection.
InterfaceInfo Up(std::string name, int index, std::vector<std::string> addrs) {
  InterfaceInfo i;
  i.name = std::move(name);
  i.index = index;
  i.up = true;
  i.multicast = true;
  for (const auto& a : addrs) {
    auto ip = Ip(a.c_str());
    // Stores the four raw bytes, the plain form that extractIPv4 accepts.
    i.addresses.emplace_back(ip.bytes().begin(), ip.bytes().end());
  }
  return i;
}

TEST(IPv4Address, ParsesOnlyStrictDottedDecimal) {
  EXPECT_EQ(Ip("10.0.0.7").ToString(), "10.0.0.7");
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "10.0.0.1.", "01.2.3.4", "1.2.3.4 ", "a.b.c.d",
                          "1..2.3", "::ffff:10.0.0.1", "1.2.3.-4"}) {
    EXPECT_FALSE(IPv4Address::Parse(bad)) << bad;
  }
  EXPECT_FALSE(IPv4Address().valid());
  EXPECT_EQ(IPv4Address().ToString(), "");
}

TEST(Netif, ExcludedNamesIgnoreCaseAndSurroundingSpace) {
  for (const char* name :
       {"",           "  ",          "lo",        "lo0",       "tun0",    "tap1",  "ppp0",   "wg0",
        "tailscale0", "zt7",         "ZEROTIER1", "Docker0",   "br-1234", "veth9", "virbr0", "vmnet8",
        "vboxnet0",   "kube-bridge", "cni0",      "flannel.1", "utun3",   "awdl0", "llw0",   "anpi0",
        "gif0",       "stf0",        "ap1",       "pktap0",    "ipsec0",  "feth1", " tun0 "}) {
    EXPECT_TRUE(isExcludedInterfaceName(name)) << "'" << name << "'";
  }
  // Near misses of the excluded names: "br-1234" is refused but "br0" and "bridge100" are not, so
  // the hyphen matters.
  for (const char* name : {"en0", "eth0", "wlan0", "bridge100", "enp3s0", "br0"}) {
    EXPECT_FALSE(isExcludedInterfaceName(name)) << name;
  }
}

// The order the priorities produce, most preferred first; names in one tier rank alike. (The
// numbers themselves mean nothing outside this order.)
TEST(Netif, InterfacePriorityOrder) {
  const std::vector<std::vector<const char*>> tiers = {
      {"en0", "EN0"}, {"en1"}, {"en5", "enp3s0"}, {"bridge100"}, {"eth0", "wlan0"}};
  for (size_t t = 0; t < tiers.size(); ++t) {
    for (const char* name : tiers[t]) {
      EXPECT_EQ(interfacePriority(name), interfacePriority(tiers[t][0])) << name;
      // A larger number means less preferred. Names in a tier are equal, so comparing with the
      // first name of the tier before is enough to prove the whole order.
      if (t > 0) EXPECT_GT(interfacePriority(name), interfacePriority(tiers[t - 1][0])) << name;
    }
  }
}

TEST(Netif, PrivateLANAddresses) {
  for (const char* ok : {"10.0.0.1", "10.255.255.254", "172.16.0.1", "172.31.255.1", "192.168.1.20"}) {
    EXPECT_TRUE(isPrivateLANIPv4(Ip(ok))) << ok;
  }
  for (const char* no :
       {"127.0.0.1", "169.254.10.10", "100.72.1.3", "100.64.0.5", "172.15.0.1", "172.32.0.1", "192.169.0.1",
        "8.8.8.8", "224.0.0.251", "239.1.1.1", "0.0.0.0", "255.255.255.255"}) {
    EXPECT_FALSE(isPrivateLANIPv4(Ip(no))) << no;
  }
  EXPECT_FALSE(isPrivateLANIPv4(IPv4Address()));
}

TEST(Netif, ExtractIPv4AcceptsPlainAndMappedForms) {
  EXPECT_EQ(extractIPv4({10, 0, 0, 7}), Ip("10.0.0.7"));
  std::vector<uint8_t> mapped(16, 0);
  // The IPv4-mapped form is ten zero bytes, two 0xff bytes and then the address, here
  // ::ffff:192.168.1.2.
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192, mapped[13] = 168, mapped[14] = 1, mapped[15] = 2;
  EXPECT_EQ(extractIPv4(mapped), Ip("192.168.1.2"));
  mapped[0] = 0xfe;  // a real IPv6 address
  // The last six bytes are unchanged, so this fails unless the leading zeros are checked too.
  EXPECT_FALSE(extractIPv4(mapped).valid());
  EXPECT_FALSE(extractIPv4({1, 2, 3}).valid());
  EXPECT_FALSE(extractIPv4({}).valid());
}

TEST(Netif, CandidatesInPreferenceOrder) {
  // en0 before en5 (priority); utun excluded; en0 before bridge100; link-local and CGNAT dropped.
  std::vector<InterfaceInfo> ifs = {
      Up("en5", 7, {"10.0.0.7"}),
      Up("utun3", 9, {"10.8.0.2"}),
      Up("bridge100", 11, {"192.168.64.1"}),
      Up("en0", 4, {"192.168.1.20", "172.20.1.5"}),
      Up("en7", 12, {"169.254.10.10"}),
      Up("en8", 13, {"100.72.1.3"}),
  };
  // The name and address would pass, so only the down flag keeps this one out; the point-to-point
  // interface below works the same way.
  auto down = Up("en1", 5, {"10.1.1.1"});
  down.up = false;
  ifs.push_back(down);
  auto p2p = Up("en2", 6, {"10.2.2.2"});
  p2p.pointToPoint = true;
  ifs.push_back(p2p);

  auto got = selectCandidates(ifs);
  // Each usable address is a candidate of its own, so en0 counts twice. Its addresses come out in
  // ascending order, the reverse of the input.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Candidate{"en0", 4, Ip("172.20.1.5"), interfacePriority("en0")}));
  EXPECT_EQ(got[1], (Candidate{"en0", 4, Ip("192.168.1.20"), interfacePriority("en0")}));
  EXPECT_EQ(got[2], (Candidate{"en5", 7, Ip("10.0.0.7"), interfacePriority("en5")}));
  EXPECT_EQ(got[3], (Candidate{"bridge100", 11, Ip("192.168.64.1"), interfacePriority("bridge100")}));
}

TEST(Netif, DiscoverReadsTheRealInterfaceList) {
  // Whatever this machine has, every candidate must satisfy the rules.
  auto list = DiscoverLANIPv4();
  // A failed lookup fails the test, but an empty list does not, since the machine may have no LAN.
  ASSERT_TRUE(list) << list.error().Text();
  for (const auto& c : *list) {
    EXPECT_FALSE(isExcludedInterfaceName(c.InterfaceName));
    EXPECT_TRUE(isPrivateLANIPv4(c.IP));
    EXPECT_GT(c.InterfaceIndex, 0);
  }
  auto preferred = PreferredLANIPv4();
  // Checks only that a preferred address exists exactly when there are candidates, because the
  // address itself depends on the machine.
  EXPECT_EQ(preferred.has_value(), !list->empty());
}

}  // namespace
}  // namespace quornale::discovery
