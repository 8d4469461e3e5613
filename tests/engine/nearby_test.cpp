/*
 * Table-driven tests of how mDNS records become the list of nearby devices. A record built by svc
 * and macTXT goes through acceptService, which either drops it or fills a candidate;
 * mergeCandidates then reduces the candidates to one peer per device and names the endpoints worth
 * probing. Name cleaning, platform labels, trusted-first ordering and the published TXT record are
 * checked on their own. The records are plain values built in memory, and the tests share just the
 * two constants for this device's own identity.
 */
#include "engine/nearby.hpp"

#include <gtest/gtest.h>

namespace quornale::engine {
namespace {

// The own identity uses the digit f, so a record made with fp('a') to fp('e') counts as foreign.
// Using fp('f') or fp('F') in a row makes the record look like this device's own.
const std::string kOwnFp = std::string(64, 'f');
const std::string kOwnID = "own-device";

std::string fp(char c) {
  return std::string(64, c);
}

// The expiry matters in the merge table, where the larger value is the fresher record. Rows that
// leave it at 100 tie on freshness.
DiscoveredService svc(std::string instance, std::string addr, int port,
                      std::map<std::string, std::string> txt, int64_t expiresSec = 100) {
  DiscoveredService s;
  s.instanceName = std::move(instance);
  s.addr = std::move(addr);
  s.port = port;
  s.txt = std::move(txt);
  s.expiresAt = FromMillis(expiresSec * 1000);
  return s;
}

// The defaults are what a mac record needs to be accepted, so a test changes just the key it is
// about. An empty name leaves the key out, while an empty id still writes device_id with an empty
// value; the fallback rows depend on both.
std::map<std::string, std::string> macTXT(std::string cert, std::string id, std::string name = "") {
  std::map<std::string, std::string> t = {
      {"protocol", "qbp1"},         {"tls", "1"},     {"role", "mac"}, {"quick", "1"}, {"os", "darwin"},
      {"certificate_sha256", cert}, {"device_id", id}};
  if (!name.empty()) t["name"] = name;
  return t;
}

// The map is taken by value, so a row can alter a shared base such as good without changing it for
// the rows after it. An existing key is overwritten.
std::map<std::string, std::string> with(std::map<std::string, std::string> t, std::string k, std::string v) {
  t[k] = v;
  return t;
}
std::map<std::string, std::string> without(std::map<std::string, std::string> t, std::string k) {
  t.erase(k);
  return t;
}

// A count of 1 means no suffix was recognised, and the name then comes back whole apart from
// trimmed blanks. Only the last group counts: "A (B) (3)" gives "A (B)" and 3. A suffix needs a
// base before it, so " (2)" trims to "(2)" and stays a name. 99999999999 does not fit a 32-bit int
// and is treated as part of the name.
TEST(Nearby, StripCollisionSuffixTable) {
  struct Case {
    std::string in, base;
    int n;
  } cases[] = {
      {"Studio (2)", "Studio", 2},
      {"Studio (1)", "Studio (1)", 1},
      {"Studio(2)", "Studio(2)", 1},
      {"Studio (x)", "Studio (x)", 1},
      {"  Studio (12)  ", "Studio", 12},
      {"(2)", "(2)", 1},
      {" (2)", "(2)", 1},
      {"Studio ()", "Studio ()", 1},
      {"A (B) (3)", "A (B)", 3},
      {"Studio (-2)", "Studio (-2)", 1},
      {"Studio", "Studio", 1},
      {"", "", 1},
      {"Studio (99999999999)", "Studio (99999999999)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [base, n] = stripBonjourCollisionSuffix(c.in);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(n, c.n);
  }
}

TEST(Nearby, AcceptanceRulesTable) {
  const auto good = macTXT(fp('a'), "dev-a", "Alice");
  struct Case {
    const char* name;
    DiscoveredService s;
    bool accepted;
  } cases[] = {
      {"good mac", svc("Alice", "192.168.1.5", 4000, good), true},
      {"other protocol", svc("A", "192.168.1.5", 4000, with(good, "protocol", "qbp2")), false},
      {"tls not 1", svc("A", "192.168.1.5", 4000, with(good, "tls", "true")), false},
      {"unknown role", svc("A", "192.168.1.5", 4000, with(good, "role", "linux")), false},
      {"mac without quick", svc("A", "192.168.1.5", 4000, without(good, "quick")), false},
      {"android without guest", svc("A", "192.168.1.5", 4000, with(good, "role", "android")), false},
      {"android with guest", svc("A", "192.168.1.5", 4000, with(with(good, "role", "android"), "guest", "1")),
       true},
      {"ios needs neither", svc("A", "192.168.1.5", 4000, without(with(good, "role", "ios"), "quick")), true},
      {"upper-case fingerprint", svc("A", "192.168.1.5", 4000, macTXT(fp('A'), "x")), true},
      {"short fingerprint", svc("A", "192.168.1.5", 4000, macTXT(std::string(63, 'a'), "x")), false},
      {"own fingerprint", svc("A", "192.168.1.5", 4000, macTXT(kOwnFp, "x")), false},
      {"own fingerprint upper case", svc("A", "192.168.1.5", 4000, macTXT(fp('F'), "x")), false},
      {"own device id", svc("A", "192.168.1.5", 4000, macTXT(fp('b'), kOwnID)), false},
      {"10/8", svc("A", "10.1.2.3", 4000, good), true},
      {"172.16/12", svc("A", "172.31.255.1", 4000, good), true},
      {"172.32 is public", svc("A", "172.32.0.1", 4000, good), false},
      {"carrier grade", svc("A", "100.64.0.5", 4000, good), false},
      {"public", svc("A", "8.8.8.8", 4000, good), false},
      {"loopback", svc("A", "127.0.0.1", 4000, good), false},
      {"no address", svc("A", "", 4000, good), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new candidate for each row keeps fields of an earlier record from leaking into this one.
    mdnsCandidate out;
    EXPECT_EQ(acceptService(c.s, kOwnFp, kOwnID, out), c.accepted);
  }
}

// Covers the fallbacks and normalising done while a record is accepted. In the third row the id is
// empty and the fingerprint is 64 times 'B', so the peer gets a lower-case fingerprint and its
// first 16 digits, all 'b', as id.
TEST(Nearby, CandidateFieldsTable) {
  struct Case {
    const char* name;
    DiscoveredService s;
    NearbyPeer want;
    int gen;
  } cases[] = {
      {"name from TXT, mac without os is macOS",
       svc("Studio (2)", "192.168.1.5", 4000, without(macTXT(fp('a'), "dev-a", " Alice "), "os")),
       {"dev-a", "Alice", "192.168.1.5", 4000, "macOS", fp('a'), false, false},
       2},
      {"missing name uses the base instance name",
       svc("Studio (3)", "192.168.1.5", 4000,
           with(with(macTXT(fp('a'), "dev-a"), "batch", "1"), "folders", "1")),
       {"dev-a", "Studio", "192.168.1.5", 4000, "macOS", fp('a'), true, true},
       3},
      {"missing device id uses 16 fingerprint digits; os linux",
       svc("Box", "10.0.0.2", 5000, with(macTXT(fp('B'), ""), "os", "Linux")),
       {std::string(16, 'b'), "Box", "10.0.0.2", 5000, "Linux", fp('b'), false, false},
       1},
      {"android always supports batches and folders",
       svc("Phone", "10.0.0.3", 5001, with(with(macTXT(fp('c'), "p"), "role", "android"), "guest", "1")),
       {"p", "Phone", "10.0.0.3", 5001, "Android", fp('c'), true, true},
       1},
      {"batch must be exactly 1",
       svc("X", "10.0.0.3", 5001, with(macTXT(fp('c'), "p"), "batch", "true")),
       {"p", "X", "10.0.0.3", 5001, "macOS", fp('c'), false, false},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mdnsCandidate out;
    ASSERT_TRUE(acceptService(c.s, kOwnFp, kOwnID, out));
    EXPECT_EQ(out.peer, c.want);
    EXPECT_EQ(out.collisionGen, c.gen);
    EXPECT_EQ(out.endpointKey, c.want.Host + ":" + std::to_string(c.want.Port));
  }
}

// The android role decides the label even when os says linux. For the mac role os decides,
// whatever its letter case, and an empty or unknown value such as "beos" falls back to macOS.
TEST(Nearby, PlatformLabelTable) {
  struct Case {
    std::string role, os, want;
  } cases[] = {{"android", "linux", "Android"}, {"ios", "", "iOS"},          {"mac", "iOS", "iOS"},
               {"mac", "LINUX", "Linux"},       {"mac", "iPadOS", "iPadOS"}, {"mac", "windows", "Windows"},
               {"mac", "darwin", "macOS"},      {"mac", "", "macOS"},        {"mac", "beos", "macOS"}};
  for (const auto& c : cases) EXPECT_EQ(platformLabel(c.role, c.os), c.want) << c.role << c.os;
}

// Runs the acceptance step first, as merging expects candidates, and keeps the input order. The
// row with the own advertisement therefore reaches the merge as an empty list.
std::vector<mdnsCandidate> accepted(const std::vector<DiscoveredService>& list) {
  std::vector<mdnsCandidate> out;
  for (const auto& s : list) {
    mdnsCandidate c;
    if (acceptService(s, kOwnFp, kOwnID, c)) out.push_back(c);
  }
  return out;
}

// Records of one device compete by collision number, then expiry, then port. In the first row
// "Studio (2)" expires at 100 and still beats "Studio" at 200, because generation 2 outranks 1.
// Probing is asked for when a device has several distinct endpoints not known to be dead.
TEST(Nearby, MergeRulesTable) {
  struct Case {
    const char* name;
    std::vector<DiscoveredService> list;
    std::set<std::string> dead;
    std::vector<std::pair<std::string, std::string>> want;  // (Name, endpoint)
    std::vector<std::string> probe;
  } cases[] = {
      {"collision renamed record wins",
       {svc("Studio", "192.168.1.5", 4000, macTXT(fp('a'), "d1"), 200),
        svc("Studio (2)", "192.168.1.5", 4001, macTXT(fp('a'), "d1"), 100)},
       {},
       {{"Studio", "192.168.1.5:4001"}},
       {"192.168.1.5:4000", "192.168.1.5:4001"}},
      {"fresher record wins at equal generation",
       {svc("Studio", "192.168.1.5", 4000, macTXT(fp('a'), "d1"), 100),
        svc("Studio", "192.168.1.6", 4000, macTXT(fp('a'), "d1"), 200)},
       {},
       {{"Studio", "192.168.1.6:4000"}},
       {"192.168.1.5:4000", "192.168.1.6:4000"}},
      {"higher port wins at equal expiry",
       {svc("S", "192.168.1.5", 4000, macTXT(fp('a'), "d1"), 100),
        svc("S", "192.168.1.5", 4002, macTXT(fp('a'), "d1"), 100)},
       {},
       {{"S", "192.168.1.5:4002"}},
       {"192.168.1.5:4000", "192.168.1.5:4002"}},
      {"dead endpoint loses while another lives and is not probed",
       {svc("Studio", "192.168.1.5", 4000, macTXT(fp('a'), "d1"), 100),
        svc("Studio", "192.168.1.6", 4000, macTXT(fp('a'), "d1"), 200)},
       {"192.168.1.6:4000"},
       {{"Studio", "192.168.1.5:4000"}},
       {"192.168.1.5:4000"}},
      {"all dead keeps them all",
       {svc("Studio", "192.168.1.5", 4000, macTXT(fp('a'), "d1"), 100),
        svc("Studio", "192.168.1.6", 4000, macTXT(fp('a'), "d1"), 200)},
       {"192.168.1.5:4000", "192.168.1.6:4000"},
       {{"Studio", "192.168.1.6:4000"}},
       {}},
      {"same id with two certificates is one device",
       {svc("Old", "10.0.0.5", 4000, macTXT(fp('a'), "d1", "Old"), 100),
        svc("New", "10.0.0.5", 4001, macTXT(fp('b'), "d1", "New"), 200)},
       {},
       {{"New", "10.0.0.5:4001"}},
       {"10.0.0.5:4000", "10.0.0.5:4001"}},
      {"one endpoint is never probed",
       {svc("A", "10.0.0.5", 4000, macTXT(fp('a'), "d1"), 100),
        svc("A", "10.0.0.5", 4000, macTXT(fp('a'), "d1"), 200)},
       {},
       {{"A", "10.0.0.5:4000"}},
       {}},
      {"sorted by lower-case name then id",
       {svc("b", "10.0.0.1", 1, macTXT(fp('a'), "z", "bob"), 1),
        svc("a", "10.0.0.2", 1, macTXT(fp('b'), "y", "Alice"), 1),
        svc("c", "10.0.0.3", 1, macTXT(fp('c'), "x", "alice"), 1),
        svc("d", "10.0.0.4", 1, macTXT(fp('d'), "w", "Carol"), 1)},
       {},
       {{"alice", "10.0.0.3:1"}, {"Alice", "10.0.0.2:1"}, {"bob", "10.0.0.1:1"}, {"Carol", "10.0.0.4:1"}},
       {}},
      {"own advertisement dropped",
       {svc("Me", "10.0.0.9", 1, macTXT(kOwnFp, "other"), 1),
        svc("Me2", "10.0.0.9", 2, macTXT(fp('e'), kOwnID), 1)},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = mergeCandidates(accepted(c.list), c.dead);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& p : r.peers) got.push_back({p.Name, p.Host + ":" + std::to_string(p.Port)});
    EXPECT_EQ(got, c.want);
    auto probe = r.toProbe;
    // The order of the probe list is not part of the contract, so both sides are sorted. The peers
    // above are compared unsorted, because their order is.
    std::sort(probe.begin(), probe.end());
    auto want = c.probe;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(probe, want);
  }
}

// Trusted peers move to the front and both groups keep their incoming order. A plain byte-wise
// sort by name would put "Bob" before "alice" and fail here.
TEST(Nearby, TrustedFirstKeepsMergeOrder) {
  std::vector<NearbyPeer> peers = {{"1", "alice", "", 0, "", fp('a')},
                                   {"2", "Bob", "", 0, "", fp('b')},
                                   {"3", "Zed", "", 0, "", fp('c')},
                                   {"4", "Zoe", "", 0, "", fp('d')}};
  auto out = orderTrustedFirst(peers, {fp('c'), fp('d')});
  std::vector<std::string> names;
  for (const auto& p : out) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "Zoe", "alice", "Bob"}));
}

TEST(Nearby, PublishedTXTHasTheTwelveKeys) {
  auto txt = buildTXT("dev", "Desk", fp('a'), "linux");
  EXPECT_EQ(txt.size(), 12u);
  EXPECT_EQ(txt.at("gateway_version"), kGatewayVersion);
  EXPECT_EQ(txt.at("protocol"), "qbp1");
  EXPECT_EQ(txt.at("role"), "mac");
  EXPECT_EQ(txt.at("os"), "linux");
  // Our own advertisement must pass our own acceptance rules (for peers).
  mdnsCandidate c;
  // The record carries fp('a') and "dev", which differ from the own identity passed in, so the
  // self check does not drop it.
  EXPECT_TRUE(acceptService(svc("Desk", "10.0.0.1", 1, txt), kOwnFp, kOwnID, c));
  EXPECT_EQ(c.peer.Platform, "Linux");
  EXPECT_TRUE(c.peer.SupportsBatch);
  EXPECT_TRUE(c.peer.SupportsFolders);
}

}  // namespace
}  // namespace quornale::engine
