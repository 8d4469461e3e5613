// The engine started for real on loopback: receiver on 127.0.0.1, no discovery, the code
// responder (when used) bound to 127.0.0.1 and queried only there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "common/json.hpp"
#include "discovery/mdns.hpp"
#include "engine/engine.hpp"
#include "engine/nearby.hpp"
#include "engine/net_bridge.hpp"
#include "engine/temp_dir.hpp"
#include "identity/tls.hpp"
#include "receiver/receiver.hpp"
#include "support/wait.hpp"

namespace quornale::engine {

// Gives the tests the engine's own Receiver, so a setter can be checked for its effect there and
// not only in the settings file. It dereferences receiver_, so pass only an engine that started
// successfully.
struct EngineTestAccess {
  static receiver::Receiver& ReceiverOf(Engine& e) { return *e.receiver_; }
};

namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// 64 characters, the length of a SHA-256 written in hex, so it passes as a certificate
// fingerprint. Its first eight characters return later as a fallback peer name.
const std::string kFpA = std::string(64, 'a');

// Base options for the tests here: the folder, host name, system name and LAN address come from
// fixed values instead of the machine. A test that needs more changes the returned copy before
// StartEngine.
EngineOptions loopbackOptions(const std::string& dir) {
  EngineOptions o;
  o.configDir = dir;
  // Port 0 lets the kernel pick a free port, so several engines can listen at once. The port in
  // use has to be read from LANStatus().
  o.listenAddress = "127.0.0.1:0";
  o.enableDiscovery = false;
  o.enablePinResponder = false;
  // No address means no LAN, which makes LANStatus() report not connected and
  // IssueConnectionBundle() refuse.
  o.preferredLANIPv4 = [] { return std::optional<std::string>(); };
  // The default device name is taken from this up to the dot: "bench.local" becomes "bench".
  o.settingsEnv.hostName = [] { return std::string("bench.local"); };
  o.settingsEnv.osName = [] { return std::string("linux"); };
  // Captures dir by value, because the lambda is stored in the options and may run after the
  // caller's string is gone.
  o.settingsEnv.defaultReceiveDir = [dir] { return Result<std::string>(dir + "/inbox"); };
  o.settingsEnv.protectedID = [](const std::string&) -> Result<std::string> {
    ADD_FAILURE() << "an explicit configuration folder must not consult the machine identifier";
    return Fail("no");
  };
  return o;
}

// Counts change reports. The count is atomic because the callback runs on the engine's event
// thread while the test reads it.
struct Counter {
  std::atomic<int> n{0};
  // The callback keeps a pointer to this Counter, so declare the Counter before the engine; it is
  // then destroyed after it.
  ChangeCallback cb() {
    return [this] { ++n; };
  }
};

TEST(EngineLifecycle, StartWithoutDiscoveryOrLAN) {
  TempDir dir;
  Counter changes;
  auto e = StartEngine(loopbackOptions(dir.path()), changes.cb());
  ASSERT_TRUE(e) << e.error().Text();
  auto& eng = **e;
  EXPECT_FALSE(eng.DiscoveryRunning());
  EXPECT_TRUE(eng.NearbyPeers().empty());
  eng.RefreshDiscovery();  // nothing to refresh, must not fail

  auto lan = eng.LANStatus();
  EXPECT_FALSE(lan.connected);
  EXPECT_EQ(lan.address, "");
  EXPECT_GT(lan.port, 0);
  // Asking again must give the same port, as peers are told this number.
  EXPECT_EQ(lan.port, eng.LANStatus().port);

  auto bundle = eng.IssueConnectionBundle();
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().Text(), "connect to Wi-Fi or Ethernet LAN to generate a connection code");

  // The settings file, identity and history live in the folder given.
  EXPECT_TRUE(std::filesystem::exists(dir.join("desktop-settings.json")));
  EXPECT_TRUE(std::filesystem::exists(dir.join("didizevuvavez-cert.pem")));
  EXPECT_EQ(eng.Settings().DeviceName, "bench");
  EXPECT_EQ(eng.ReceiveDir(), dir.path() + "/inbox");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/inbox"));
  // The mask drops bits outside the permission set, and the rest must be exactly 0700: the folder
  // holds the identity, so group and others get no access.
  EXPECT_EQ(std::filesystem::status(dir.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // Both values are copied out before Close so they can be compared with those of the second
  // engine.
  const std::string fp = eng.Fingerprint();
  const std::string id = eng.Settings().DeviceID;
  ASSERT_TRUE(eng.Close());
  ASSERT_TRUE(eng.Close());  // idempotent

  // A second start with the same folder keeps identity and device identifier.
  auto again = StartEngine(loopbackOptions(dir.path()));
  // The first engine object still exists here and is only closed, so Close by itself must be
  // enough for another start on the same folder.
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Fingerprint(), fp);
  EXPECT_EQ((*again)->Settings().DeviceID, id);
}

TEST(EngineLifecycle, ConfigFolderThatCannotBeCreatedIsFatal) {
  TempDir dir;
  std::ofstream(dir.join("file")) << "x";
  // The path runs through a regular file, so creating the folder fails with ENOTDIR whatever
  // rights the test user has.
  auto o = loopbackOptions(dir.join("file") + "/sub");
  auto e = StartEngine(o);
  ASSERT_FALSE(e);
  // The failure is the folder's own (a file stands where a folder must be), and says where.
  EXPECT_EQ(e.error().FindOsError(), ENOTDIR) << e.error().Text();
  EXPECT_NE(e.error().Text().find(dir.join("file")), std::string::npos) << e.error().Text();
}

TEST(EngineLifecycle, ConnectionBundleResolvesThroughTheResponder) {
  TempDir dir;
  // Declared before the engine, which uses it through AsClock() for as long as it lives.
  ManualClock clock;
  auto o = loopbackOptions(dir.path());
  o.clock = clock.AsClock();
  o.enablePinResponder = true;
  // As with the receiver, 0 asks for a free port; PinPort() tells which one was given.
  o.pinPort = 0;
  o.pinBindAddress = "127.0.0.1";
  // With one loopback target and no sweep, the engine's own code queries stay on this machine.
  o.pinQuery.baseTargets = std::vector<std::string>{"127.0.0.1"};
  o.pinQuery.sweep = false;
  o.pinQuery.preferredLANIPv4 = [] { return std::optional<std::string>(); };
  // The address only goes into the invitation text; nothing is sent to it.
  o.preferredLANIPv4 = [] { return std::optional<std::string>("10.77.0.5"); };
  auto e = StartEngine(o);
  ASSERT_TRUE(e) << e.error().Text();
  auto& eng = **e;
  ASSERT_GT(eng.PinPort(), 0);

  auto b = eng.IssueConnectionBundle();
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(b->pin.size(), 6u);
  // The display form is the code split in the middle, so "123456" is shown as "123 456".
  EXPECT_EQ(b->pinDisplay, b->pin.substr(0, 3) + " " + b->pin.substr(3));
  // Exact equality works because the manual clock stands still between issuing the code and this
  // check.
  EXPECT_EQ(b->expiresAt, clock.Now() + std::chrono::seconds(120));
  EXPECT_TRUE(b->invitation.starts_with("quornale-guest-v1:"));

  auto inv = identity::ParseInvitation(b->invitation);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Host, "10.77.0.5");
  EXPECT_EQ(inv->Port, eng.LANStatus().port);
  EXPECT_EQ(inv->CertificateSHA256, eng.Fingerprint());

  // The six digits, typed with a space, come back as the same invitation from the responder.
  identity::PinQueryOptions q;
  q.baseTargets = std::vector<std::string>{"127.0.0.1"};
  q.sweep = false;
  q.preferredLANIPv4 = [] { return std::optional<std::string>(); };
  // The display form goes in with its space, and the port is passed explicitly because the
  // responder was given a free one.
  auto resolved = identity::ResolveConnectionCode(nullptr, b->pinDisplay, eng.PinPort(), q);
  ASSERT_TRUE(resolved) << resolved.error().Text();
  EXPECT_EQ(resolved->Invitation, inv->Invitation);
  EXPECT_EQ(resolved->Port, inv->Port);

  // A typed invitation text resolves without any network traffic.
  auto direct = eng.ResolveConnectionInput("  " + b->invitation + "\n");
  // The invitation was wrapped in spaces and a newline, as pasted text often is, and must still be
  // recognised.
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Invitation, inv->Invitation);
  // Five digits are neither a six-digit code nor an invitation, so the input is refused.
  auto bad = eng.ResolveConnectionInput("12345");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid connection code");
}

TEST(EngineLifecycle, SettersPersistAndReport) {
  TempDir dir;
  Counter changes;
  auto e = StartEngine(loopbackOptions(dir.path()), changes.cb());
  ASSERT_TRUE(e);
  auto& eng = **e;
  const std::string settingsPath = dir.join("desktop-settings.json");
  // Reads and parses the file anew on each call, so the checks see what was really written and not
  // the engine's memory.
  auto fileSettings = [&] { return ParseJson(ReadFile(settingsPath)).value(); };

  // Dots and backslashes are removed and outer spaces trimmed before the name is judged. The first
  // input is My.Mac followed by one backslash and gives "MyMac"; "..." has nothing left and is
  // refused like blanks.
  struct NameCase {
    std::string in;
    std::string stored;  // empty: refused
  } names[] = {{"My.Mac\\", "MyMac"}, {"   ", ""}, {"...", ""}, {"  Desk  ", "Desk"}};
  for (const auto& c : names) {
    SCOPED_TRACE(c.in);
    // Taken per case, so each name is held to its own number of reports: one when stored, none
    // when refused.
    const int before = changes.n;
    const std::string prev = eng.Settings().DeviceName;
    auto st = eng.SetDeviceName(c.in);
    eng.SyncEvents();  // the change callback arrives on the engine's event thread
    if (c.stored.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "device name cannot be empty");
      EXPECT_EQ(eng.Settings().DeviceName, prev);
      EXPECT_EQ(changes.n, before);
    } else {
      ASSERT_TRUE(st);
      EXPECT_EQ(eng.Settings().DeviceName, c.stored);
      EXPECT_EQ(fileSettings()["deviceName"], c.stored);
      EXPECT_EQ(changes.n, before + 1);
    }
  }

  // Theme names are matched with their case: "Dark" is refused while "dark" is stored.
  auto theme = eng.SetThemeMode("Dark");
  ASSERT_FALSE(theme);
  EXPECT_EQ(theme.error().Text(), "invalid theme mode");
  ASSERT_TRUE(eng.SetThemeMode("dark"));
  EXPECT_EQ(fileSettings()["themeMode"], "dark");

  ASSERT_TRUE(eng.SetCloseToTray(false));
  EXPECT_EQ(fileSettings()["closeToTray"], false);

  ASSERT_TRUE(eng.SetTrustedAutoSave(false));
  // The setting must reach the running receiver at once, not just at the next start.
  EXPECT_FALSE(EngineTestAccess::ReceiverOf(eng).TrustedAutoSave());
  EXPECT_EQ(fileSettings()["trustedAutoSave"], false);

  // Neither a nor a/b exists yet, so the setter has to create the parents too.
  const std::string inbox = dir.join("a/b/c");
  ASSERT_TRUE(eng.SetReceiveDir(inbox));
  EXPECT_TRUE(std::filesystem::is_directory(inbox));
  EXPECT_EQ(eng.ReceiveDir(), inbox);
  EXPECT_EQ(fileSettings()["receiveDir"], inbox);
  std::ofstream(dir.join("plainfile")) << "x";
  ASSERT_FALSE(eng.SetReceiveDir(dir.join("plainfile/sub")));
  ASSERT_FALSE(eng.SetReceiveDir("/proc/1"));  // exists, but takes no file
  // A refused folder must leave both the stored setting and the folder in use as they were.
  EXPECT_EQ(eng.Settings().ReceiveDir, inbox);
  EXPECT_EQ(eng.ReceiveDir(), inbox);

  // Trust list: stored, reported, and used as the receiver's trust test.
  ASSERT_TRUE(eng.TrustPeer(" " + kFpA + " ", "", "macOS"));
  // The fingerprint was given with spaces around it and is found without them, so it is trimmed
  // before it is stored.
  EXPECT_TRUE(eng.IsPeerTrusted(kFpA));
  // An empty name is replaced by the first eight characters of the fingerprint.
  EXPECT_EQ(eng.TrustedPeers().at(0).Name, "aaaaaaaa");
  EXPECT_EQ(fileSettings()["trustedPeers"][0]["certSha256"], kFpA);
  auto badTrust = eng.TrustPeer("xyz", "n", "");
  ASSERT_FALSE(badTrust);
  EXPECT_EQ(badTrust.error().Text(), "invalid peer certificate SHA-256");
  ASSERT_TRUE(eng.UntrustPeer(kFpA));
  EXPECT_FALSE(eng.IsPeerTrusted(kFpA));
  // With the last peer removed the key itself disappears from the file; no empty list is written.
  EXPECT_FALSE(fileSettings().contains("trustedPeers"));

  // A failing write is returned, the in-memory change stays, and the change is still reported.
  std::filesystem::remove_all(dir.path());
  const int before = changes.n;
  auto st = eng.TrustPeer(kFpA, "A", "");
  eng.SyncEvents();
  ASSERT_FALSE(st);
  // ENOENT because the folder that held the settings file is gone; the cause must survive in the
  // returned error.
  EXPECT_EQ(st.error().FindOsError(), ENOENT);
  EXPECT_TRUE(eng.IsPeerTrusted(kFpA));
  EXPECT_EQ(changes.n, before + 1);
  eng.Close();
}

// A TCP listener on 127.0.0.1 that accepts nothing on purpose (the kernel completes handshakes).
struct LoopbackListener {
  int fd = -1;
  int port = 0;
  // sin_port stays zero from the initialiser, so bind picks a free port and getsockname is needed
  // to learn it.
  LoopbackListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd, 16);
    // getsockname reads this as the buffer size and writes back the length used, so it must be set
    // before the call.
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd); }
};

// Yields a port that was free a moment ago and has no listener, so a connection to it is refused
// quickly instead of timing out.
int closedLoopbackPort() {
  LoopbackListener l;
  return l.port;  // closed again when l goes away
}

TEST(EngineLifecycle, TcpProbeAgainstLoopback) {
  // Stays open while the closed port is chosen, so the kernel cannot hand out the same number for
  // both.
  LoopbackListener open;
  const int closed = closedLoopbackPort();
  EXPECT_TRUE(net::tcpProbe("127.0.0.1:" + std::to_string(open.port), std::chrono::milliseconds(350)));
  EXPECT_FALSE(net::tcpProbe("127.0.0.1:" + std::to_string(closed), std::chrono::milliseconds(350)));
  // An address without a port, and below a name instead of an address, must simply give false.
  EXPECT_FALSE(net::tcpProbe("127.0.0.1", std::chrono::milliseconds(350)));
  EXPECT_FALSE(net::tcpProbe("nohost:80", std::chrono::milliseconds(350)));
}

// Builds a discovered record with the TXT keys the engine reads. addr must be a valid IPv4
// address, since the parse result is dereferenced unchecked. expiresSec decides which of two
// records for one device is fresher.
discovery::PeerService peerService(std::string instance, std::string addr, int port, std::string cert,
                                   std::string id, int64_t expiresSec) {
  discovery::PeerService p;
  p.InstanceName = std::move(instance);
  p.Addr = *discovery::IPv4Address::Parse(addr);
  p.Port = static_cast<uint16_t>(port);
  p.TXT = {{"protocol", "qbp1"},
           {"tls", "1"},
           {"role", "mac"},
           {"quick", "1"},
           {"certificate_sha256", std::move(cert)},
           {"device_id", std::move(id)}};
  // Seconds to milliseconds: 100 becomes 100000.
  p.ExpiresAt = FromMillis(expiresSec * 1000);
  return p;
}

// Probes wait at a gate so the test sees the list before and after them.
struct ProbeGate {
  // Guards the fields below. The test reads the counters without it, but only after
  // waitForProbes(), when no probe is running.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::map<std::string, int> calls;
  std::map<std::string, int> inFlight;
  // Highest number of probes of one endpoint that were under way together; 1 means they never
  // overlapped.
  int maxConcurrentSameEndpoint = 0;

  // Wakes all waiters, because probes of different endpoints can be held at the same time.
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Holds only probes that arrive later; those already past the gate run on.
  void Close() {
    std::lock_guard lk(mu);
    open = false;
  }
  // Endpoints are 10.0.0.x:PORT; the probe goes to 127.0.0.1:PORT.
  bool Probe(const std::string& key, std::chrono::milliseconds timeout) {
    {
      std::unique_lock lk(mu);
      // Counted before the wait, so a probe held at the gate already shows as called and in
      // flight.
      ++calls[key];
      maxConcurrentSameEndpoint = std::max(maxConcurrentSameEndpoint, ++inFlight[key]);
      // The wait releases the mutex, so further probes can enter and be counted. The predicate
      // lets a probe straight through when the gate is already open.
      cv.wait(lk, [&] { return open; });
    }
    bool ok = net::tcpProbe("127.0.0.1" + key.substr(key.rfind(':')), timeout);
    std::lock_guard lk(mu);
    --inFlight[key];
    return ok;
  }
};

TEST(EngineLifecycle, DeadEndpointsAreProbedMarkedAndForgotten) {
  TempDir dir;
  ManualClock clock;
  // Declared before the engine because the probe callback refers to it and may run until the
  // engine is closed.
  ProbeGate gate;
  LoopbackListener alive;
  const int dead = closedLoopbackPort();
  auto o = loopbackOptions(dir.path());
  o.clock = clock.AsClock();
  o.probe = [&](const std::string& k, std::chrono::milliseconds t) { return gate.Probe(k, t); };
  auto e = StartEngine(o);
  ASSERT_TRUE(e);
  auto& eng = **e;

  const std::string aliveEP = "10.0.0.1:" + std::to_string(alive.port);
  const std::string deadEP = "10.0.0.2:" + std::to_string(dead);
  // One device at two endpoints; the dead one has the fresher record.
  std::vector<discovery::PeerService> list = {
      peerService("Studio", "10.0.0.1", alive.port, kFpA, "dev-a", 100),
      peerService("Studio", "10.0.0.2", dead, kFpA, "dev-a", 200),
      // This device's own advertisement (looped back) is never listed.
      peerService("Me", "10.0.0.3", 9, eng.Fingerprint(), "other", 300),
  };
  // Also checks that the two records of one device are merged and the own advertisement is left
  // out: exactly one peer must remain.
  auto endpoint = [&] {
    auto peers = eng.NearbyPeers();
    EXPECT_EQ(peers.size(), 1u);
    return peers.empty() ? std::string() : peers[0].Host + ":" + std::to_string(peers[0].Port);
  };

  eng.onMDNSPeers(list);
  // The gate is still shut, so no result is known and the later expiry wins, 200 over 100.
  EXPECT_EQ(endpoint(), deadEP);
  eng.onMDNSPeers(list);  // both endpoints are already being probed: no second probe
  gate.Open();
  eng.waitForProbes();
  EXPECT_EQ(gate.maxConcurrentSameEndpoint, 1);
  // The failed probe marks the fresher endpoint dead, so the same device is now shown at its
  // older, reachable one.
  EXPECT_EQ(endpoint(), aliveEP);

  // The dead mark holds for 90 seconds, whatever the machine's clock shows meanwhile.
  clock.StepWall(-std::chrono::hours(1));
  // One second short of the 90. The wall clock was just set back an hour, so a mark timed by wall
  // time would give itself away.
  clock.Advance(std::chrono::seconds(89));
  eng.onMDNSPeers(list);
  eng.waitForProbes();
  EXPECT_EQ(endpoint(), aliveEP);

  // After that the fresher record wins again until a new probe fails.
  gate.Close();
  // 89 + 2 = 91 seconds, just past the mark's 90.
  clock.Advance(std::chrono::seconds(2));
  eng.onMDNSPeers(list);
  EXPECT_EQ(endpoint(), deadEP);
  gate.Open();
  eng.waitForProbes();
  EXPECT_EQ(endpoint(), aliveEP);
  // Once at first sight and at least once more after the mark ran out.
  EXPECT_GE(gate.calls[deadEP], 2);
  eng.Close();
}

TEST(EngineLifecycle, NearbyPeersPutTrustedFirst) {
  TempDir dir;
  auto e = StartEngine(loopbackOptions(dir.path()));
  ASSERT_TRUE(e);
  auto& eng = **e;
  const std::string fpZed = std::string(64, 'c');
  auto p1 = peerService("alice", "192.168.1.2", 1, std::string(64, 'a'), "1", 100);
  auto p2 = peerService("Bob", "192.168.1.3", 1, std::string(64, 'b'), "2", 100);
  auto p3 = peerService("Zed", "192.168.1.4", 1, fpZed, "3", 100);
  // Handed over in reverse, so the expected order cannot come from the input.
  eng.onMDNSPeers(std::vector<discovery::PeerService>{p3, p2, p1});
  // Trust is given after the list arrived, so the order must follow the current trust list without
  // a new discovery callback.
  ASSERT_TRUE(eng.TrustPeer(fpZed, "Zed", ""));
  std::vector<std::string> names;
  for (const auto& p : eng.NearbyPeers()) names.push_back(p.Name);
  // Zed leads only because it is trusted. The rest sort without regard to case; by plain character
  // codes "Bob" would come before "alice".
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alice", "Bob"}));
  eng.Close();
  // After closing, discovery callbacks change nothing.
  eng.onMDNSPeers(std::vector<discovery::PeerService>{});
  EXPECT_EQ(eng.NearbyPeers().size(), 3u);
}

TEST(EngineLifecycle, AdvertisementFields) {
  TempDir dir;
  auto o = loopbackOptions(dir.path());
  o.preferredLANIPv4 = [] { return std::optional<std::string>("10.1.2.3"); };
  auto e = StartEngine(o);
  ASSERT_TRUE(e);
  auto& eng = **e;
  auto a = eng.buildAdvertisementFields(" Desk.Top ");
  EXPECT_EQ(a.instanceName, "DeskTop");
  EXPECT_EQ(a.serviceType, "_quornale._tcp.local.");
  EXPECT_EQ(a.hostLabel, "quornale-" + eng.Settings().DeviceID.substr(0, 8));
  EXPECT_EQ(a.port, eng.LANStatus().port);
  EXPECT_EQ(a.ipv4, "10.1.2.3");
  // The exact count makes a key added to or dropped from the advertisement fail here.
  EXPECT_EQ(a.txt.size(), 12u);
  EXPECT_EQ(a.txt.at("name"), "DeskTop");
  EXPECT_EQ(a.txt.at("certificate_sha256"), eng.Fingerprint());
  EXPECT_EQ(a.txt.at("device_id"), eng.Settings().DeviceID);
  EXPECT_EQ(a.txt.at("gateway_version"), kGatewayVersion);
  // Nothing is left of "..." after cleaning, and here a default name stands in where SetDeviceName
  // would refuse.
  EXPECT_EQ(eng.buildAdvertisementFields("...").instanceName, "Quornale Desktop");
  eng.Close();
}

// The receiver is the engine's reason to run: when it cannot listen the start fails with its
// reason, and the folder is free again for the next start.
TEST(EngineLifecycle, AReceiverThatCannotStartIsFatal) {
  TempDir dir;
  // Occupies the port for the whole test, so the engine's bind to it must fail.
  LoopbackListener taken;
  auto o = loopbackOptions(dir.path());
  o.listenAddress = "127.0.0.1:" + std::to_string(taken.port);
  auto e = StartEngine(o);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "listen tcp4 " + o.listenAddress + ": Address already in use");
  auto again = StartEngine(loopbackOptions(dir.path()));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_GT((*again)->LANStatus().port, 0);
}

// The front end's incoming-offer callback hears of an offer once, with what the sender offered.
TEST(EngineLifecycle, IncomingOfferCallbackFires) {
  // The lock and list below are used by the callback, so they are declared before the engines and
  // outlive them.
  TempDir dirA, dirB;
  std::mutex mu;
  std::vector<PendingOffer> offers;
  auto a = StartEngine(loopbackOptions(dirA.path()), nullptr, [&](const PendingOffer& o) {
    std::lock_guard lk(mu);
    offers.push_back(o);
  });
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE((*a)->SetTrustedAutoSave(false));
  auto ob = loopbackOptions(dirB.path());
  auto b = StartEngine(ob);
  ASSERT_TRUE(b) << b.error().Text();
  WriteFile(dirB.join("note.txt"), "hello");
  std::vector<DraftItem> items{*PrepareDraftItem(dirB.join("note.txt"))};
  // The target names address, port and fingerprint directly, so sending works with discovery off.
  auto job =
      (*b)->StartSend(SendTarget::Endpoint("127.0.0.1", (*a)->LANStatus().port, (*a)->Fingerprint()), items);
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_TRUE(quornale::testing::WaitUntil([&] {
    std::lock_guard lk(mu);
    return !offers.empty();
  }));
  // The identifier is copied out so that Reject runs without mu, which the offer callback also
  // takes.
  std::string sid;
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].Manifest.name, "note.txt");
    EXPECT_EQ(offers[0].SenderCertSHA256, (*b)->Fingerprint());
    sid = offers[0].SessionID;
  }
  (*a)->Reject(sid);
  (*b)->Close();
  (*a)->Close();
  // Checked again once both engines are closed: neither the rejection nor the shutdown may report
  // the offer a second time.
  std::lock_guard lk(mu);
  EXPECT_EQ(offers.size(), 1u);
}

}  // namespace
}  // namespace quornale::engine
