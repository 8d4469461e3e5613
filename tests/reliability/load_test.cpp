// One receiver under many peers at once, on 127.0.0.1 only, bounded in count and time. The caps
// (16 connections, 8 sessions), the rate windows and the invitation cap hold under concurrency,
// every refused peer gets the exact refusal, and the admitted transfers all land byte-identical.
// Figures (refusals, transfers, peak RSS) are printed for docs/reliability.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "common/random.hpp"
#include "fixture.hpp"
#include "protocol/messages.hpp"
#include "sender/sender.hpp"

namespace quornale::reliability {
namespace {

constexpr char kSessionCap[] = "temporary session capacity reached";
constexpr char kRateLimit[] = "Temporary request limit reached; try again later";

// Peak resident set size of this process in KiB (the receiver and every peer live in it).
long PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Runs fn(i) for i in [0, n) on n threads at once and returns the results in order.
template <class Fn>
auto Concurrently(size_t n, Fn fn) {
  using R = decltype(fn(size_t{0}));
  std::vector<std::future<R>> fs;
  for (size_t i = 0; i < n; ++i) fs.push_back(std::async(std::launch::async, fn, i));
  std::vector<R> out;
  for (auto& f : fs) out.push_back(f.get());
  return out;
}

struct HelloOutcome {
  std::unique_ptr<TestPeer> peer;
  bool admitted = false;
  std::string code, message;
};

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    h.options.watchdogInterval = 50ms;
    // Dozens of TLS handshakes at once on a busy machine: the handshake limits are not under test.
    h.options.headerTimeout = 60s;
    h.options.helloTimeout = 60s;
    h.options.fileHandshakeTimeout = 60s;
    h.Start();
  }

  // A control connection from sourceIp that says hello (optionally a guest) and, when admitted,
  // offers a small file so that the offer is visible while it waits.
  HelloOutcome HelloFrom(const std::string& sourceIp, const std::string& invitation = "") {
    HelloOutcome out;
    auto p = TestPeer::Connect(h.Port(), h.Fingerprint(), "/ws", sourceIp);
    if (!p) {
      out.message = p.error().Text();
      return out;
    }
    out.peer = std::move(*p);
    auto r = out.peer->Call("device.hello", invitation.empty() ? TransferOnlyHello("Load " + sourceIp)
                                                               : GuestHello(invitation, "Guest"));
    if (!r) {
      out.message = r.error().Text();
      return out;
    }
    if (r->error) {
      out.code = r->error->code;
      out.message = r->error->message;
      return out;
    }
    out.admitted = true;
    auto offer = out.peer->Call("file.offer", protocol::ManifestToJson(FileManifest("w.txt", sourceIp)));
    EXPECT_TRUE(offer.has_value() && offer->ok == std::optional<bool>(true));
    return out;
  }

  static size_t Admitted(const std::vector<HelloOutcome>& v) {
    return static_cast<size_t>(std::count_if(v.begin(), v.end(), [](auto& o) { return o.admitted; }));
  }
  void ExpectRefusals(const std::vector<HelloOutcome>& v, const std::string& message) {
    for (const auto& o : v) {
      if (o.admitted) continue;
      EXPECT_EQ(o.code, "RATE_LIMITED");
      EXPECT_EQ(o.message, message);
      ++refusals_[o.code + ": " + o.message];
    }
  }
  // Closes the admitted peers and waits until the receiver has forgotten their sessions (their
  // history records turn INTERRUPTED after the sessions left the registry).
  void CloseAndForget(std::vector<HelloOutcome>& v) {
    size_t closed = 0;
    for (auto& o : v) {
      if (o.admitted) ++closed;
      if (o.peer) o.peer->Close();
    }
    v.clear();
    forgotten_ += closed;
    ASSERT_TRUE(WaitUntil([&] {
      auto list = h.history->List();
      return static_cast<size_t>(std::count_if(
                 list.begin(), list.end(), [](auto& r) { return r.State == "INTERRUPTED"; })) == forgotten_;
    }));
  }
  static std::string Source(int block, int i) {
    return "127.0." + std::to_string(block) + "." + std::to_string(i + 1);
  }

  TempDir tmp{"load"};
  ReceiverHarness h{tmp.path()};
  std::map<std::string, int> refusals_;
  size_t forgotten_ = 0;
};

TEST_F(Load, SixteenConnectionsAtOnceAndNoMore) {
  const auto results = Concurrently(24, [&](size_t i) {
    TestPeer::Refusal refusal;
    auto p = TestPeer::Connect(h.Port(), h.Fingerprint(), i % 2 ? "/ws" : "/file",
                               Source(3, static_cast<int>(i)), &refusal);
    std::unique_ptr<TestPeer> peer;
    if (p) peer = std::move(*p);
    return std::make_tuple(std::move(peer), refusal, i % 2 ? "/ws" : "/file");
  });
  size_t open = 0, refused = 0;
  for (const auto& [peer, refusal, path] : results) {
    if (peer) {
      ++open;
    } else {
      ++refused;
      EXPECT_EQ(refusal.status, 503);
      EXPECT_EQ(refusal.body, std::string(path) == "/ws" ? "temporary transfer endpoint unavailable"
                                                         : "temporary file endpoint unavailable");
    }
  }
  EXPECT_EQ(open, 16u);
  EXPECT_EQ(refused, 8u);
  std::printf("[figures] connection cap: %zu open, %zu refused with 503\n", open, refused);
}

TEST_F(Load, AdmissionCapsHoldUnderConcurrentHellos) {
  const long rssBefore = PeakRssKiB();
  // Sixteen devices at once: the eighth session fills the receiver.
  auto wave = Concurrently(16, [&](size_t i) { return HelloFrom(Source(1, static_cast<int>(i))); });
  EXPECT_EQ(Admitted(wave), 8u);
  ExpectRefusals(wave, kSessionCap);
  EXPECT_EQ(h.rx->PendingOffers().size(), 8u);
  CloseAndForget(wave);

  // Eight more within the same minute: four fit the overall window of twelve.
  wave = Concurrently(8, [&](size_t i) { return HelloFrom(Source(2, static_cast<int>(i))); });
  EXPECT_EQ(Admitted(wave), 4u);
  ExpectRefusals(wave, kRateLimit);
  CloseAndForget(wave);

  // A minute later the window has room again; one address gets four admissions.
  h.clock.Advance(61s);
  for (int i = 0; i < 5; ++i) wave.push_back(HelloFrom("127.0.4.1"));
  EXPECT_EQ(Admitted(wave), 4u);
  ExpectRefusals(wave, kRateLimit);
  EXPECT_FALSE(wave.back().admitted);

  // Four live sessions: four invitations fit under the cap of seven outstanding, the fifth not.
  std::vector<std::string> tokens;
  for (int i = 0; i < 5; ++i) {
    auto t = h.rx->IssueInvitation();
    if (t) {
      tokens.push_back(*t);
    } else {
      EXPECT_EQ(t.error().Text(), "RATE_LIMITED: Too many temporary sessions");
      ++refusals_[t.error().Text()];
    }
  }
  EXPECT_EQ(tokens.size(), 4u);
  // Their guests arrive together and fill the receiver to eight sessions.
  auto guests = Concurrently(tokens.size(),
                             [&](size_t i) { return HelloFrom(Source(5, static_cast<int>(i)), tokens[i]); });
  EXPECT_EQ(Admitted(guests), 4u);
  // Now nobody else gets in, guest or not.
  auto late = Concurrently(
      2, [&](size_t i) { return HelloFrom(Source(6, static_cast<int>(i)), i ? NewToken().value() : ""); });
  EXPECT_EQ(Admitted(late), 0u);
  ExpectRefusals(late, kSessionCap);
  EXPECT_EQ(h.rx->PendingOffers().size(), 8u);
  for (auto& g : guests) wave.push_back(std::move(g));
  CloseAndForget(wave);
  CloseAndForget(late);

  std::string figures;
  int total = 0;
  for (const auto& [k, n] : refusals_) {
    figures += "\n  " + std::to_string(n) + " x " + k;
    total += n;
  }
  std::printf("[figures] admission: %zu sessions admitted, %d refusals:%s\n", forgotten_, total,
              figures.c_str());
  std::printf("[figures] peak RSS %ld KiB (before %ld KiB)\n", PeakRssKiB(), rssBefore);
}

// Real send clients, twelve at a time from one address, over several rate windows.
TEST_F(Load, ConcurrentSendsCompleteByteIdenticalOrAreRefusedExactly) {
  h.trusted = {SenderIdentity()->CertSHA256Hex};
  sender::SendOptions opts;
  opts.clock = h.clock.AsClock();
  // Twelve TLS handshakes at once on a busy machine: the client's connect limits are not under test.
  opts.connectTimeout = 60s;
  opts.tlsHandshakeTimeout = 60s;
  const long rssBefore = PeakRssKiB();
  const int waves = 3;
  const size_t perWave = 12;
  size_t completed = 0;
  int64_t bytes = 0;
  std::map<std::string, int> refusals;
  std::map<std::string, std::string> expected;  // file name -> content
  for (int w = 0; w < waves; ++w) {
    std::vector<sender::DraftItem> drafts;
    std::vector<std::string> contents;
    for (size_t i = 0; i < perWave; ++i) {
      const std::string name = "wave" + std::to_string(w) + "-" + std::to_string(i) + ".bin";
      contents.push_back(Pattern((1 << 20) + i * 65536 + 7, static_cast<uint32_t>(w * 100 + i)));
      WriteFile(tmp / "source" / name, contents.back());
      auto d = sender::PrepareDraftItem((tmp / "source" / name).string());
      ASSERT_TRUE(d.has_value());
      drafts.push_back(*d);
    }
    auto results = Concurrently(perWave, [&](size_t i) {
      sender::TargetEndpoint t;
      t.PeerName = "Load receiver";
      t.Host = "127.0.0.1";
      t.Port = h.Port();
      t.CertSHA256 = h.Fingerprint();
      t.SupportsBatch = true;
      t.SenderIdentity = SenderIdentity();
      return sender::SendItems(sender::Context::Background(), nullptr, "Load sender", {drafts[i]}, nullptr, t,
                               nullptr, opts);
    });
    size_t ok = 0, rateLimited = 0, notConnected = 0;
    for (size_t i = 0; i < perWave; ++i) {
      if (results[i]) {
        ++ok;
        expected[drafts[i].Name] = contents[i];
        bytes += static_cast<int64_t>(contents[i].size());
        continue;
      }
      const auto text = results[i].error().Text();
      if (text == std::string("RATE_LIMITED: ") + kRateLimit) {
        ++rateLimited;
      } else if (text.rfind("could not connect to receiver: ", 0) == 0) {
        ++notConnected;
      } else {
        ADD_FAILURE() << text;
      }
      ++refusals[text];
    }
    // One address may open four sessions per minute: of the sends that said hello, exactly four
    // complete and every other one is refused by the rate limit. (The sessions of the previous
    // wave are past their grace, so the session cap of eight is not reached.) A send may also be
    // turned away before its hello by the cap of sixteen connections, because the previous
    // wave's connections can keep their slots for a moment after they closed; such a send never
    // reaches the rate limit and does not count against the four.
    const size_t saidHello = perWave - notConnected;
    EXPECT_GE(saidHello, 4u);
    EXPECT_EQ(ok, std::min<size_t>(4, saidHello));
    EXPECT_EQ(rateLimited, saidHello - ok);
    completed += ok;
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& r : h.history->List()) {
        if (r.State.Active()) return false;
      }
      return StagingLeftovers(h.receiveDir).empty();
    }));
    h.clock.Advance(61s);
  }
  // Exactly the admitted transfers landed, each byte for byte.
  std::map<std::string, std::string> landed;
  for (const auto& e : fs::directory_iterator(h.receiveDir)) {
    landed[e.path().filename().string()] = ReadFile(e.path());
  }
  EXPECT_EQ(landed.size(), expected.size());
  for (const auto& [name, content] : expected) {
    EXPECT_TRUE(landed.contains(name) && landed[name] == content) << name;
  }
  std::string figures;
  for (const auto& [k, n] : refusals) figures += "\n  " + std::to_string(n) + " x " + k;
  std::printf("[figures] sends: %d waves of %zu, %zu completed (%lld bytes), refused:%s\n", waves, perWave,
              completed, static_cast<long long>(bytes), figures.c_str());
  std::printf("[figures] peak RSS %ld KiB (before %ld KiB)\n", PeakRssKiB(), rssBefore);
}

}  // namespace
}  // namespace quornale::reliability
