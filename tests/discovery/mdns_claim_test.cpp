// Claiming names: the probe schedule, and what each received probe, answer or query does to a
// claim in each phase, on a manual clock.
#include "discovery/mdns_claim.hpp"

#include <gtest/gtest.h>

namespace quornale::discovery {
namespace {

using namespace std::chrono_literals;
constexpr const char* kType = "_quornale._tcp.local.";

// The parse result is dereferenced unchecked, so pass only valid dotted addresses.
IPv4Address Ip(const char* s) {
  return *IPv4Address::Parse(s);
}

// Has the length of a SHA-256 in hex. Since all digits are equal, the one character sets the order
// of two certificates: '0' sorts before 'a', and 'a' before 'b'.
std::string Cert(char digit) {
  return std::string(64, digit);
}

// This device: "Studio" on host quornale-aaaa at 10.0.0.1.
Advertisement Own() {
  return Advertisement{
      "Studio",        kType,
      "quornale-aaaa", 53317,
      Ip("10.0.0.1"),  {{"certificate_sha256", Cert('a')}, {"device_id", "own-id"}, {"name", "Studio"}}};
}

// Another device with the same name. Its certificate decides the tie-break against Own():
// records compare TXT first, and the certificate is the first TXT string that differs.
Advertisement Other(char certDigit = 'b', std::string name = "Studio", std::string host = "quornale-bbbb",
                    std::string deviceID = "other-id") {
  // With the default arguments only the instance name collides with Own(); the host label,
  // address, certificate and device id all differ. Each table row overrides just what it needs to
  // collide or match.
  return Advertisement{
      name,           kType,
      host,           53317,
      Ip("10.0.0.2"), {{"certificate_sha256", Cert(certDigit)}, {"device_id", deviceID}, {"name", name}}};
}

// Messages pass through the real encoder and decoder, so the claim sees them in the form a
// receiver would.
DnsMessage Decode(const Result<Bytes>& packet) {
  EXPECT_TRUE(packet) << packet.error().Text();
  auto msg = DecodeDnsMessage(*packet);
  EXPECT_TRUE(msg) << msg.error().Text();
  return *msg;
}

// A throwaway claim on the other device's data builds the probe, so both sides of a tie-break use
// the same record layout. BuildProbe works right after Begin, without a Poll.
DnsMessage ProbeOf(const Advertisement& adv) {
  NameClaim claim(kType);
  claim.Begin(adv, TimePoint{}, 0ms);
  return Decode(claim.BuildProbe());
}

// A ttl of 0 turns the same packet into a goodbye.
DnsMessage AnnouncementOf(const Advertisement& adv, uint32_t ttl = kAnnounceTTL) {
  return Decode(
      BuildAnnouncementPacket(ttl, adv.InstanceName, kType, adv.HostLabel, adv.Port, adv.IPv4, adv.TXT));
}

// A response with one bare A record (no identity in it).
DnsMessage AddressOnly(const std::string& host, const char* ip) {
  DnsMessage m;
  // Without the response flag the message would count as a query, and its answers would claim
  // nothing.
  m.response = true;
  DnsRecord a;
  a.name = host;
  a.type = kTypeA;
  a.ttl = 120;
  a.a = Ip(ip);
  m.answers.push_back(a);
  return Decode(EncodeDnsMessage(m));
}

DnsMessage Query(const std::string& name) {
  DnsMessage m;
  // The type is PTR even when a row asks for a host name, so those rows show that the match goes
  // by name and not by record type.
  m.questions.push_back(DnsQuestion{name, kTypePTR, kClassIN});
  return Decode(EncodeDnsMessage(m));
}

enum class Start { Idle, Probing, Announced };

// A claim of Own() in the given phase at clock.Now(); Probing has sent its first probe.
std::unique_ptr<NameClaim> ClaimIn(Start start, ManualClock& clock) {
  auto claim = std::make_unique<NameClaim>(kType);
  // The loopback address is included because one table row sends a bare address record from it.
  // Such a record carries no certificate or device id, so only its source can mark it as this
  // device's own.
  claim->SetOwnAddresses({Ip("10.0.0.1"), Ip("127.0.0.1")});
  if (start == Start::Idle) return claim;
  claim->Begin(Own(), clock.Now(), 0ms);
  // With a zero delay the first probe is due at once. Later times in the tests count from this
  // moment.
  EXPECT_EQ(claim->Poll(clock.Now()), ClaimStep::Probe);
  if (start == Start::Announced) {
    // The three polls give the second probe, the third probe and the announcement, so the clock
    // ends 750 ms after the first probe.
    for (int i = 0; i < 3; ++i) {
      clock.Advance(250ms);
      claim->Poll(clock.Now());
    }
    EXPECT_EQ(claim->phase(), ClaimPhase::Announced);
  }
  return claim;
}

TEST(NameClaim, ThreeProbes250MsApartThenTheAnnouncement) {
  ManualClock clock;
  const TimePoint t0 = clock.Now();
  NameClaim claim(kType);
  EXPECT_EQ(claim.phase(), ClaimPhase::Idle);
  EXPECT_FALSE(claim.NextWake());
  EXPECT_FALSE(claim.Current());
  claim.Begin(Own(), t0, 120ms);
  EXPECT_EQ(claim.phase(), ClaimPhase::Probing);
  // The start delay only shifts the first probe. The rest follow from it: probes at 120, 370 and
  // 620 ms, then the announcement at 870 ms, one more interval after the last probe so that late
  // objections can still arrive.
  EXPECT_EQ(claim.NextWake(), t0 + 120ms);

  struct Tick {
    std::chrono::milliseconds at;
    ClaimStep want;
  } ticks[] = {{119ms, ClaimStep::None},     {120ms, ClaimStep::Probe}, {369ms, ClaimStep::None},
               {370ms, ClaimStep::Probe},    {620ms, ClaimStep::Probe}, {869ms, ClaimStep::None},
               {870ms, ClaimStep::Announce}, {2000ms, ClaimStep::None}};
  for (const auto& t : ticks) {
    EXPECT_EQ(claim.Poll(t0 + t.at), t.want) << t.at.count() << " ms";
  }
  EXPECT_EQ(claim.phase(), ClaimPhase::Announced);
  // An announced claim has no timer of its own; only a packet or a new Begin gives it work again.
  EXPECT_FALSE(claim.NextWake());
  EXPECT_EQ(claim.Current()->InstanceName, "Studio");
  EXPECT_EQ(claim.Current()->HostLabel, "quornale-aaaa");
  claim.Stop();
  EXPECT_EQ(claim.phase(), ClaimPhase::Idle);
}

TEST(NameClaim, TheProbeAsksForBothNamesAndProposesTheRecords) {
  DnsMessage probe = ProbeOf(Own());
  EXPECT_FALSE(probe.response);
  ASSERT_EQ(probe.questions.size(), 2u);
  EXPECT_EQ(probe.questions[0].name, std::string("Studio.") + kType);
  EXPECT_EQ(probe.questions[1].name, "quornale-aaaa.local.");
  for (const auto& q : probe.questions) {
    // Asking for any type means a holder is found whatever kind of record it has under the name.
    EXPECT_EQ(q.type, kTypeANY);
    EXPECT_EQ(q.cls, kClassIN);  // no request for a unicast reply
  }
  EXPECT_TRUE(probe.answers.empty());
  // The proposed records go in the authority section, not among the answers, because the names are
  // not owned yet. Another prober compares these records with its own to settle a tie.
  ASSERT_EQ(probe.authorities.size(), 3u);
  EXPECT_EQ(probe.authorities[0].type, kTypeSRV);
  EXPECT_EQ(probe.authorities[0].port, 53317);
  EXPECT_EQ(probe.authorities[0].target, "quornale-aaaa.local.");
  EXPECT_EQ(probe.authorities[1].type, kTypeTXT);
  EXPECT_EQ(decodeTXTStrings(probe.authorities[1].txt), Own().TXT);
  EXPECT_EQ(probe.authorities[2].type, kTypeA);
  EXPECT_EQ(probe.authorities[2].a, Ip("10.0.0.1"));
}

// Every received packet against every phase of the own claim.
TEST(NameClaim, DecisionTable) {
  const std::string studio2 = "Studio (2)";
  // While probing, a foreign probe is settled by comparing records: the loser defers and keeps its
  // names, while a foreign answer forces a new number at once. Once announced, a foreign probe is
  // answered whichever side would win the comparison, and a foreign answer sends the claim back to
  // probing under the same names.
  struct Case {
    const char* what;
    Start start;
    // The certificate tells devices apart before the device id does, so the clone row counts as
    // foreign although its device id is this one's. In the same way, this device's own packets are
    // recognized from an address that was never set as its own.
    DnsMessage msg;
    const char* source;
    ClaimVerdict want;
    ClaimPhase phaseAfter;
    // The defaults describe an announced claim that the packet left alone, so those rows can stop
    // after the phase. Idle rows must give empty names, since an idle claim has no current
    // advertisement.
    std::string instanceAfter = "Studio";
    std::string hostAfter = "quornale-aaaa";
    // When the next probe is due, relative to the packet (none when announced or idle).
    std::optional<std::chrono::milliseconds> nextProbe = std::nullopt;
  } cases[] = {
      // Probes of another device for the same name: the later records win.
      {"probe that wins the tie-break", Start::Probing, ProbeOf(Other('b')), "10.0.0.2", ClaimVerdict::Defer,
       ClaimPhase::Probing, "Studio", "quornale-aaaa", 1000ms},
      {"probe that loses the tie-break", Start::Probing, ProbeOf(Other('0')), "10.0.0.2", ClaimVerdict::None,
       ClaimPhase::Probing, "Studio", "quornale-aaaa", 250ms},
      {"probe for other names", Start::Probing, ProbeOf(Other('b', "Desk", "quornale-cccc")), "10.0.0.2",
       ClaimVerdict::None, ClaimPhase::Probing, "Studio", "quornale-aaaa", 250ms},
      {"probe for the host name only", Start::Probing, ProbeOf(Other('b', "Desk", "quornale-aaaa")),
       "10.0.0.2", ClaimVerdict::Defer, ClaimPhase::Probing, "Studio", "quornale-aaaa", 1000ms},
      {"own probe, looped back", Start::Probing, ProbeOf(Own()), "10.0.0.1", ClaimVerdict::None,
       ClaimPhase::Probing, "Studio", "quornale-aaaa", 250ms},
      {"own probe from another own address", Start::Probing, ProbeOf(Own()), "192.168.5.5",
       ClaimVerdict::None, ClaimPhase::Probing, "Studio", "quornale-aaaa", 250ms},
      {"probe for an announced name", Start::Announced, ProbeOf(Other('b')), "10.0.0.2", ClaimVerdict::Answer,
       ClaimPhase::Announced},
      {"winning probe for an announced name", Start::Announced, ProbeOf(Other('0')), "10.0.0.2",
       ClaimVerdict::Answer, ClaimPhase::Announced},
      {"probe while idle", Start::Idle, ProbeOf(Other('b')), "10.0.0.2", ClaimVerdict::None, ClaimPhase::Idle,
       "", ""},

      // Answers: another device holds a name.
      {"announcement of the instance name", Start::Probing, AnnouncementOf(Other('b')), "10.0.0.2",
       ClaimVerdict::Rename, ClaimPhase::Probing, studio2, "quornale-aaaa", 0ms},
      {"announcement of the host name", Start::Probing, AnnouncementOf(Other('b', "Desk", "quornale-aaaa")),
       "10.0.0.2", ClaimVerdict::Rename, ClaimPhase::Probing, "Studio", "quornale-aaaa-2", 0ms},
      {"announcement of both names", Start::Probing, AnnouncementOf(Other('b', "Studio", "quornale-aaaa")),
       "10.0.0.2", ClaimVerdict::Rename, ClaimPhase::Probing, studio2, "quornale-aaaa-2", 0ms},
      {"clone: same device id, other certificate", Start::Probing,
       AnnouncementOf(Other('b', "Studio", "quornale-bbbb", "own-id")), "10.0.0.2", ClaimVerdict::Rename,
       ClaimPhase::Probing, studio2, "quornale-aaaa", 0ms},
      {"bare address record for the host name", Start::Probing,
       AddressOnly("QUORNALE-AAAA.local.", "10.0.0.9"), "10.0.0.9", ClaimVerdict::Rename, ClaimPhase::Probing,
       "Studio", "quornale-aaaa-2", 0ms},
      {"announcement of an announced name", Start::Announced, AnnouncementOf(Other('0')), "10.0.0.2",
       ClaimVerdict::Reprobe, ClaimPhase::Probing, "Studio", "quornale-aaaa", 0ms},
      {"announcement of an announced host name", Start::Announced,
       AnnouncementOf(Other('b', "Desk", "quornale-aaaa")), "10.0.0.2", ClaimVerdict::Reprobe,
       ClaimPhase::Probing, "Studio", "quornale-aaaa", 0ms},
      {"announcement while idle", Start::Idle, AnnouncementOf(Other('b')), "10.0.0.2", ClaimVerdict::None,
       ClaimPhase::Idle, "", ""},

      // Answers that are no conflict.
      {"own announcement, looped back", Start::Probing, AnnouncementOf(Own()), "10.0.0.1", ClaimVerdict::None,
       ClaimPhase::Probing, "Studio", "quornale-aaaa", 250ms},
      {"own announcement from a foreign-looking address", Start::Announced, AnnouncementOf(Own()), "10.9.9.9",
       ClaimVerdict::None, ClaimPhase::Announced},
      {"own older announcement (other port)", Start::Announced,
       AnnouncementOf(Advertisement{"Studio", kType, "quornale-aaaa", 4000, Ip("10.0.0.1"), Own().TXT}),
       "10.0.0.1", ClaimVerdict::None, ClaimPhase::Announced},
      {"bare address record from an own address", Start::Probing,
       AddressOnly("quornale-aaaa.local.", "10.0.0.7"), "127.0.0.1", ClaimVerdict::None, ClaimPhase::Probing,
       "Studio", "quornale-aaaa", 250ms},
      {"identical address record from elsewhere", Start::Announced,
       AddressOnly("quornale-aaaa.local.", "10.0.0.1"), "10.0.0.3", ClaimVerdict::None,
       ClaimPhase::Announced},
      {"goodbye of the same name", Start::Probing, AnnouncementOf(Other('b'), 0), "10.0.0.2",
       ClaimVerdict::None, ClaimPhase::Probing, "Studio", "quornale-aaaa", 250ms},
      {"announcement of another name", Start::Announced, AnnouncementOf(Other('b', "Desk", "quornale-bbbb")),
       "10.0.0.2", ClaimVerdict::None, ClaimPhase::Announced},

      // Plain queries.
      {"browse query while probing", Start::Probing, Query(kType), "10.0.0.2", ClaimVerdict::None,
       ClaimPhase::Probing, "Studio", "quornale-aaaa", 250ms},
      {"browse query once announced", Start::Announced, Query("_QUORNALE._tcp.local."), "10.0.0.2",
       ClaimVerdict::Answer, ClaimPhase::Announced},
      {"own browse query once announced", Start::Announced, Query(kType), "10.0.0.1", ClaimVerdict::Answer,
       ClaimPhase::Announced},
      {"query for the host name", Start::Announced, Query("quornale-AAAA.local."), "10.0.0.2",
       ClaimVerdict::Answer, ClaimPhase::Announced},
      {"query for another name", Start::Announced, Query("nobody.local."), "10.0.0.2", ClaimVerdict::None,
       ClaimPhase::Announced},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    // Each row gets a fresh claim and clock, so no row depends on the ones before it.
    auto claim = ClaimIn(c.start, clock);
    // The packet comes between two steps, which keeps a deadline counted from the packet apart
    // from one counted from the last probe. A deferral is due 1000 ms after the packet, thus 1100
    // ms after the first probe.
    clock.Advance(100ms);
    const TimePoint at = clock.Now();
    EXPECT_EQ(claim->OnPacket(c.msg, Ip(c.source), at), c.want);
    EXPECT_EQ(claim->phase(), c.phaseAfter);
    auto current = claim->Current();
    EXPECT_EQ(current ? current->InstanceName : "", c.instanceAfter);
    EXPECT_EQ(current ? current->HostLabel : "", c.hostAfter);
    auto wake = claim->NextWake();
    if (c.nextProbe) {
      ASSERT_TRUE(wake);
      // A probe already sent keeps its 250 ms rhythm (due 150 ms after the packet).
      auto want = *c.nextProbe == 250ms ? at + 150ms : at + *c.nextProbe;
      EXPECT_EQ(*wake, want);
    } else {
      // Covers both the idle and the announced rows, where no deadline may be left over from
      // probing.
      EXPECT_FALSE(wake);
    }
    // The data announced never changes with the names.
    if (current) {
      EXPECT_EQ(current->TXT, Own().TXT);
      EXPECT_EQ(current->Port, 53317);
    }
  }
}

TEST(NameClaim, TieBreakIsDecidedTheSameWayOnBothSides) {
  // Each a different device (the certificate, else the device id, tells devices apart). The
  // last one loses the instance name to Own() but wins the host name: one of the two must still
  // go on.
  const Advertisement sides[] = {
      Own(),
      Other('b'),
      Other('0'),
      Advertisement{"Studio", kType, "quornale-bbbb", 53317, Ip("10.0.0.2"), {{"device_id", "z"}}},
      Advertisement{"Studio", kType, "quornale-aaaa", 1, IPv4Address(), {}},
      Advertisement{
          "Studio", kType, "quornale-aaaa", 53317, Ip("10.0.0.200"), {{"certificate_sha256", Cert('1')}}}};
  for (const auto& x : sides) {
    for (const auto& y : sides) {
      // A device's own probe is not a rival, so neither side would defer and the check below would
      // fail.
      if (&x == &y) continue;
      auto verdict = [](const Advertisement& self, const Advertisement& other) {
        NameClaim claim(kType);
        claim.Begin(self, TimePoint{}, 0ms);
        // The source is nobody's own address and no own addresses are set, so the verdict rests on
        // the records alone. No probe has been sent yet either: a claim can lose from the moment
        // it begins.
        return claim.OnPacket(ProbeOf(other), Ip("10.9.9.9"), TimePoint{});
      };
      bool xDefers = verdict(x, y) == ClaimVerdict::Defer;
      bool yDefers = verdict(y, x) == ClaimVerdict::Defer;
      EXPECT_NE(xDefers, yDefers) << x.HostLabel << " " << x.TXT.size() << " vs " << y.HostLabel << " "
                                  << y.TXT.size();
    }
  }
}

TEST(NameClaim, EachConflictTakesTheNextNumberAndAStormIsSlowedDown) {
  ManualClock clock;
  auto claim = ClaimIn(Start::Probing, clock);
  // Each round answers with both names the claim holds at that moment, so both numbers rise
  // together. The first conflict gives 2 and the fifteenth gives 16, all within 150 ms of the
  // manual clock.
  for (int n = 2; n <= 16; ++n) {
    clock.Advance(10ms);
    auto taken = AnnouncementOf(Advertisement{claim->Current()->InstanceName,
                                              kType,
                                              claim->Current()->HostLabel,
                                              9,
                                              Ip("10.0.0.5"),
                                              {{"device_id", "x"}}});
    ASSERT_EQ(claim->OnPacket(taken, Ip("10.0.0.5"), clock.Now()), ClaimVerdict::Rename);
    EXPECT_EQ(claim->Current()->InstanceName, "Studio (" + std::to_string(n) + ")");
    EXPECT_EQ(claim->Current()->HostLabel, "quornale-aaaa-" + std::to_string(n));
    // Fifteen conflicts within ten seconds: the next round of probes waits five seconds.
    EXPECT_EQ(*claim->NextWake(), clock.Now() + (n < 16 ? 0ms : 5000ms)) << n;
  }
  // A new device name starts from the plain name again.
  Advertisement renamed = Own();
  renamed.InstanceName = "Desk";
  // Begin drops the collision numbers of both names, so the host label also loses its suffix
  // although only the instance name changed.
  claim->Begin(renamed, clock.Now(), 0ms);
  EXPECT_EQ(claim->Current()->InstanceName, "Desk");
  EXPECT_EQ(claim->Current()->HostLabel, "quornale-aaaa");
}

TEST(NameClaim, LosingATieBreakWaitsASecondThenProbesAgain) {
  ManualClock clock;
  auto claim = ClaimIn(Start::Probing, clock);
  clock.Advance(250ms);
  // A second probe goes out before the tie is lost, so a claim that merely resumed would need only
  // one more. The loop below shows that it starts over with three.
  EXPECT_EQ(claim->Poll(clock.Now()), ClaimStep::Probe);
  EXPECT_EQ(claim->OnPacket(ProbeOf(Other('b')), Ip("10.0.0.2"), clock.Now()), ClaimVerdict::Defer);
  clock.Advance(999ms);
  // One millisecond early nothing may be sent. The wait counts from the losing packet, not from
  // the last probe.
  EXPECT_EQ(claim->Poll(clock.Now()), ClaimStep::None);
  clock.Advance(1ms);
  // The full three probes again, then the announcement.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(claim->Poll(clock.Now()), ClaimStep::Probe) << i;
    clock.Advance(250ms);
  }
  EXPECT_EQ(claim->Poll(clock.Now()), ClaimStep::Announce);
}

TEST(NameClaim, UpdatedDataKeepsTheNamesWon) {
  ManualClock clock;
  auto claim = ClaimIn(Start::Probing, clock);
  // The claim must first be renamed, or the check below could not tell names that were kept from
  // names taken over from the new data.
  ASSERT_EQ(claim->OnPacket(AnnouncementOf(Other('b')), Ip("10.0.0.2"), clock.Now()), ClaimVerdict::Rename);
  Advertisement changed = Own();
  changed.Port = 4000;
  changed.TXT["extra"] = "1";
  // The data passed in still says "Studio", but only its port and TXT are taken. Using its name
  // would fall back to one that another device holds.
  claim->UpdateData(changed);
  EXPECT_EQ(claim->Current()->InstanceName, "Studio (2)");
  EXPECT_EQ(claim->Current()->Port, 4000);
  EXPECT_EQ(claim->Current()->TXT, changed.TXT);
}

TEST(NameClaim, CollisionNamesFitOneLabel) {
  // A DNS label holds at most 63 bytes, so the base is shortened to make room for the suffix. "
  // (3)" takes 4 bytes and leaves 59, while "-3" takes 2 and leaves 61. The instance name and host
  // label can therefore be cut at different places.
  struct Case {
    std::string base;
    int generation;
    std::string instance;
    std::string host;
  } cases[] = {
      {"Studio", 1, "Studio", "Studio"},
      {"Studio", 2, "Studio (2)", "Studio-2"},
      {" Studio ", 12, "Studio (12)", "Studio-12"},
      {std::string(63, 'x'), 3, std::string(59, 'x') + " (3)", std::string(61, 'x') + "-3"},
      // Cut at a character boundary (é is two bytes), then trimmed.
      {std::string(58, 'a') + "é", 2, std::string(58, 'a') + " (2)", std::string(58, 'a') + "é-2"},
      {std::string(57, 'a') + " é", 2, std::string(57, 'a') + " (2)", std::string(57, 'a') + " é-2"},
      {"", 2, "Quornale (2)", "quornale-host-2"},
  };
  // With 58 letters and é the base is 60 bytes. The instance name has room for 59, which would
  // split the é, so it goes entirely; the host label has room for 61 and keeps it. In the next
  // case the cut leaves a trailing space, which is trimmed down to 57 letters.
  for (const auto& c : cases) {
    EXPECT_EQ(InstanceNameForGeneration(c.base, c.generation), c.instance) << c.base;
    EXPECT_EQ(HostLabelForGeneration(c.base, c.generation), c.host) << c.base;
    EXPECT_LE(InstanceNameForGeneration(c.base, c.generation).size(), 63u);
    EXPECT_LE(HostLabelForGeneration(c.base, c.generation).size(), 63u);
  }
}

// ---------------------------------------------------------------------------------------------
// The service around the claim, without a socket: the names it reports and its peer cache.

class ClaimedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions opts;
    opts.clock = clock_.AsClock();
    // A fixed zero delay makes the first probe due at once, so the step count in RunClaim is
    // predictable.
    opts.probeDelay = [] { return 0ms; };
    opts.onInstanceName = [this](const std::string& name) { names_.push_back(name); };
    svc_ = Service::NewDetached(kType, Own(), nullptr, opts);
  }
  void Feed(const DnsMessage& msg, const char* source) {
    auto packet = EncodeDnsMessage(msg);
    ASSERT_TRUE(packet);
    // Called directly with a chosen source address, which stands for the sender where a packet has
    // no address record.
    svc_->handlePacket(*packet, Ip(source));
  }
  // Drives the claim's clock through probing.
  void RunClaim() {
    // Starting at once, probes go out in steps one to three and the announcement in step four. The
    // other four steps leave room and show that nothing more is reported after the win.
    for (int i = 0; i < 8; ++i) {
      svc_->advanceClaim();
      clock_.Advance(250ms);
    }
  }
  std::optional<PeerService> Find(const std::string& name) {
    for (const auto& p : svc_->Peers()) {
      if (p.InstanceName == name) return p;
    }
    return std::nullopt;
  }

  // Declared before the service so that it is destroyed after it, since the service takes its time
  // from this clock.
  ManualClock clock_;
  std::unique_ptr<Service> svc_;
  std::vector<std::string> names_;
};

TEST_F(ClaimedServiceTest, TheAnnouncedNameIsReportedOnceItIsWon) {
  EXPECT_EQ(svc_->InstanceName(), "");
  // The claim is already probing when the service is created, so this answer renames it before any
  // step has run. The new name stays unreported until it is won.
  Feed(AnnouncementOf(Other('b')), "10.0.0.2");
  EXPECT_EQ(svc_->InstanceName(), "");
  RunClaim();
  EXPECT_EQ(svc_->InstanceName(), "Studio (2)");
  EXPECT_EQ(names_, std::vector<std::string>{"Studio (2)"});
  // The caller's advertisement is untouched.
  EXPECT_EQ(svc_->advertisement()->InstanceName, "Studio");

  // A new device name is claimed afresh and reported again.
  Advertisement renamed = Own();
  renamed.InstanceName = "Desk";
  // The instance name differs from the previous advertisement, so the claim starts over without
  // the old number. The later port change keeps the name and leaves the claim as it is.
  svc_->UpdateAdvertisement(renamed);
  EXPECT_EQ(svc_->InstanceName(), "Studio (2)");  // until the new name is won
  RunClaim();
  EXPECT_EQ(svc_->InstanceName(), "Desk");
  EXPECT_EQ(names_, (std::vector<std::string>{"Studio (2)", "Desk"}));
  // Changing only the data reports nothing new.
  renamed.Port = 1;
  svc_->UpdateAdvertisement(renamed);
  RunClaim();
  EXPECT_EQ(names_.size(), 2u);
}

TEST_F(ClaimedServiceTest, OwnLoopedBackRecordsNeverOverwriteAnotherDevicesEntry) {
  Feed(AnnouncementOf(Other('b')), "10.0.0.2");
  auto foreign = Find("Studio");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->TXT, Other('b').TXT);
  // This device's announcement of the same name (e.g. from before the conflict was noticed),
  // looped back, and its goodbye for it: the other device's entry stays as it was.
  Feed(AnnouncementOf(Own()), "10.0.0.1");
  // A goodbye normally removes an entry. This one comes from this device, so it must not remove
  // what the other device announced under the same name.
  Feed(AnnouncementOf(Own(), 0), "10.0.0.1");
  auto after = Find("Studio");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TXT, Other('b').TXT);
  EXPECT_EQ(after->Addr, Ip("10.0.0.2"));
  EXPECT_EQ(after->HostTarget, "quornale-bbbb.local.");
  // The own host name's address is its own entry: the other device's address stays too.
  Feed(AnnouncementOf(Other('b', "Studio", "quornale-aaaa")), "10.0.0.2");
  // Both devices now use the same host name with different addresses. If addresses were kept by
  // host name alone, this packet would send connections for the other device to 10.0.0.1.
  Feed(AnnouncementOf(Own()), "10.0.0.1");
  EXPECT_EQ(Find("Studio")->Addr, Ip("10.0.0.2"));
}

TEST_F(ClaimedServiceTest, AnotherDevicesRecordsReplaceTheOwnEntryWhole) {
  Feed(AnnouncementOf(Own()), "10.0.0.1");
  ASSERT_TRUE(Find("Studio"));
  EXPECT_EQ(Find("Studio")->TXT, Own().TXT);  // the service also hears itself
  // Another device's SRV alone: nothing of the own TXT or address is kept with it.
  DnsMessage srvOnly;
  // Marks the message as an answer, so its record is taken into the cache.
  srvOnly.response = true;
  DnsRecord srv;
  srv.name = std::string("Studio.") + kType;
  srv.type = kTypeSRV;
  srv.ttl = 120;
  srv.port = 7000;
  srv.target = "elsewhere.local.";
  srvOnly.answers.push_back(srv);
  Feed(srvOnly, "10.0.0.8");
  auto p = Find("Studio");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Port, 7000);
  // The message has no address record, so the peer's address is the packet's source.
  EXPECT_EQ(p->Addr, Ip("10.0.0.8"));
  // Keeping the old TXT would pair this device's certificate and device id with another device's
  // port and address.
  EXPECT_TRUE(p->TXT.empty());
}

}  // namespace
}  // namespace quornale::discovery
