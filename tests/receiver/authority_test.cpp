/*
 * Exercises the two ways into a receiver session: a stranger's hello through OpenTransferOnly,
 * which is rate limited, and an issued invitation, which Redeem spends. Several limits act on the
 * same Authority at once, so each test closes sessions, changes addresses or advances the clock to
 * leave a single limit in play. Time comes from a ManualClock, so window and lifetime edges are
 * reached exactly and without sleeping. The last test covers the text and hash helpers.
 */
#include "receiver/authority.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/sha256.hpp"
#include "common/text.hpp"

namespace quornale::receiver {
namespace {

using namespace std::chrono_literals;

class AuthorityTest : public ::testing::Test {
 protected:
  // Must stay declared before auth_: members are initialised in declaration order, and auth_ takes
  // its clock from this one. Each TEST_F gets a new fixture, so windows and sessions start empty.
  ManualClock clock_;
  Authority auth_{clock_.AsClock()};

  static std::string Ip(int i) { return "10.0.0." + std::to_string(i); }

  // The per-source, overall, live-session and remembered-source limits give this same error, so a
  // test has to rule out the others by its setup. A failed ASSERT here returns from this helper,
  // not from the calling test.
  void ExpectRateLimited(const Result<SessionPtr>& r) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "RATE_LIMITED");
    EXPECT_EQ(r.error().message(), "Temporary request limit reached; try again later");
  }
};

TEST_F(AuthorityTest, PerSourceWindowAdmitsFourThenRefusesUntilOldestAges) {
  for (int i = 0; i < 4; ++i) {
    auto s = auth_.OpenTransferOnly("10.1.1.1", "Mac");
    ASSERT_TRUE(s.has_value()) << i;
    (*s)->Close();  // keep the live-session cap out of the way
    clock_.Advance(1s);
  }
  ExpectRateLimited(auth_.OpenTransferOnly("10.1.1.1", "Mac"));
  // Another source is unaffected.
  EXPECT_TRUE(auth_.OpenTransferOnly("10.1.1.2", "Mac").has_value());
  // The oldest admission (t=0) leaves the window once it is 60 s old.
  clock_.Set(FromMillis(1'700'000'000'000) + 59s);
  ExpectRateLimited(auth_.OpenTransferOnly("10.1.1.1", "Mac"));
  // The admissions at 0, 1, 2 and 3 s are now 60, 59, 58 and 57 s old, so one place is free. The
  // two refused attempts took no place; had they counted, this one would be refused too.
  clock_.Set(FromMillis(1'700'000'000'000) + 60s);
  EXPECT_TRUE(auth_.OpenTransferOnly("10.1.1.1", "Mac").has_value());
}

// Twelve addresses with one request each stay under the per-source limit of four, and closing each
// session stays under the live cap of eight.
TEST_F(AuthorityTest, OverallWindowRefusesThirteenthWhateverTheAddress) {
  for (int i = 0; i < 12; ++i) {
    auto s = auth_.OpenTransferOnly(Ip(i), "Mac");
    ASSERT_TRUE(s.has_value()) << i;
    (*s)->Close();
  }
  ExpectRateLimited(auth_.OpenTransferOnly(Ip(200), "Mac"));
}

TEST_F(AuthorityTest, EightLiveSessionsRefuseEvenAFreshAddress) {
  std::vector<SessionPtr> live;
  for (int i = 0; i < 8; ++i) {
    auto s = auth_.OpenTransferOnly(Ip(i), "Mac");
    ASSERT_TRUE(s.has_value());
    live.push_back(*s);
  }
  // Eight admissions are below the overall limit of twelve and this address is new, so the live
  // sessions are what refuses it.
  ExpectRateLimited(auth_.OpenTransferOnly(Ip(99), "Mac"));
  live[0]->Close();  // a terminal session leaves the list at the next prune
  EXPECT_TRUE(auth_.OpenTransferOnly(Ip(99), "Mac").has_value());
}

TEST_F(AuthorityTest, SixtyFiveSourcesAreNotRemembered) {
  AuthorityLimits limits;
  // Raised so that 64 open sessions hit neither of these limits and the cap on remembered sources
  // is the one reached.
  limits.maxRequestsPerWindow = 1000;
  limits.maxLiveSessions = 1000;
  Authority auth(clock_.AsClock(), limits);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(auth.OpenTransferOnly(Ip(i), "Mac").has_value());
  ExpectRateLimited(auth.OpenTransferOnly("10.9.9.9", "Mac"));
  EXPECT_TRUE(auth.OpenTransferOnly(Ip(3), "Mac").has_value());  // a known source still may
}

TEST_F(AuthorityTest, SenderNameRules) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Alice's Mac", true},
      {"  padded  ", true},
      {"   ", false},
      {"", false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"tab\there", false},
      {"c1\xc2\x85", false},  // U+0085
      {"del\x7f", false},
      {"bad\xff", false},       // not UTF-8
      {"\xe3\x80\x80", false},  // ideographic space only
      {"Zo\xc3\xab", true},
  };
  for (const auto& c : cases) {
    auto r = auth_.OpenTransferOnly("10.2.2.2", c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      EXPECT_EQ((*r)->SenderName(), c.name);  // kept as received, untrimmed
      (*r)->Close();
      // Refused names need no such step because they use up no request: six refusals in a row come
      // before the last name, which is still admitted.
      clock_.Advance(61s);  // keep the per-source window out of the way
    } else {
      EXPECT_EQ(r.error().code(), "INVALID_ENVELOPE");
      EXPECT_EQ(r.error().message(), "Invalid sender name");
    }
  }
}

TEST_F(AuthorityTest, InvitationIsSpentByFirstPresentation) {
  auto token = auth_.IssueInvitation();
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(IsLowerHex(*token, 64));
  auto first = auth_.Redeem(*token);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->SenderName(), "Nearby device");
  EXPECT_EQ((*first)->State(), SessionState::AwaitingOffer);
  auto second = auth_.Redeem(*token);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "UNAUTHORIZED");
  EXPECT_EQ(second.error().message(), "Invitation is invalid, expired or already used");
}

TEST_F(AuthorityTest, InvitationExpiresAfterLifetime) {
  auto token = auth_.IssueInvitation();
  ASSERT_TRUE(token.has_value());
  clock_.Advance(121s);
  EXPECT_FALSE(auth_.Redeem(*token).has_value());
  // The lapsed invitation no longer counts as outstanding, although it was not redeemed.
  EXPECT_EQ(auth_.OutstandingInvitations(), 0u);
}

TEST_F(AuthorityTest, MalformedTokensAreRefusedWithoutSpendingTheRealOne) {
  auto token = auth_.IssueInvitation();
  ASSERT_TRUE(token.has_value());
  std::string upper = *token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Near misses of a valid token: wrong case, empty, 63 characters and 65 characters. The final
  // Redeem shows that none of them spent it.
  for (const std::string& bad : {upper, std::string(), token->substr(1), *token + "0"}) {
    auto r = auth_.Redeem(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "UNAUTHORIZED");
  }
  EXPECT_TRUE(auth_.Redeem(*token).has_value());
}

TEST_F(AuthorityTest, InvitationCapCountsInvitationsAndLiveSessions) {
  std::vector<SessionPtr> live;
  for (int i = 0; i < 3; ++i) live.push_back(*auth_.OpenTransferOnly(Ip(i), "Mac"));
  // Three live sessions and five invitations make eight, so the next one is refused. Cancelling a
  // session brings the sum to seven and frees one place.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(auth_.IssueInvitation().has_value()) << i;
  auto r = auth_.IssueInvitation();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "RATE_LIMITED");
  EXPECT_EQ(r.error().message(), "Too many temporary sessions");
  live[0]->Cancel();
  EXPECT_TRUE(auth_.IssueInvitation().has_value());
}

// A guest holds a token this receiver issued; the hello limits for strangers do not apply to it,
// so a full window (every source and the overall budget spent) still lets it in.
TEST_F(AuthorityTest, RedeemIsNotRateLimited) {
  // Three sources with four requests each fill the overall window of twelve and each source's own
  // window.
  for (int src = 0; src < 3; ++src) {
    for (int i = 0; i < 4; ++i) (*auth_.OpenTransferOnly(Ip(src), "Mac"))->Close();
  }
  ExpectRateLimited(auth_.OpenTransferOnly("10.3.3.3", "Mac"));  // the overall window is full
  ExpectRateLimited(auth_.OpenTransferOnly(Ip(0), "Mac"));       // and so is the source's
  auto token = auth_.IssueInvitation();
  ASSERT_TRUE(token.has_value());
  auto guest = auth_.Redeem(*token);
  ASSERT_TRUE(guest.has_value()) << guest.error().Text();
  EXPECT_EQ((*guest)->SenderName(), "Nearby device");
}

// Invitation lifetimes and rate windows are durations: setting the machine's clock either way
// neither stretches nor cuts them.
TEST(AuthorityClock, WindowsIgnoreTheMachineClock) {
  for (const auto step : {-std::chrono::milliseconds(1h), std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(step.count());
    ManualClock clock;
    Authority auth(clock.AsClock());
    // Redeeming spends an invitation, so two are needed: one tried within its lifetime, one after
    // it.
    auto kept = auth.IssueInvitation();
    auto lapsed = auth.IssueInvitation();
    for (int i = 0; i < 4; ++i) (*auth.OpenTransferOnly("10.4.4.4", "Mac"))->Close();
    clock.StepWall(step);
    // Were the stepped clock used, the hour forward would expire the kept invitation and open the
    // rate window early, and the hour back would hold the window shut and the lapsed invitation
    // valid.
    clock.Advance(59s);
    EXPECT_FALSE(auth.OpenTransferOnly("10.4.4.4", "Mac").has_value());
    EXPECT_TRUE(auth.Redeem(*kept).has_value());
    clock.Advance(1s);
    EXPECT_TRUE(auth.OpenTransferOnly("10.4.4.4", "Mac").has_value());
    // 59 + 1 + 60 = 120 s since issue, at which age an invitation is already refused.
    clock.Advance(60s);
    EXPECT_FALSE(auth.Redeem(*lapsed).has_value());
  }
}

TEST(TrimUnicodeSpaceTest, TrimsBothEnds) {
  EXPECT_EQ(TrimUnicodeSpace("  a b \t"), "a b");
  // U+00A0 before the x and U+3000 after it. The hex escape \xa0 ends there because x is not a hex
  // digit; a letter from a to f would be read as part of it.
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(TrimUnicodeSpace(" \n "), "");
  EXPECT_EQ(HashASCIIHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quornale::receiver
