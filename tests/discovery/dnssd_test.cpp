#include "discovery/dnssd.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "discovery/test_util.hpp"

namespace quornale::discovery {
namespace {

using namespace std::chrono_literals;
using testing::PathPrefix;
using testing::TempDir;
using testing::WaitUntil;

constexpr const char* kType = "_quornale._tcp.local.";
constexpr const char* kReg = "_quornale._tcp";

IPv4Address Ip(const char* s) {
  return *IPv4Address::Parse(s);
}

const char* kZoneListing = R"(Browsing for _quornale._tcp
DATE: ---Tue 15 Dec 2026---
 3:04:05.123  ...STARTING...

; To direct clients to browse a different domain, substitute that domain in place of '@'
lb._dns-sd._udp                                 PTR     @

_quornale._tcp                                  PTR     Studio\032Mac._quornale._tcp
Studio\032Mac._quornale._tcp                    SRV     0 0 53317 Studio-Mac.local. ; Replace with unicast FQDN of target host
Studio\032Mac._quornale._tcp                    TXT     "protocol=qbp1" "name=Studio \"Pro\"" "note=a;b" ; "late=ignored"
Me._quornale._tcp                               SRV     0 0 4000 me.local.
Me._quornale._tcp                               TXT     "device_id=own-id"
Other._http._tcp                                SRV     0 0 80 other.local.
Public._quornale._tcp                           SRV     0 0 5000 public.local.
Lit\.Dot._quornale._tcp.                        SRV     0 0 6000 10.0.0.9.
BadPort._quornale._tcp                          SRV     0 0 70000 bad.local.
MyTXTBox._quornale._tcp                         TXT     "k=v"
)";

TEST(Dnssd, RegistrationType) {
  EXPECT_EQ(registrationType("_quornale._tcp.local."), "_quornale._tcp");
  EXPECT_EQ(registrationType("_quornale._tcp."), "_quornale._tcp");
  EXPECT_EQ(registrationType("local."), "");
  EXPECT_EQ(registrationType("x"), "x");
}

TEST(Dnssd, RegistrationArguments) {
  Advertisement adv{"  Studio.Mac ", kType, "ignored", 53317, Ip("10.0.0.1"), {{"b", "2"}, {"a", "x=y"}}};
  EXPECT_EQ(registrationArgs(adv, kReg),
            (std::vector<std::string>{"-R", "StudioMac", kReg, "local.", "53317", "a=x=y", "b=2"}));
  adv.InstanceName = "...";
  EXPECT_EQ(registrationArgs(adv, kReg)[1], "Quornale Desktop");
}

TEST(Dnssd, UnescapeLabel) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Studio\\032Mac", "Studio Mac"},
               {"a\\.b", "a.b"},
               {"end\\", "end\\"},
               {"\\256x", "256x"},
               {"\\\\", "\\"},
               {"\\0659", "A9"},
               {"\\12", "12"},
               {"plain", "plain"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(unescapeDNSZoneLabel(c.in), c.want) << c.in;
}

TEST(Dnssd, QuotedTXTStrings) {
  auto got = parseZoneTXTQuotedStrings(R"(TXT "a=1" "b=x\"y" "=no" "noeq" "c=\065" "d=semi;colon" "open=z)");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x\"y"}, {"c", "A"}, {"d", "semi;colon"}, {"open", "z"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parseZoneTXTQuotedStrings("").empty());
  EXPECT_TRUE(parseZoneTXTQuotedStrings("\"").empty());
  EXPECT_EQ(parseZoneTXTQuotedStrings("\"k=\\"),
            (std::vector<std::pair<std::string, std::string>>{{"k", "\\"}}));
}

TEST(Dnssd, ZoneListing) {
  auto items = parseDNSSDZoneOutput(kZoneListing, kReg);
  ASSERT_EQ(items.size(), 6u);
  // Sorted by label: BadPort, Lit.Dot, Me, MyTXTBox, Public, Studio Mac.
  EXPECT_EQ(items[0], (zoneItem{"BadPort", "", 0, {}}));
  EXPECT_EQ(items[1], (zoneItem{"Lit.Dot", "10.0.0.9.", 6000, {}}));
  EXPECT_EQ(items[2], (zoneItem{"Me", "me.local.", 4000, {{"device_id", "own-id"}}}));
  EXPECT_EQ(items[3], (zoneItem{"MyTXTBox", "", 0, {{"k", "v"}}}));
  EXPECT_EQ(items[4], (zoneItem{"Public", "public.local.", 5000, {}}));
  EXPECT_EQ(items[5], (zoneItem{"Studio Mac",
                                "Studio-Mac.local.",
                                53317,
                                {{"protocol", "qbp1"}, {"name", "Studio \"Pro\""}, {"note", "a;b"}}}));
}

// The TXT strings of a line are read from after its type field. An instance label can hold
// "TXT" and a double quote (the listing escapes neither); reading from the first "TXT" of the line
// would take strings out of the label, letting a peer's name forge attributes such as the
// "device_id" that marks this device's own registration.
TEST(Dnssd, ZoneTXTStringsStartAfterTheTypeField) {
  const char* listing =
      "Evil\\032TXT\"device_id=own-id\"._quornale._tcp  TXT  \"k=v\"\n"
      "TXTBox._quornale._tcp  TXT  \"a=1\"\n";
  auto items = parseDNSSDZoneOutput(listing, kReg);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (zoneItem{"Evil TXT\"device_id=own-id\"", "", 0, {{"k", "v"}}}));
  EXPECT_EQ(items[1], (zoneItem{"TXTBox", "", 0, {{"a", "1"}}}));
}

TEST(Dnssd, ZoneListingIgnoresWhatItDoesNotKnow) {
  const char* other =
      "x._quornale._tcp SRV 0 0\n"            // too few fields for SRV: item, no port
      "._quornale._tcp SRV 0 0 1 h.local.\n"  // empty label
      "x._quornale._tcpz SRV 0 0 1 h.local.\n"
      "x._QUORNALE._tcp SRV 0 0 1 h.local.\n"  // case-sensitive suffix
      "x._quornale._tcp A 10.0.0.1\n"
      "x._quornale._tcp SRV 0 0 +5 h.local.\n";
  auto items = parseDNSSDZoneOutput(other, kReg);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (zoneItem{"x", "", 0, {}}));
}

TEST(Dnssd, GetAddrOutput) {
  const char* sample =
      "DATE: ---Tue 15 Dec 2026---\n"
      " 3:04:05.123  ...STARTING...\n"
      "Timestamp     A/R  Flags         IF  Hostname                  Address                                "
      "      TTL\n"
      " 3:04:05.456  Add  40000002       4  Studio-Mac.local.         169.254.3.3                            "
      "      120\n"
      " 3:04:05.456  Add  40000002       4  Studio-Mac.local.         8.8.8.8                                "
      "      120\n"
      " 3:04:05.457  Add  40000002       4  Studio-Mac.local.         192.168.1.20                           "
      "      120\n"
      " 3:04:05.458  Add  40000002       4  Studio-Mac.local.         10.0.0.1                               "
      "      120\n";
  EXPECT_EQ(parseDNSSDGetAddrOutput(sample), Ip("192.168.1.20"));
  EXPECT_FALSE(parseDNSSDGetAddrOutput(" 3:04:05.456  Add  2  4  h.local.  100.72.1.3  120\n"));
  EXPECT_FALSE(parseDNSSDGetAddrOutput(" 3:04:05.456  Rmv  2  4  h.local.  10.0.0.1  120\n"));
  EXPECT_FALSE(parseDNSSDGetAddrOutput(""));
}

// Arbitrary and damaged input for these parsers: the fuzz_dnssd corpus, replayed with its
// invariants by tests/fuzz.

// ---------------------------------------------------------------------------------------------
// The bridge against a fake dns-sd program.

const char* kFakeTool = R"SH(#!/bin/sh
DIR="$(dirname "$0")"
LOG="$DIR/calls.log"
case "$1" in
  -R)
    prev=$(grep '^R ' "$LOG" 2>/dev/null | tail -n 1 | cut -d' ' -f2)
    if [ -n "$prev" ] && kill -0 "$prev" 2>/dev/null; then echo "OVERLAP $prev" >> "$LOG"; fi
    echo "R $$ $*" >> "$LOG"
    if [ -f "$DIR/register-exits" ]; then exit 3; fi
    exec sleep 600 ;;
  -Z)
    echo "Z $*" >> "$LOG"
    cat "$DIR/zone.txt"
    if [ -f "$DIR/hold" ]; then exec sleep 600; fi
    exit 0 ;;
  -G)
    echo "G $3" >> "$LOG"
    cat "$DIR/addr-$3.txt" 2>/dev/null
    if [ -f "$DIR/hold" ]; then exec sleep 600; fi
    exit 0 ;;
esac
exit 1
)SH";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("dns-sd", kFakeTool, true);
    dir_.Write("zone.txt", kZoneListing);
    dir_.Write("addr-Studio-Mac.local..txt",
               " 3:04:05.457  Add  40000002  4  Studio-Mac.local.  192.168.1.20  120\n");
    dir_.Write("addr-public.local..txt", " 3:04:05.457  Add  40000002  4  public.local.  8.8.8.8  120\n");
    path_ = std::make_unique<PathPrefix>(dir_.path());
    ServiceOptions opts;
    opts.clock = clock_.AsClock();
    opts.dnssdBrowseInterval = std::chrono::hours(1);
    // The fake tool ends once it has printed (unless told to hold), so a window only bounds a
    // tool that hangs; it is generous because starting a shell can take long on a busy machine.
    opts.dnssdListingWindow = std::chrono::seconds(10);
    opts.dnssdLookupWindow = std::chrono::seconds(10);
    own_ = Advertisement{"Me", kType, "me", 4000, Ip("10.0.0.1"), {{"device_id", "own-id"}}};
    svc_ = Service::NewDetached(
        kType, own_,
        [this](const std::vector<PeerService>& peers) {
          size_t n;
          {
            std::lock_guard lock(mu_);
            calls_.push_back(peers);
            n = calls_.size();
          }
          if (onCall_) onCall_(n);  // on the browse thread, inside the poll that delivered
        },
        opts);
  }

  std::vector<std::string> LogLines(char kind) {
    std::vector<std::string> out;
    std::stringstream ss(dir_.Read("calls.log"));
    std::string line;
    while (std::getline(ss, line)) {
      if (!line.empty() && line[0] == kind) out.push_back(line);
    }
    return out;
  }
  size_t Calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::vector<PeerService> LastCall() {
    std::lock_guard lock(mu_);
    return calls_.empty() ? std::vector<PeerService>() : calls_.back();
  }
  static bool Alive(pid_t pid) { return kill(pid, 0) == 0; }
  static pid_t PidOf(const std::string& rLine) { return static_cast<pid_t>(std::stol(rLine.substr(2))); }

  TempDir dir_;
  std::unique_ptr<PathPrefix> path_;
  ManualClock clock_;
  Advertisement own_;
  std::unique_ptr<Service> svc_;
  std::mutex mu_;
  std::vector<std::vector<PeerService>> calls_;
  // Runs after each delivered poll with the number of polls so far; set before the bridge starts.
  std::function<void(size_t)> onCall_;
};

TEST_F(BridgeTest, AbsentWithoutTheToolOnPath) {
  TempDir empty;
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(DnssdBridge::newPlatformBridge(*svc_), nullptr);
  setenv("PATH", saved.c_str(), 1);
  EXPECT_NE(DnssdBridge::newPlatformBridge(*svc_), nullptr);
}

TEST_F(BridgeTest, PollFeedsPrivatePeersOtherThanItselfAndCachesAddresses) {
  auto bridge = DnssdBridge::newPlatformBridge(*svc_);
  ASSERT_NE(bridge, nullptr);
  bridge->pollOnce();
  ASSERT_EQ(Calls(), 1u);
  auto peers = LastCall();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0],
            (PeerService{"Lit.Dot", kType, "10.0.0.9.", Ip("10.0.0.9"), 6000, {}, clock_.Now() + 15s}));
  EXPECT_EQ(peers[1], (PeerService{"Studio Mac",
                                   kType,
                                   "Studio-Mac.local.",
                                   Ip("192.168.1.20"),
                                   53317,
                                   {{"protocol", "qbp1"}, {"name", "Studio \"Pro\""}, {"note", "a;b"}},
                                   clock_.Now() + 15s}));
  EXPECT_EQ(LogLines('Z'), std::vector<std::string>{"Z -Z _quornale._tcp local."});
  // The own registration ("Me") is not looked up; the literal address needs no lookup.
  EXPECT_EQ(LogLines('G'), (std::vector<std::string>{"G public.local.", "G Studio-Mac.local."}));

  // A second poll uses the cached address; a failed lookup is not cached.
  bridge->pollOnce();
  EXPECT_EQ(LogLines('G').size(), 3u);
  EXPECT_EQ(LogLines('G').back(), "G public.local.");
  // After 30 seconds the cached address is looked up again.
  clock_.Advance(31s);
  bridge->pollOnce();
  auto g = LogLines('G');
  EXPECT_EQ(std::count(g.begin(), g.end(), "G Studio-Mac.local."), 2);
}

TEST_F(BridgeTest, RenameKillsTheOldRegistrationBeforeTheNewOneStarts) {
  auto bridge = DnssdBridge::newPlatformBridge(*svc_);
  ASSERT_NE(bridge, nullptr);
  Advertisement adv = own_;
  adv.TXT = {{"name", "First"}, {"device_id", "own-id"}};
  bridge->UpdateAdvertisement(adv);
  ASSERT_TRUE(WaitUntil([&] { return LogLines('R').size() == 1; }));
  EXPECT_EQ(LogLines('R')[0].substr(LogLines('R')[0].find(" -R")),
            " -R Me _quornale._tcp local. 4000 device_id=own-id name=First");
  pid_t first = PidOf(LogLines('R')[0]);
  EXPECT_TRUE(Alive(first));

  adv.InstanceName = "Renamed";
  bridge->UpdateAdvertisement(adv);
  EXPECT_FALSE(Alive(first));
  ASSERT_TRUE(WaitUntil([&] { return LogLines('R').size() == 2; }));
  EXPECT_TRUE(LogLines('O').empty()) << "the new registration started while the old one ran";
  pid_t second = PidOf(LogLines('R')[1]);

  // Port 0 registers nothing; the old registration still goes.
  adv.Port = 0;
  bridge->UpdateAdvertisement(adv);
  EXPECT_FALSE(Alive(second));
  adv.Port = 4001;
  bridge->UpdateAdvertisement(adv);
  ASSERT_TRUE(WaitUntil([&] { return LogLines('R').size() == 3; }));
  pid_t third = PidOf(LogLines('R')[2]);

  bridge->Close();
  EXPECT_FALSE(Alive(third));
  bridge->UpdateAdvertisement(adv);  // closed: nothing starts any more
  bridge->Start(std::nullopt);
  bridge->Shutdown();
  EXPECT_EQ(LogLines('R').size(), 3u);
}

TEST_F(BridgeTest, ARegistrationThatEndsOnItsOwnIsReaped) {
  dir_.Write("register-exits", "");
  auto bridge = DnssdBridge::newPlatformBridge(*svc_);
  ASSERT_NE(bridge, nullptr);
  bridge->UpdateAdvertisement(own_);
  ASSERT_TRUE(WaitUntil([&] { return LogLines('R').size() == 1; }));
  const pid_t pid = PidOf(LogLines('R')[0]);
  // A zombie still answers kill(pid, 0); only a reaped process is gone.
  EXPECT_TRUE(WaitUntil([&] { return !Alive(pid); })) << "the ended registration stays a zombie";
  // Replacing and closing after that touch nothing that is gone.
  bridge->UpdateAdvertisement(own_);
  ASSERT_TRUE(WaitUntil([&] { return LogLines('R').size() == 2; }));
  bridge->Close();
  bridge->Shutdown();
  EXPECT_FALSE(Alive(PidOf(LogLines('R')[1])));
}

TEST_F(BridgeTest, BrowseLoopPollsAtStartAndOnRefresh) {
  auto bridge = DnssdBridge::newPlatformBridge(*svc_);
  ASSERT_NE(bridge, nullptr);
  // Two refreshes asked for while a poll is still running (from inside its delivery, so surely
  // during it) are one pending request: exactly one more poll follows, not two.
  onCall_ = [&](size_t n) {
    if (n == 1) {
      bridge->Refresh();
      bridge->Refresh();
    }
  };
  bridge->Start(own_);
  ASSERT_TRUE(WaitUntil([&] { return Calls() >= 1; }));
  EXPECT_EQ(LastCall().size(), 2u);
  // The second poll lists (Z) and looks up the one host whose failed lookup is not cached (G);
  // it finds nothing new, so it delivers nothing.
  ASSERT_TRUE(WaitUntil([&] { return LogLines('Z').size() == 2 && LogLines('G').size() == 3; }));
  // An unmerged second request would start its poll right after that lookup window; a poll
  // writes its line at once, so a few seconds without one shows there is none (the browse
  // interval here is an hour).
  EXPECT_FALSE(WaitUntil([&] { return LogLines('Z').size() > 2; }, 3s))
      << "the two refreshes were not merged into one poll";

  // This listing keeps running (as the real tool does): Shutdown must cut its ten-second window
  // short instead of waiting for it.
  dir_.Write("hold", "");
  bridge->Refresh();
  ASSERT_TRUE(WaitUntil([&] { return LogLines('Z').size() == 3; }));
  auto start = std::chrono::steady_clock::now();
  bridge->Close();
  bridge->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(LogLines('Z').size(), 3u);
}

}  // namespace
}  // namespace quornale::discovery
