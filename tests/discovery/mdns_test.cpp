/*
 * Checks the multicast DNS code at two levels. The first tests call the name and TXT helpers
 * directly, then build announcement and browse packets and decode them again to compare the
 * records. The CacheTest cases work from the receiving side: small record builders fill Response,
 * which encodes a real packet, and the packet goes through handlePacket of a service without a
 * socket. Change reports land in calls_ as whole snapshots, so a test can check both how often the
 * service reported and what it held. Time comes from a manual clock, so lifetimes are checked
 * without waiting.
 */
#include "discovery/mdns.hpp"

#include <gtest/gtest.h>

namespace quornale::discovery {
namespace {

using namespace std::chrono_literals;
constexpr const char* kType = "_quornale._tcp.local.";

// Dereferences the parse result unchecked, so pass valid dotted-decimal literals only.
IPv4Address Ip(const char* s) {
  return *IPv4Address::Parse(s);
}

TEST(SanitizeInstanceName, Table) {
  struct Case {
    std::string in;
    // Used when nothing is left of the input after cleaning. It is cleaned by the same rules, and
    // if it is empty as well the result is "Quornale".
    std::string fallback;
    std::string want;
  } cases[] = {
      {"  Studio Mac  ", "F", "Studio Mac"},
      {"a.b\\c\x01"
       "d\x7f"
       "e",
       "F", "abcde"},
      {"...", "Quornale", "Quornale"},
      {"", "quornale-host", "quornale-host"},
      {" \t\n", "", "Quornale"},
      {"Zoë’s 电脑 🎉", "F", "Zoë’s 电脑 🎉"},
      {"\xe3\x80\x80 Name \xc2\xa0", "F", "Name"},  // ideographic and no-break spaces trimmed
      {"\xe3\x80\x80\xe2\x80\x83", "Quornale Desktop", "Quornale Desktop"},  // only white space: the fallback
      {"", std::string(60, 'f') + "\xe3\x80\x80g", std::string(60, 'f')},    // a long fallback is cut too
      {"bad\xff"
       "byte",
       "F",
       "bad\xef\xbf\xbd"
       "byte"},  // invalid UTF-8 becomes U+FFFD
      {std::string(70, 'x'), "F", std::string(63, 'x')},
      {std::string(62, 'a') + "é", "F", std::string(62, 'a')},   // cut at a character boundary
      {std::string(61, 'a') + " é", "F", std::string(61, 'a')},  // trimmed again after the cut
      {std::string(20, 'a') + "." + std::string(50, 'b'), "F", std::string(20, 'a') + std::string(43, 'b')},
  };
  for (const auto& c : cases) {
    std::string got = SanitizeInstanceName(c.in, c.fallback);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    // A DNS label holds at most 63 bytes, and the limit counts bytes, not characters. In the long
    // fallback row, 60 + 3 + 1 = 64 bytes are cut to 63, which leaves the ideographic space at the
    // end; trimming that gives 60.
    EXPECT_LE(got.size(), 63u);
  }
}

TEST(Mdns, CanonicalDomain) {
  EXPECT_EQ(canonicalDomain(" _quornale._tcp.local "), "_quornale._tcp.local.");
  EXPECT_EQ(canonicalDomain("_quornale._tcp.local."), "_quornale._tcp.local.");
  // The empty name becomes the DNS root, a single dot.
  EXPECT_EQ(canonicalDomain(""), ".");
}

TEST(Mdns, EncodeTXTStringsSortsAndDropsOverlongStrings) {
  EXPECT_EQ(encodeTXTStrings({}), std::vector<std::string>{""});
  // A TXT string has a one-byte length, so key, "=" and value may take 255 bytes together. "edge="
  // plus 250 is exactly 255 and stays; "big=" plus 300 is 304 and is dropped whole, not cut.
  TXTMap txt{{"name", "Mac"}, {"big", std::string(300, 'v')}, {"Z", "1"}, {"edge", std::string(250, 'e')}};
  auto got = encodeTXTStrings(txt);
  // Sorting goes by byte value, so the upper-case "Z" comes before "edge".
  EXPECT_EQ(got, (std::vector<std::string>{"Z=1", "edge=" + std::string(250, 'e'), "name=Mac"}));
  // When nothing survives, one empty string remains, the same result as for an empty map, because
  // a TXT record may not be without strings.
  EXPECT_EQ(encodeTXTStrings({{"only", std::string(300, 'v')}}), std::vector<std::string>{""});
}

TEST(Mdns, DecodeTXTStrings) {
  // Entries without "=" or with an empty key are skipped, and the split is at the first "=", so
  // "k=v=w" gives "v=w". Keys are case-sensitive: "Key" and "key" stay apart, and the second "Key"
  // replaces the first.
  auto got = decodeTXTStrings({"", "novalue", "=x", "k=v=w", "Key=1", "key=2", "Key=3", "empty="});
  EXPECT_EQ(got, (TXTMap{{"k", "v=w"}, {"Key", "3"}, {"key", "2"}, {"empty", ""}}));
}

TEST(Mdns, AnnouncementPacketHasPtrSrvTxtAInOrder) {
  TXTMap txt{{"name", "Studio"}, {"big", std::string(300, 'x')}};
  // The inputs are deliberately untidy: the dot in the instance name must go, or it would split
  // the label in two, the type lacks its final dot, and the host has a space that must survive.
  auto packet = BuildAnnouncementPacket(120, "Studio.Mac", "_quornale._tcp.local", "host one", 53317,
                                        Ip("192.168.1.20"), txt);
  ASSERT_TRUE(packet) << packet.error().Text();
  auto msg = DecodeDnsMessage(*packet);
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ(msg->id, 0);
  EXPECT_TRUE(msg->response);
  EXPECT_TRUE(msg->authoritative);
  EXPECT_TRUE(msg->questions.empty());
  EXPECT_TRUE(msg->authorities.empty());
  EXPECT_TRUE(msg->additionals.empty());
  // Fatal on a wrong count, because the checks below index the answers directly.
  ASSERT_EQ(msg->answers.size(), 4u);
  const auto& a = msg->answers;
  EXPECT_EQ(a[0].type, kTypePTR);
  EXPECT_EQ(a[0].name, kType);
  EXPECT_EQ(a[0].target, std::string("StudioMac.") + kType);
  EXPECT_EQ(a[1].type, kTypeSRV);
  EXPECT_EQ(a[1].name, std::string("StudioMac.") + kType);
  EXPECT_EQ(a[1].port, 53317);
  EXPECT_EQ(a[1].priority, 0);
  EXPECT_EQ(a[1].weight, 0);
  EXPECT_EQ(a[1].target, "host one.local.");
  EXPECT_EQ(a[2].type, kTypeTXT);
  // The 304-byte "big" entry is left out without making the whole packet fail.
  EXPECT_EQ(a[2].txt, std::vector<std::string>{"name=Studio"});
  EXPECT_EQ(a[3].type, kTypeA);
  EXPECT_EQ(a[3].name, "host one.local.");
  EXPECT_EQ(a[3].a, Ip("192.168.1.20"));
  for (const auto& r : a) {
    EXPECT_EQ(r.ttl, 120u);
    EXPECT_EQ(r.cls, kClassIN);  // no cache-flush bit
  }

  // TTL 0 marks a goodbye. The empty instance and host names also exercise the built-in defaults,
  // "Quornale" and "quornale-host".
  auto goodbye = BuildAnnouncementPacket(0, "", kType, "", 1, IPv4Address(), {});
  ASSERT_TRUE(goodbye);
  auto g = DecodeDnsMessage(*goodbye);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->answers.size(), 3u);  // no A record without an address
  EXPECT_EQ(g->answers[0].target, std::string("Quornale.") + kType);
  EXPECT_EQ(g->answers[1].target, "quornale-host.local.");
  EXPECT_EQ(g->answers[2].txt, std::vector<std::string>{""});
  for (const auto& r : g->answers) EXPECT_EQ(r.ttl, 0u);
}

TEST(Mdns, OverlongNamesFailToBuild) {
  std::string longType;
  // Each label is 61 bytes, within the 63-byte label limit, so only the total can be at fault: 5 *
  // 62 + 6 = 316 bytes, over the 255 allowed for a name.
  for (int i = 0; i < 5; ++i) longType += "_" + std::string(60, 'a') + ".";
  longType += "local.";
  ASSERT_GT(longType.size(), 255u);
  EXPECT_FALSE(BuildAnnouncementPacket(120, "x", longType, "h", 1, IPv4Address(), {}));
  EXPECT_FALSE(BuildBrowseQuery(longType));
  EXPECT_FALSE(BuildBrowseQuery("a.." + std::string(kType)));  // empty label
}

TEST(Mdns, BrowseQuery) {
  // Passed without the final dot; the question must come back in canonical form.
  auto packet = BuildBrowseQuery("_quornale._tcp.local");
  ASSERT_TRUE(packet);
  auto msg = DecodeDnsMessage(*packet);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->id, 0);
  EXPECT_FALSE(msg->response);
  EXPECT_FALSE(msg->authoritative);
  ASSERT_EQ(msg->questions.size(), 1u);
  EXPECT_EQ(msg->questions[0].name, kType);
  EXPECT_EQ(msg->questions[0].type, kTypePTR);
  EXPECT_EQ(msg->questions[0].cls, kClassIN);
  EXPECT_TRUE(msg->answers.empty() && msg->authorities.empty() && msg->additionals.empty());
}

// ---------------------------------------------------------------------------------------------
// The peer cache, driven through handlePacket on a service without socket.

DnsRecord Rec(uint16_t type, std::string name, uint32_t ttl) {
  DnsRecord r;
  r.type = type;
  r.name = std::move(name);
  // The TTL drives most cache tests: 0 is a goodbye, and any other value is a lifetime in seconds.
  r.ttl = ttl;
  return r;
}
DnsRecord Ptr(const std::string& owner, const std::string& target, uint32_t ttl = 120) {
  auto r = Rec(kTypePTR, owner, ttl);
  r.target = target;
  return r;
}
DnsRecord Srv(const std::string& owner, const std::string& host, uint16_t port, uint32_t ttl = 120) {
  auto r = Rec(kTypeSRV, owner, ttl);
  r.target = host;
  r.port = port;
  return r;
}
DnsRecord Txt(const std::string& owner, std::vector<std::string> strings, uint32_t ttl = 120) {
  auto r = Rec(kTypeTXT, owner, ttl);
  r.txt = std::move(strings);
  return r;
}
DnsRecord A(const std::string& host, const char* ip, uint32_t ttl = 120) {
  auto r = Rec(kTypeA, host, ttl);
  r.a = Ip(ip);
  return r;
}

// Goes through the real encoder, so the cache tests also cover decoding. A failed encoding is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
// caller then gets empty bytes.
Bytes Response(std::vector<DnsRecord> answers, std::vector<DnsRecord> additionals = {}) {
  DnsMessage m;
  m.response = true;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  auto packet = EncodeDnsMessage(m);
  EXPECT_TRUE(packet) << packet.error().Text();
  return packet ? *packet : Bytes();
}

std::string Inst(const std::string& label) {
  // kType already ends in a dot, so the result is a full name, such as
  // "Studio._quornale._tcp.local.".
  return label + "." + kType;
}

class CacheTest : public ::testing::Test {
 protected:
  // Builds a service that advertises nothing and records its reports. The callback uses svc_,
  // which is null until NewDetached has returned, so no report may arrive during construction.
  void SetUp() override {
    ServiceOptions opts;
    opts.clock = clock_.AsClock();
    svc_ = Service::NewDetached(
        kType, std::nullopt,
        [this](const std::vector<PeerService>& peers) {
          // Keeps a copy of the whole peer list, so calls_.size() is the number of reports and
          // calls_[i] is the state at that report.
          calls_.push_back(peers);
          (void)svc_->Peers();  // the callback may call back into the service
        },
        opts);
  }
  // The default source differs from the addresses in the A records, so a test can tell which of
  // the two the service used.
  void Feed(const Bytes& packet, const char* source = "10.0.0.99") { svc_->handlePacket(packet, Ip(source)); }

  // Declared before svc_ and so destroyed after it, because the service reads its time from this
  // clock.
  ManualClock clock_;
  std::unique_ptr<Service> svc_;
  std::vector<std::vector<PeerService>> calls_;
};

TEST_F(CacheTest, FullResponseGivesOnePeerWithTheARecordAddressInOneCall) {
  Feed(Response({Ptr(kType, Inst("Studio")), Srv(Inst("Studio"), "studio.local.", 53317),
                 Txt(Inst("Studio"), {"name=Studio", "protocol=qbp1"}), A("studio.local.", "192.168.1.20")}));
  // Four records in one packet give one report: changes are collected per packet, not per record.
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 1u);
  const PeerService& p = calls_[0][0];
  EXPECT_EQ(p.InstanceName, "Studio");
  EXPECT_EQ(p.ServiceType, kType);
  EXPECT_EQ(p.HostTarget, "studio.local.");
  EXPECT_EQ(p.Addr, Ip("192.168.1.20"));
  EXPECT_EQ(p.Port, 53317);
  EXPECT_EQ(p.TXT, (TXTMap{{"name", "Studio"}, {"protocol", "qbp1"}}));
  EXPECT_EQ(p.ExpiresAt, clock_.Now() + 120s);

  // The same packet again changes nothing and reports nothing.
  Feed(Response({Ptr(kType, Inst("Studio")), Srv(Inst("Studio"), "studio.local.", 53317),
                 Txt(Inst("Studio"), {"name=Studio", "protocol=qbp1"}), A("studio.local.", "192.168.1.20")}));
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(CacheTest, RecordsInTheAdditionalSectionCount) {
  Feed(Response({Ptr(kType, Inst("Desk"))},
                {Srv(Inst("Desk"), "desk.local.", 9), A("desk.local.", "10.1.2.3")}));
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 1u);
  EXPECT_EQ(calls_[0][0].Addr, Ip("10.1.2.3"));
}

TEST_F(CacheTest, RecordsWithTheCacheFlushBitAreUsed) {
  // No PTR is sent here; an SRV record for an instance of our type is enough to create the entry.
  auto srv = Srv(Inst("Flush"), "flush.local.", 7);
  auto a = A("flush.local.", "10.4.4.4");
  // Class IN (1) with the top bit set, which multicast DNS uses as the cache-flush flag. Comparing
  // the class without masking that bit would drop both records.
  srv.cls = a.cls = 0x8001;
  Feed(Response({srv, a}));
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 1u);
  EXPECT_EQ(calls_[0][0].Addr, Ip("10.4.4.4"));
}

TEST_F(CacheTest, SrvWithoutAddressTakesThePacketSource) {
  Feed(Response({Srv(Inst("Phone"), "phone.local.", 4000)}), "10.0.0.42");
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 1u);
  EXPECT_EQ(calls_[0][0].Addr, Ip("10.0.0.42"));
  EXPECT_TRUE(calls_[0][0].TXT.empty());
}

TEST_F(CacheTest, IncompleteInstancesAreNotHandedOut) {
  // Calls handlePacket directly with an invalid source address, because Feed's source would fill
  // in the missing address and complete the second instance.
  svc_->handlePacket(Response({Ptr(kType, Inst("OnlyPtr"))}), IPv4Address());
  svc_->handlePacket(Response({Srv(Inst("NoAddr"), "noaddr.local.", 5)}), IPv4Address());
  // Both created entries (changes), but neither is complete.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(calls_[1].empty());
  // An A record for the SRV target completes the second one.
  svc_->handlePacket(Response({A("NOADDR.local.", "172.16.5.5")}), IPv4Address());
  // The A record is written in upper case, so this also shows that host names match without regard
  // to case.
  ASSERT_EQ(calls_.size(), 3u);
  ASSERT_EQ(calls_[2].size(), 1u);
  EXPECT_EQ(calls_[2][0].InstanceName, "NoAddr");
  EXPECT_EQ(calls_[2][0].Addr, Ip("172.16.5.5"));
}

TEST_F(CacheTest, ANewAddressForAHostUpdatesEveryInstanceOnIt) {
  Feed(Response(
      {Srv(Inst("One"), "box.local.", 1), Srv(Inst("Two"), "box.local.", 2), A("box.local.", "10.0.0.1")}));
  Feed(Response({A("box.local.", "10.0.0.2")}));
  // One A record changes two instances but causes a single report.
  ASSERT_EQ(calls_.size(), 2u);
  ASSERT_EQ(calls_[1].size(), 2u);
  for (const auto& p : calls_[1]) EXPECT_EQ(p.Addr, Ip("10.0.0.2")) << p.InstanceName;
}

TEST_F(CacheTest, GoodbyesRemoveAtOnce) {
  Feed(Response({Srv(Inst("A"), "a.local.", 1), Srv(Inst("B"), "b.local.", 2)}));
  ASSERT_EQ(calls_.back().size(), 2u);
  Feed(Response({Ptr(kType, Inst("a"), 0)}));  // goodbye PTR, other letter case
  ASSERT_EQ(calls_.size(), 2u);
  ASSERT_EQ(calls_[1].size(), 1u);
  EXPECT_EQ(calls_[1][0].InstanceName, "B");
  Feed(Response({Srv(Inst("B"), "b.local.", 2, 0)}));  // goodbye SRV
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_TRUE(calls_[2].empty());
  // A goodbye for something unknown, or an A goodbye alone, reports nothing.
  Feed(Response({Ptr(kType, Inst("Nobody"), 0), A("a.local.", "10.0.0.1", 0)}));
  // The goodbye for the address is ignored here because instance "A" is already gone.
  EXPECT_EQ(calls_.size(), 3u);
}

TEST_F(CacheTest, ExpiredInstanceIsPrunedByTheFirstPruneAfterItsTTL) {
  Feed(Response({Srv(Inst("Short"), "s.local.", 1, 2)}));
  Feed(Response({Srv(Inst("Long"), "l.local.", 2)}));
  ASSERT_EQ(calls_.size(), 2u);
  // After 1 s the 2 s lifetime is still running, so pruning must neither remove nor report
  // anything.
  clock_.Advance(1s);
  svc_->pruneExpired();
  EXPECT_EQ(calls_.size(), 2u);
  // The clock now stands exactly at the deadline, so an entry whose expiry equals the current time
  // already counts as expired.
  clock_.Advance(1s);
  svc_->pruneExpired();
  ASSERT_EQ(calls_.size(), 3u);
  ASSERT_EQ(calls_[2].size(), 1u);
  EXPECT_EQ(calls_[2][0].InstanceName, "Long");
}

TEST_F(CacheTest, TheLastRecordForAnInstanceDecidesItsExpiry) {
  Feed(Response({Srv(Inst("X"), "x.local.", 1, 120), Txt(Inst("X"), {"a=1"}, 10)}));
  ASSERT_EQ(calls_.back().size(), 1u);
  // The TXT record comes after the SRV record, so its 10 s replace the 120 s: the last TTL wins,
  // not the longest.
  EXPECT_EQ(calls_.back()[0].ExpiresAt, clock_.Now() + 10s);
}

TEST_F(CacheTest, ForeignNamesChangeNothing) {
  // Covers near misses as well as another type: "x_quornale" ends with our type but not at a label
  // boundary, kType alone has no instance label, and the last PTR has our type but a foreign
  // target. Feed supplies a source address, so a wrongly accepted SRV would show up as a peer.
  Feed(Response({Ptr("_other._tcp.local.", "X._other._tcp.local."),
                 Srv("X._other._tcp.local.", "x.local.", 1), Txt("X._other._tcp.local.", {"a=1"}),
                 Srv(std::string("x_quornale._tcp.local."), "y.local.", 2), Srv(kType, "z.local.", 3),
                 Ptr(kType, "Y._other._tcp.local.")}));
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(svc_->Peers().empty());
}

TEST_F(CacheTest, NamesDifferingInCaseAreOneInstanceKeepingTheFirstCase) {
  Feed(Response({Srv(Inst("Living Room"), "lr.local.", 1)}));
  Feed(Response({Txt("LIVING ROOM._QUORNALE._TCP.LOCAL.", {"k=v"}), A("LR.LOCAL.", "10.9.9.9")}));
  auto peers = svc_->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].InstanceName, "Living Room");
  EXPECT_EQ(peers[0].TXT, (TXTMap{{"k", "v"}}));
  // The SRV packet first gave the peer its source address; the later A record takes precedence
  // over it.
  EXPECT_EQ(peers[0].Addr, Ip("10.9.9.9"));
}

TEST_F(CacheTest, SnapshotIsSortedByNameThenAddress) {
  Feed(Response({Srv(Inst("b"), "b.local.", 1), Srv(Inst("B"), "B2.local.", 1)}), "10.0.0.1");
  Feed(Response({Srv(Inst("a"), "a.local.", 1), Srv(Inst("A"), "a2.local.", 1)}), "10.0.0.3");
  auto peers = svc_->Peers();
  // "B" and "b" are one instance; "A"/"a" too.
  ASSERT_EQ(peers.size(), 2u);
  // "b" was fed before "a", so this order cannot come from arrival.
  EXPECT_EQ(peers[0].InstanceName, "a");
  EXPECT_EQ(peers[1].InstanceName, "b");
}

TEST_F(CacheTest, ExternalPeersGetA15SecondLease) {
  PeerService p{"Bridge Peer", kType, "bp.local.", Ip("192.168.2.2"), 7000, {{"device_id", "x"}}, {}};
  // The peers with port 0 or without an address are skipped, and the rest of the list is still
  // taken in.
  svc_->ingestExternalPeers({p, PeerService{"NoPort", kType, "n.local.", Ip("10.0.0.1"), 0, {}, {}},
                             PeerService{"NoAddr", kType, "n.local.", IPv4Address(), 1, {}, {}}});
  ASSERT_EQ(calls_.size(), 1u);
  ASSERT_EQ(calls_[0].size(), 1u);
  EXPECT_EQ(calls_[0][0].ExpiresAt, clock_.Now() + 15s);

  // Unchanged peer a little later: no report, but the lease moves forward.
  clock_.Advance(5s);
  svc_->ingestExternalPeers({p});
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(svc_->Peers()[0].ExpiresAt, clock_.Now() + 15s);

  // A multicast record with a long TTL is cut back to the lease (more than 20 s ahead).
  Feed(Response({Txt(Inst("Bridge Peer"), {"device_id=x"}, 120)}));
  svc_->ingestExternalPeers({p});
  // At 5 s after the start the TXT record moves the expiry to 125 s, and the next ingest brings it
  // back to 20 s.
  EXPECT_EQ(svc_->Peers()[0].ExpiresAt, clock_.Now() + 15s);

  p.Port = 7001;
  svc_->ingestExternalPeers({p});
  // Only the changed port is reported; the second call also proves that the TXT record and the two
  // lease renewals before it stayed silent.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1][0].Port, 7001);
}

TEST(Mdns, IsOwnTXT) {
  auto svc = Service::NewDetached(
      kType,
      Advertisement{
          "Me", "", "me", 1, IPv4Address(), {{"device_id", "dev-1"}, {"certificate_sha256", "ABCDEF"}}},
      nullptr);
  // Either identifier is enough for a match. The device id is compared exactly, the certificate
  // hash without regard to case.
  EXPECT_FALSE(svc->isOwnTXT({}));
  EXPECT_TRUE(svc->isOwnTXT({{"device_id", "dev-1"}}));
  EXPECT_FALSE(svc->isOwnTXT({{"device_id", "DEV-1"}}));
  EXPECT_TRUE(svc->isOwnTXT({{"certificate_sha256", "abcdef"}}));
  EXPECT_FALSE(svc->isOwnTXT({{"device_id", "dev-2"}, {"certificate_sha256", "abcdee"}}));

  auto noAdv = Service::NewDetached(kType, std::nullopt, nullptr);
  EXPECT_FALSE(noAdv->isOwnTXT({{"device_id", "dev-1"}}));
  auto emptyIDs = Service::NewDetached(
      kType, Advertisement{"Me", "", "me", 1, IPv4Address(), {{"device_id", ""}, {"certificate_sha256", ""}}},
      nullptr);
  // Empty identifiers must not match each other, or peers that send blank values would be taken
  // for this service itself.
  EXPECT_FALSE(emptyIDs->isOwnTXT({{"device_id", ""}, {"certificate_sha256", ""}}));
}

TEST(Mdns, ServiceTypeIsCanonicalAndOverridesTheAdvertisement) {
  auto svc = Service::NewDetached(" _quornale._tcp.local ", Advertisement{"Me", "_x._udp.", "me", 1, {}, {}},
                                  nullptr);
  EXPECT_EQ(svc->serviceType(), kType);
  EXPECT_EQ(svc->advertisement()->ServiceType, kType);
  // An update replaces the advertisement as a whole, so the type has to be overridden again here
  // and not just at construction.
  svc->UpdateAdvertisement(Advertisement{"Me2", "_y._udp.", "me", 1, {}, {}});
  EXPECT_EQ(svc->advertisement()->ServiceType, kType);
  EXPECT_EQ(svc->advertisement()->InstanceName, "Me2");
}

// Arbitrary and damaged packets for the decoder and the cache: the fuzz_mdns_packet corpus,
// replayed with its invariants by tests/fuzz. A pointer loop is the one shape checked here.
TEST(Mdns, ACompressionPointerToItselfIsRefused) {
  auto svc = Service::NewDetached(kType, Advertisement{"Me", "", "me", 1, Ip("10.0.0.1"), {}}, nullptr);
  // A compression pointer that points at itself.
  Bytes loop = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4};
  // The header fills bytes 0 to 11, so the name starts at offset 12, and its bytes 0xc0 12 point
  // to offset 12 again. Following such pointers without a limit would never end.
  EXPECT_FALSE(DecodeDnsMessage(loop));
  // Has no result to check: the call only has to return.
  svc->handlePacket(loop, IPv4Address());
}

}  // namespace
}  // namespace quornale::discovery
