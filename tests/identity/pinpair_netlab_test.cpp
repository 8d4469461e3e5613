// Six-digit code resolution between hosts of a private network lab: limited and directed
// broadcast, the subnet sweep, and the full query budget. Runs only inside the lab's namespaces.
#include <gtest/gtest.h>

#include <algorithm>

#include "identity/pinpair.hpp"
#include "netlab/netlab.hpp"

namespace quornale::identity {
namespace {

using namespace std::chrono_literals;
using netlab::NetLab;

// The same pin and token go into the invitation of every host, so Host is what tells the answers
// apart.
const std::string kFp = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kTok = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Starts a responder inside the host holding an invitation that names the host itself.
std::shared_ptr<PinPairResponder> HostWithRoom(NetLab& lab, int host, const std::string& code,
                                               PinPairResponderOptions options = {}) {
  // The responder is started inside the lambda so that its socket belongs to that host's network
  // namespace. The returned shared_ptr keeps it alive while host 0 sends its queries.
  auto r = lab.RunIn(host, [&] {
    auto responder = StartPinPairResponder(kPinPairPort, options);
    auto inv = FormatInvitation(lab.Address(host), 40000 + host, kFp, kTok);
    auto sealed = EncryptPairInvitation(code, *inv);
    // The room comes from the digits alone, so a querier who types the same code derives the same
    // room and can ask for it.
    responder->Register(sealed->room, sealed->payload);
    return responder;
  });
  // A non-fatal check is needed because ASSERT macros return void and cannot be used in a function
  // with a result. Callers test the returned pointer instead.
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}

TEST(PinPairLab, OnlyTheDeviceHoldingTheRoomAnswers) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(3);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  auto one = HostWithRoom(l, 1, "111111");
  auto two = HostWithRoom(l, 2, "222222");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->Port(), kPinPairPort);  // each namespace has its own port space

  struct Outcome {
    std::optional<std::string> lan;
    Result<ParsedInvitation> first, second, directed;
    std::vector<std::string> targets;
  };
  auto out = l.RunIn(0, [&] {
    // The results start as failures, so a lookup that did not run cannot pass for a success.
    Outcome o{defaultPreferredLANIPv4(), Fail("unset"), Fail("unset"), Fail("unset"), {}};
    PinQueryOptions opts;
    // The hook is set for the first lookup alone; the other two use their own options, so targets
    // holds the sends of one lookup.
    opts.onSend = [&](const std::string& t) { o.targets.push_back(t); };
    // Port 0 selects the default port, which is where both responders listen. The space here and
    // the hyphen in the next call are dropped from the code.
    o.first = ResolveConnectionCode({}, "111 111", 0, opts);
    o.second = ResolveConnectionCode({}, "222-222", 0, PinQueryOptions{});
    // Only the directed broadcast a.b.c.255 of the computed targets.
    PinQueryOptions directed;
    directed.baseTargets = std::vector<std::string>{pinQueryBaseTargets(defaultPreferredLANIPv4()).back()};
    directed.sweep = false;
    o.directed = ResolveConnectionCode({}, "111111", 0, directed);
    return o;
  });
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->lan, l.Address(0));
  ASSERT_TRUE(out->first) << out->first.error().Text();
  EXPECT_EQ(out->first->Host, l.Address(1));
  ASSERT_TRUE(out->second) << out->second.error().Text();
  EXPECT_EQ(out->second->Host, l.Address(2));
  ASSERT_TRUE(out->directed) << out->directed.error().Text();
  EXPECT_EQ(out->directed->Host, l.Address(1));

  std::string directedBroadcast = l.Address(0).substr(0, l.Address(0).rfind('.')) + ".255";
  // The size must be asserted first, since begin() + 3 would run past the end of a shorter list.
  // How many sends follow these three depends on when the answer arrives.
  ASSERT_GE(out->targets.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(out->targets.begin(), out->targets.begin() + 3),
            (std::vector<std::string>{"127.0.0.1", "255.255.255.255", directedBroadcast}));
}

TEST(PinPairLab, SweepReachesAResponderThatHearsNoBroadcast) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  // Bound to its unicast address, the socket receives no broadcast: only a direct datagram from
  // the sweep of the first resend can reach it.
  PinPairResponderOptions unicastOnly;
  unicastOnly.bindAddress = l.Address(1);
  auto responder = HostWithRoom(l, 1, "345678", unicastOnly);
  ASSERT_TRUE(responder);

  struct Outcome {
    Result<ParsedInvitation> r = Fail("unset");
    std::chrono::steady_clock::duration elapsed{};
    std::vector<std::string> targets;
  };
  auto out = l.RunIn(0, [&] {
    Outcome o;
    PinQueryOptions opts;
    opts.onSend = [&](const std::string& t) { o.targets.push_back(t); };
    auto start = std::chrono::steady_clock::now();
    o.r = ResolveConnectionCode({}, "345678", 0, opts);
    o.elapsed = std::chrono::steady_clock::now() - start;
    return o;
  });
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(out->r) << out->r.error().Text();
  EXPECT_EQ(out->r->Host, l.Address(1));
  // The initial round cannot reach this responder, so a successful lookup must have waited for the
  // first resend.
  EXPECT_GE(out->elapsed, 200ms);
  // Initial round (3) and at least the first resend round (3 + 253) went out.
  ASSERT_GE(out->targets.size(), 3u + 3u + 253u);
  // One or more is the right bound: the sweep names the address once per resend round, and the
  // reply may come before or after the second one.
  EXPECT_GE(std::count(out->targets.begin(), out->targets.end(), l.Address(1)), 1);
  EXPECT_EQ(std::count(out->targets.begin(), out->targets.end(), l.Address(0)), 0);  // never itself
}

TEST(PinPairLab, NobodyAnsweringCostsTheFullBudget) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;
  // The responder is live but holds 999999, while the query asks for 999998. One different digit
  // gives a different room, so the silence comes from the room and not from a missing responder.
  auto responder = HostWithRoom(l, 1, "999999");
  ASSERT_TRUE(responder);
  struct Outcome {
    Result<ParsedInvitation> r = Fail("unset");
    std::chrono::steady_clock::duration elapsed{};
    size_t datagrams = 0;
  };
  auto out = l.RunIn(0, [&] {
    Outcome o;
    PinQueryOptions opts;
    opts.onSend = [&](const std::string&) { ++o.datagrams; };
    auto start = std::chrono::steady_clock::now();
    o.r = ResolveConnectionCode({}, "999998", 0, opts);
    o.elapsed = std::chrono::steady_clock::now() - start;
    return o;
  });
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_FALSE(out->r);
  EXPECT_EQ(out->r.error().Text(), "invalid or expired connection code");
  // The window is not set in the options, so this measures the default one of 1500 ms.
  EXPECT_GE(out->elapsed, 1500ms);
  // The sum is 3 + 2 * 256 = 515: an initial round to the three base targets, then two resends
  // that each add the 253 sweep addresses. The count can be exact because no answer ends the
  // lookup early.
  EXPECT_EQ(out->datagrams, 3u + 2u * (3u + 253u));
}

}  // namespace
}  // namespace quornale::identity
