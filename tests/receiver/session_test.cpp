/*
 * Drives a receiver Session through its states on a hand-advanced clock and checks which calls
 * each state lets through. A transfer starts with Offer, which returns the manifest's digest.
 * Approve takes that digest, Authorize and RequireData take it with the transfer id, and Committed
 * takes the received size and hash. Time passes only when a test advances the clock, so the limits
 * can be probed to the second without sleeping. Refusals are compared by code and message text, so
 * rewording an error breaks these tests.
 */
#include "receiver/session.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/random.hpp"
#include "common/sha256.hpp"

namespace quornale::receiver {
namespace {

using namespace std::chrono_literals;

// Size and hash are computed from the content, so the manifest agrees with itself; the default
// "abc" gives size 3, the number the tests later pass to Committed. Each call draws a new transfer
// id, so a test that repeats an offer must reuse one manifest.
protocol::Manifest FileManifest(std::string name = "abc.txt", std::string content = "abc") {
  protocol::Manifest m;
  m.transferId = NewUUIDv4();
  m.itemId = "item-1";
  m.kind = "file";
  m.name = std::move(name);
  m.sizeBytes = static_cast<int64_t>(content.size());
  m.sha256 = Sha256Hex(content);
  return m;
}

class SessionTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Must stay below clock_: members are initialised in declaration order, and the session takes
  // its clock from that one.
  Session s_{"sid", "Mac", clock_.AsClock()};

  // The fatal check leaves only this helper, not the calling test; it is there so that error() is
  // not read from a successful status.
  static void ExpectDenied(const Status& st) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().code(), "PERMISSION_DENIED");
    EXPECT_EQ(st.error().message(), "Temporary transfer permission denied");
  }
};

TEST_F(SessionTest, OfferApproveCommitHappyPath) {
  auto m = FileManifest();
  EXPECT_EQ(s_.State(), SessionState::AwaitingOffer);
  auto d = s_.Offer(m);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, *m.Digest());
  EXPECT_EQ(s_.State(), SessionState::AwaitingApproval);
  // The correct id and digest are not enough before approval.
  ExpectDenied(s_.Authorize("transfer.start", m.transferId, *d));
  // A wrong digest is refused without spoiling the pending offer, as the approval right after it
  // shows.
  ExpectDenied(s_.Approve("0000"));
  ASSERT_TRUE(s_.Approve(*d).has_value());
  EXPECT_EQ(s_.State(), SessionState::Approved);
  EXPECT_TRUE(s_.Authorize("transfer.start", m.transferId, *d).has_value());
  ExpectDenied(s_.Authorize("transfer.start", NewUUIDv4(), *d));
  ExpectDenied(s_.Authorize("transfer.start", m.transferId, ""));
  EXPECT_TRUE(s_.RequireData(m.transferId, *d).has_value());
  ASSERT_TRUE(s_.Committed(3, m.sha256).has_value());
  EXPECT_EQ(s_.State(), SessionState::Completed);
  // Status stays answerable after completion; cancel does not.
  EXPECT_TRUE(s_.Authorize("transfer.status", m.transferId, *d).has_value());
  ExpectDenied(s_.Authorize("transfer.cancel", m.transferId, *d));
  ExpectDenied(s_.RequireData(m.transferId, *d));
}

// Offering the same manifest again returns the same digest, and after approval it does not push
// the state back to AwaitingApproval.
TEST_F(SessionTest, RepeatedOfferIsHarmlessAndChangedOfferRefused) {
  auto m = FileManifest();
  auto d1 = s_.Offer(m);
  ASSERT_TRUE(d1.has_value());
  auto d2 = s_.Offer(m);
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(*d1, *d2);
  ASSERT_TRUE(s_.Approve(*d1).has_value());
  EXPECT_EQ(*s_.Offer(m), *d1);
  EXPECT_EQ(s_.State(), SessionState::Approved);
  // The copy keeps the transfer id and changes only the name, so the refusal comes from the
  // changed metadata and not from an unknown id.
  auto other = m;
  other.name = "other.txt";
  auto r = s_.Offer(other);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "TRANSFER_METADATA_MISMATCH");
  EXPECT_EQ(r.error().message(), "Offer changed");
}

TEST_F(SessionTest, InvalidOfferStoresNothing) {
  auto bad = FileManifest();
  bad.sha256 = "xyz";
  auto r = s_.Offer(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "INVALID_ENVELOPE");
  EXPECT_EQ(r.error().message(), "Invalid transfer manifest");
  EXPECT_EQ(s_.State(), SessionState::AwaitingOffer);
  // The refused manifest must not occupy the session: this offer has another transfer id and is
  // still accepted.
  EXPECT_TRUE(s_.Offer(FileManifest()).has_value());
}

// The approval window runs from the session's start, not from the offer: here approval comes just
// 2 s after the offer, but 121 s after the start.
TEST_F(SessionTest, OfferAt119ApprovedAt121Fails) {
  auto m = FileManifest();
  clock_.Advance(119s);
  auto d = s_.Offer(m);
  ASSERT_TRUE(d.has_value());
  clock_.Advance(2s);
  ExpectDenied(s_.Approve(*d));
  EXPECT_EQ(s_.State(), SessionState::Expired);
  // An expired session can be reclaimed at once, unlike the rejected, cancelled and completed
  // ones, which get a grace period.
  EXPECT_TRUE(s_.Reclaimable());
}

TEST_F(SessionTest, OfferAfterApprovalWindowRefused) {
  clock_.Advance(130s);
  auto r = s_.Offer(FileManifest());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Temporary transfer permission denied");
}

TEST_F(SessionTest, LifetimeCutsOffApprovedTransfer) {
  auto m = FileManifest();
  auto d = *s_.Offer(m);
  ASSERT_TRUE(s_.Approve(d).has_value());
  // The lifetime limit is exclusive: data is accepted at 599 s and refused at 600 s, and the
  // successful call in between does not extend it.
  clock_.Advance(599s);
  EXPECT_TRUE(s_.RequireData(m.transferId, d).has_value());
  clock_.Advance(1s);
  ExpectDenied(s_.RequireData(m.transferId, d));
  EXPECT_EQ(s_.State(), SessionState::Expired);
}

TEST_F(SessionTest, MismatchingCommitClosesSession) {
  auto m = FileManifest();
  auto d = *s_.Offer(m);
  ASSERT_TRUE(s_.Approve(d).has_value());
  // The size 3 is right and only the hash differs, so the hash alone must be enough to end the
  // session.
  auto r = s_.Committed(3, Sha256Hex("abd"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "TRANSFER_METADATA_MISMATCH");
  EXPECT_EQ(r.error().message(), "Received content does not match the offer");
  EXPECT_EQ(s_.State(), SessionState::Closed);
}

TEST_F(SessionTest, ReclaimGraceForRejectCancelComplete) {
  struct Row {
    const char* name;
    SessionState state;
    std::function<void(Session&)> end;
  };
  const Row rows[] = {
      {"rejected", SessionState::Rejected, [](Session& s) { ASSERT_TRUE(s.Reject().has_value()); }},
      {"cancelled", SessionState::Cancelled, [](Session& s) { s.Cancel(); }},
      {"completed", SessionState::Completed,
       [](Session& s) {
         auto m = FileManifest();
         auto d = s.Offer(m);
         ASSERT_TRUE(d.has_value());
         ASSERT_TRUE(s.Approve(*d).has_value());
         ASSERT_TRUE(s.RequireData(m.transferId, *d).has_value());
         ASSERT_TRUE(s.Committed(3, m.sha256).has_value());
       }},
  };
  // Each row needs its own session because a terminal state is final. The clock is shared and
  // keeps running, so a session's times count from its own creation.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Session s("sid", "Mac", clock_.AsClock());
    row.end(s);
    // A fatal failure inside a row's lambda leaves just the lambda; this check stops the test if
    // the wanted state was not reached.
    ASSERT_EQ(s.State(), row.state);
    EXPECT_FALSE(s.Reclaimable());  // first observation sets terminalAt
    clock_.Advance(29s);
    EXPECT_FALSE(s.Reclaimable());
    clock_.Advance(1s);
    EXPECT_TRUE(s.Reclaimable());
  }
  // Close gives no grace period, so the session is reclaimable without advancing the clock.
  Session closed("sid", "Mac", clock_.AsClock());
  closed.Close();
  EXPECT_TRUE(closed.Reclaimable());
  closed.Cancel();  // terminal states never change
  EXPECT_EQ(closed.State(), SessionState::Closed);
  ExpectDenied(closed.Reject());
}

TEST_F(SessionTest, AuthorizeTable) {
  auto m = FileManifest();
  ExpectDenied(s_.Authorize("transfer.status", m.transferId, "x"));  // no offer yet
  // An offer needs neither id nor digest, since the digest only comes back from Offer.
  EXPECT_TRUE(s_.Authorize("file.offer", "", "").has_value());
  auto d = *s_.Offer(m);
  EXPECT_TRUE(s_.Authorize("transfer.status", m.transferId, d).has_value());
  ExpectDenied(s_.Authorize("transfer.status", m.transferId, std::string(64, '0')));
  // Authorize only gives permission and cancels nothing: the session can still be rejected below.
  EXPECT_TRUE(s_.Authorize("transfer.cancel", m.transferId, d).has_value());
  ExpectDenied(s_.Authorize("transfer.cancel", "", d));
  // Types outside the transfer are refused even with a matching id and digest.
  ExpectDenied(s_.Authorize("device.hello", m.transferId, d));
  ExpectDenied(s_.Authorize("something.else", m.transferId, d));
  ASSERT_TRUE(s_.Reject().has_value());
  // Rejection ends the chance to offer again, but the peer may still ask for the status of the
  // rejected transfer.
  ExpectDenied(s_.Authorize("file.offer", "", ""));
  EXPECT_TRUE(s_.Authorize("transfer.status", m.transferId, d).has_value());
}

}  // namespace
}  // namespace quornale::receiver
