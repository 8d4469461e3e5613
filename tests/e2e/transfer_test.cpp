// Real sender against real receiver over loopback TLS: every kind of transfer, and both sides'
// history records.
#include <filesystem>
#include <set>

#include "e2e_fixture.hpp"

namespace quornale::e2e {
namespace {

namespace fs = std::filesystem;

using quornale::testing::Tree;

// Drives sends through the fixture's in-process receiver and checks the returned status, the files
// on disk and both history stores. A test first adjusts receiverOptions, which StartReceiver
// passes on once, then starts a thread that will answer the offer, and only then calls Send, which
// blocks until the transfer has ended. The hooks sendOptions.onDataFrame and onProgress fire while
// a send runs, so a test can cancel or rewrite a source file at a chosen moment. FinalRecord and
// WaitRecordState poll the history because the receiver may settle its record slightly after the
// sender returns.
class Transfer : public TransferFixture {};

TEST_F(Transfer, SingleFilesOfEverySize) {
  // Must be set before StartReceiver, which hands the options to NewReceiver. The three sends
  // below all come from the same loopback address.
  receiverOptions.authority.maxRequestsPerSource = 100;
  StartReceiver();
  // The 20 MiB case has to stay last: the progress checks after the loop look at the final report
  // and expect its total of 20971520 bytes.
  struct Case {
    std::string name;
    size_t size;
  } cases[] = {{"empty.bin", 0}, {"one.txt", 1}, {"twenty.bin", 20u << 20}};
  int64_t maxUnacked = 0;
  // Tracks the largest amount sent but not yet acknowledged. A frame at offset 3 MiB with length 1
  // MiB and 1 MiB acknowledged counts as 3 MiB. The local captured by reference outlives the send,
  // because the future from std::async blocks in its destructor even if Send gives up waiting.
  sendOptions.onDataFrame = [&](const sender::DataFrameEvent& e) {
    maxUnacked = std::max(maxUnacked, e.offset + e.length - e.acknowledged);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = Pattern(c.size, static_cast<unsigned>(c.size));
    auto item = File(c.name, content);
    // The approver needs its own thread, since Send does not return before the offer has been
    // answered.
    auto approver = ApproveNext();
    Status st = Send({item});
    approver.join();
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(ReadFile(receiveDir + "/" + c.name), content);
  }
  // Shows that the hook saw data at all; without it, the upper bound of 8388608 bytes on the next
  // line would also hold if no frame had ever been reported.
  EXPECT_GT(maxUnacked, 0);
  EXPECT_LE(maxUnacked, 8 << 20);

  // The last send's reports: PREPARING, WAITING, SENDING from 0, ..., COMPLETED.
  ASSERT_GE(progress.size(), 4u);
  const int64_t total = 20 << 20;
  // The reports of all three sends pile up in one vector, so only its end belongs to the 20 MiB
  // file. Reading it without mu is fine here because the last send's future has already completed.
  auto last = progress.back();
  EXPECT_EQ(last.phase, "COMPLETED");
  EXPECT_EQ(last.accepted, total);
  // The final report counts the whole size as accepted and has 0 in sent, so sent cannot be read
  // as a running total.
  EXPECT_EQ(last.sent, 0);
  EXPECT_EQ(last.total, total);

  // Both histories hold one completed record per transfer.
  auto sent = senderHistory->List();
  auto received = receiverHistory->List();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(received.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_TRUE(r.Outbound);
    EXPECT_EQ(r.State, "COMPLETED");
    EXPECT_EQ(r.PeerName, "Test Receiver");
    EXPECT_EQ(r.ConfirmedBytes, r.TotalBytes);
    ASSERT_EQ(r.Items.size(), 1u);
    // In a sender's record SavedPath is the path the item was read from; in the receiver's records
    // below it is where the file was stored.
    EXPECT_EQ(r.Items[0].SavedPath, sourceDir + "/" + r.Items[0].Name);
    EXPECT_EQ(r.SessionID, r.Items[0].TransferID);
    EXPECT_TRUE(r.ErrorMessage.empty());
  }
  for (const auto& r : received) {
    EXPECT_FALSE(r.Outbound);
    EXPECT_EQ(r.State, "COMPLETED");
    EXPECT_EQ(r.PeerName, "Test Sender");
    ASSERT_EQ(r.Items.size(), 1u);
    EXPECT_EQ(r.Items[0].SavedPath, receiveDir + "/" + r.Items[0].Name);
    EXPECT_EQ(r.ConfirmedBytes, r.TotalBytes);
  }
}

TEST_F(Transfer, Text) {
  StartReceiver();
  auto approver = ApproveNext();
  Status st = Send({Text("héllo, wörld")});
  approver.join();
  ASSERT_TRUE(st) << st.error().Text();
  // A received text is fetched from the receiver itself; there is no file in the inbox to compare.
  auto texts = receiver->ReceivedTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Text, "héllo, wörld");
  EXPECT_EQ(texts[0].SenderName, "Test Sender");

  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "COMPLETED");
  ASSERT_EQ(s->Items.size(), 1u);
  // Texts have no file name or path, so the record carries a fixed display name and an empty
  // SavedPath.
  EXPECT_EQ(s->Items[0].Kind, "text");
  EXPECT_EQ(s->Items[0].Name, "Shared text");
  EXPECT_TRUE(s->Items[0].SavedPath.empty());
  auto r = FinalRecord(*receiverHistory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "COMPLETED");
  EXPECT_EQ(r->Items[0].Name, "Shared text");
}

TEST_F(Transfer, BatchFramesNeverSpanItems) {
  StartReceiver();
  std::vector<std::pair<int64_t, int64_t>> frames;
  sendOptions.onDataFrame = [&](const sender::DataFrameEvent& e) { frames.emplace_back(e.offset, e.length); };
  std::string big = Pattern(1536 * 1024, 7);
  std::string small = Pattern(1000, 8);
  auto approver = ApproveNext();
  Status st = Send({File("big.bin", big), Text("a note"), File("small.bin", small)});
  approver.join();
  ASSERT_TRUE(st) << st.error().Text();
  const int64_t mib = 1 << 20;
  // Offsets run through the whole batch, not per item. The big file of 1572864 bytes gives one
  // frame of 1048576 and one of 524288, the note follows at 1572864 with 6 bytes, and the small
  // file starts at 1572870. The second frame stays short rather than being filled up from the next
  // item.
  std::vector<std::pair<int64_t, int64_t>> want = {
      {0, mib}, {mib, mib / 2}, {3 * mib / 2, 6}, {3 * mib / 2 + 6, 1000}};
  EXPECT_EQ(frames, want);
  EXPECT_EQ(ReadFile(receiveDir + "/big.bin"), big);
  EXPECT_EQ(ReadFile(receiveDir + "/small.bin"), small);
  ASSERT_EQ(receiver->ReceivedTexts().size(), 1u);

  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "COMPLETED");
  ASSERT_EQ(s->Items.size(), 3u);
  EXPECT_EQ(s->Items[0].SavedPath, sourceDir + "/big.bin");
  EXPECT_TRUE(s->Items[1].SavedPath.empty());
  EXPECT_EQ(s->Items[2].SavedPath, sourceDir + "/small.bin");
  // The 6 is the length of "a note": 1572864 + 6 + 1000 = 1573870 bytes.
  EXPECT_EQ(s->TotalBytes, static_cast<int64_t>(big.size() + 6 + small.size()));
  auto r = FinalRecord(*receiverHistory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "COMPLETED");
  ASSERT_EQ(r->Items.size(), 3u);
  EXPECT_EQ(r->Items[2].SavedPath, receiveDir + "/small.bin");
  EXPECT_EQ(r->SessionID.size(), 36u);
  EXPECT_NE(r->SessionID, s->SessionID);  // the receiver names its session, the sender its transfer
}

TEST_F(Transfer, NestedFolderWithEmptyParts) {
  StartReceiver();
  dir.Write("source/album/cover.jpg", Pattern(300000, 1));
  dir.Write("source/album/disc 1/01.flac", Pattern(2500000, 2));
  dir.Write("source/album/disc 1/notes/empty.txt", "");
  // No file lies anywhere below this path, so no content can bring these folders into being on the
  // receiver; they must be transferred as entries of their own.
  dir.Mkdir("source/album/disc 2/bonus/nothing here");
  dir.Write("source/album/zero", "");
  auto approver = ApproveNext();
  Status st = Send({Folder("album")});
  approver.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Tree(receiveDir + "/album"), Tree(sourceDir + "/album"));

  auto r = FinalRecord(*receiverHistory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "COMPLETED");
  // The whole tree is one item in the record, with the top folder as its saved path.
  EXPECT_EQ(r->Items[0].Kind, "folder");
  EXPECT_EQ(r->Items[0].SavedPath, receiveDir + "/album");
  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "COMPLETED");
  EXPECT_EQ(s->Items[0].SavedPath, sourceDir + "/album");
}

TEST_F(Transfer, EmptyFolderArrivesEmpty) {
  StartReceiver();
  // The transfer has no content bytes at all, so it must complete without any data to acknowledge.
  dir.Mkdir("source/nothing");
  auto approver = ApproveNext();
  Status st = Send({Folder("nothing")});
  approver.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(fs::is_directory(receiveDir + "/nothing"));
  EXPECT_TRUE(fs::is_empty(receiveDir + "/nothing"));
}

TEST_F(Transfer, BatchOfThousandItemsAndFolderOfFiveThousandEntries) {
  StartReceiver();
  std::vector<sender::DraftItem> items;
  // Exactly 1000 items, the largest batch a send accepts; 1001 are refused at the end of this
  // test.
  for (int i = 0; i < 1000; ++i) {
    items.push_back(File("f" + std::to_string(i) + ".txt", "item " + std::to_string(i)));
  }
  auto approver = ApproveNext();
  Status st = Send(items);
  approver.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadFile(receiveDir + "/f999.txt"), "item 999");
  // An exact count also catches leftover working files in the inbox. It has to run before the
  // second send, which adds the folder "many" there.
  EXPECT_EQ(std::distance(fs::directory_iterator(receiveDir), fs::directory_iterator()), 1000);

  // 100 folders of 49 files: 5000 entries in all.
  for (int d = 0; d < 100; ++d) {
    // Folders count as entries too: 100 of them plus 100 * 49 = 4900 files reach the limit of
    // 5000, with the top folder "many" not counted.
    dir.Mkdir("source/many/d" + std::to_string(d));
    for (int f = 0; f < 49; ++f) {
      dir.Write("source/many/d" + std::to_string(d) + "/" + std::to_string(f), std::to_string(d * f));
    }
  }
  items = {Folder("many")};
  auto approver2 = ApproveNext();
  st = Send(items);
  approver2.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Tree(receiveDir + "/many"), Tree(sourceDir + "/many"));

  // One more entry is one too many for a folder; 1001 items too many for a send.
  dir.Write("source/many/extra", "x");
  // Folder still prepares the item successfully, so the limit is enforced by the send. No approver
  // is started because the refusal comes before any offer.
  auto refused = Send({Folder("many")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "folder exceeds 5000 entries");
  items.assign(1001, Text("x"));
  EXPECT_EQ(Send(items).error().Text(), "select between 1 and 1000 items to send");
  // The two records are those of the thousand files and of the folder with 5000 entries.
  EXPECT_EQ(senderHistory->List().size(), 2u);  // refusals before connecting leave no record
}

TEST_F(Transfer, Declined) {
  StartReceiver();
  // WaitOffer takes the offer off the queue, and rejecting it by session ID is what releases the
  // Send below.
  auto rejecter = std::thread([&] {
    auto offer = WaitOffer();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->SenderName, "Test Sender");
    receiver->Reject(offer->SessionID);
  });
  Status st = Send({File("a.txt", "abc")});
  rejecter.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "declined by receiver");
  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "REJECTED");
  // The record has its own wording, separate from the status text above, so both strings are
  // checked.
  EXPECT_EQ(s->ErrorMessage, "Declined by receiver");
  EXPECT_EQ(s->ConfirmedBytes, 0);
  auto r = FinalRecord(*receiverHistory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "REJECTED");
  EXPECT_FALSE(fs::exists(receiveDir + "/a.txt"));
}

TEST_F(Transfer, CancelWhilePreparing) {
  StartReceiver();
  // StartSend calls onProgress while holding mu, so this callback must not lock mu or call
  // WaitOffer, or it would deadlock. Cancelling from here stops the send before an offer exists,
  // which is why no approver is needed.
  onProgress = [&](sender::SendPhase phase, int64_t, int64_t, int64_t) {
    if (phase == sender::kPhasePreparing) active.Cancel();
  };
  Status st = Send({File("a.txt", Pattern(1 << 20))});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().IsCancelled()) << st.error().Text();
  // Nothing was offered, so neither side has a record.
  EXPECT_TRUE(senderHistory->List().empty());
  EXPECT_TRUE(receiverHistory->List().empty());
  EXPECT_TRUE(receiver->PendingOffers().empty());
}

TEST_F(Transfer, CancelBeforeStartPreparesNothing) {
  StartReceiver();
  // The cancel comes before SendItems has even been called, so it must stick to the ActiveSend and
  // not be cleared when the send begins.
  active.Cancel();
  bool reported = false;
  // A plain bool is enough: it is written during the send and read only after Send has taken the
  // result from the future.
  onProgress = [&](sender::SendPhase, int64_t, int64_t, int64_t) { reported = true; };
  Status st = Send({File("a.txt", "abc")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "transfer cancelled");
  EXPECT_FALSE(reported);
}

TEST_F(Transfer, CancelWhileWaiting) {
  StartReceiver();
  auto canceller = std::thread([&] {
    // Once the offer has arrived it is deliberately left unanswered, so the cancel hits a sender
    // that is still waiting for approval.
    ASSERT_TRUE(WaitOffer());
    active.Cancel();
  });
  Status st = Send({File("a.txt", "abc")});
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "transfer cancelled");
  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "CANCELLED");
  // The receiver learns of the cancel on its own time, hence the polling. The message after << is
  // evaluated only when the check fails.
  EXPECT_TRUE(WaitRecordState(*receiverHistory, "CANCELLED")) << receiverHistory->List()[0].State.Value;
  EXPECT_TRUE(receiver->PendingOffers().empty());
}

TEST_F(Transfer, CancelWhileStreaming) {
  StartReceiver();
  std::atomic<bool> once{false};
  // Frames keep coming after the condition first holds, so the exchange limits this to one Cancel.
  // With frames of 1 MiB it fires on the fifth, at offset 4194304.
  sendOptions.onDataFrame = [&](const sender::DataFrameEvent& e) {
    if (e.offset >= (4 << 20) && !once.exchange(true)) active.Cancel();
  };
  auto approver = ApproveNext();
  // 48 MiB is far more than the 8 MiB that may be unacknowledged, so much of the file is still
  // unsent when the cancel fires.
  Status st = Send({File("big.bin", Pattern(48 << 20))});
  approver.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "transfer cancelled");
  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "CANCELLED");
  // A cancel is not recorded as an error: the state alone tells what happened, and the message
  // stays empty.
  EXPECT_TRUE(s->ErrorMessage.empty());
  EXPECT_LT(s->ConfirmedBytes, s->TotalBytes);
  // The receive side: the cancel notice arrives before the data connection closes and revokes the
  // transfer; the upload it cuts off ends because of it and leaves the cancel's record alone.
  EXPECT_TRUE(WaitRecordState(*receiverHistory, "CANCELLED"));
  // Once the receiver has stopped, every connection's task has ended: nothing can replace it now.
  receiver->Close();
  // TearDown closes this receiver once more, so Close has to tolerate a second call.
  auto r = FinalRecord(*receiverHistory);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->State, "CANCELLED");
  EXPECT_TRUE(r->ErrorMessage.empty()) << r->ErrorMessage;
  EXPECT_LT(r->ConfirmedBytes, r->TotalBytes);
  EXPECT_FALSE(fs::exists(receiveDir + "/big.bin"));
}

TEST_F(Transfer, ApprovalTimeout) {
  StartReceiver();
  // Nobody answers the offer, so the sender's own limit ends the wait, after roughly seven polls
  // at 100 ms.
  sendOptions.approvalTimeout = 700ms;
  sendOptions.pollInterval = 100ms;
  Status st = Send({File("a.txt", "abc")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "approval timed out");
  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "INTERRUPTED");
  EXPECT_EQ(s->ErrorMessage, "Approval timed out");
  // Closing the control connection withdraws the offer on the receiver.
  EXPECT_TRUE(WaitRecordState(*receiverHistory, "INTERRUPTED"));
}

TEST_F(Transfer, OfferExpiresOnReceiver) {
  // Here the receiver's window has to run out first. The sender's approvalTimeout is left at its
  // default, which must be longer than 600 ms, or the result would be "approval timed out"
  // instead.
  receiverOptions.authority.session.approvalWindow = 600ms;
  // No sweep in between, so the sender sees the session as expired rather than forgotten.
  receiverOptions.watchdogInterval = std::chrono::hours(1);
  sendOptions.pollInterval = 100ms;
  StartReceiver();
  Status st = Send({File("a.txt", "abc")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "offer expired on receiver");
  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "INTERRUPTED");
  EXPECT_EQ(s->ErrorMessage, "Offer expired");
}

TEST_F(Transfer, SourceChangedAfterPreparation) {
  receiverOptions.authority.maxRequestsPerSource = 100;
  StartReceiver();
  // Each file is prepared with 2097152 bytes. The first case cuts it to its first 1048576, the
  // second appends 10 for 2097162. The sender returns the same error in every case; only the
  // history message tells growth apart.
  struct Case {
    std::string name;
    std::string changed;  // content written once the offer is made
    std::string record;
  } cases[] = {
      {"shrinks.bin", Pattern(2 << 20, 3).substr(0, 1 << 20), "Source file changed"},
      {"grows.bin", Pattern(2 << 20, 3) + "0123456789", "Source file grew during transfer"},
      {"changes.bin", std::string(1 << 20, 'x'), "Source file changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = File(c.name, Pattern(2 << 20, 3));
    // Replaced in each round so that it refers to the current case. The rewrite happens in the
    // waiting phase, after the item was prepared and before its data is streamed; repeated reports
    // would just write the same content again.
    onProgress = [&](sender::SendPhase phase, int64_t, int64_t, int64_t) {
      if (phase == sender::kPhaseWaiting) dir.Write("source/" + c.name, c.changed);
    };
    auto approver = ApproveNext();
    Status st = Send({item});
    approver.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "selected file changed during transfer");
    bool found = false;
    // Records from earlier rounds remain in the store, so the right one is found by name.
    // FinalRecord would not do here, as it waits for a store with exactly one record.
    for (const auto& r : senderHistory->List()) {
      if (r.Items[0].Name != c.name) continue;
      found = true;
      EXPECT_EQ(r.State, "FAILED");
      EXPECT_EQ(r.ErrorMessage, c.record);
    }
    // Without this, a missing record would pass unnoticed, because the checks in the loop would
    // never run.
    EXPECT_TRUE(found);
    EXPECT_FALSE(fs::exists(receiveDir + "/" + c.name));
  }
}

TEST_F(Transfer, WrongPinnedFingerprint) {
  StartReceiver();
  auto other = identity::LoadOrCreateTLSIdentity("");
  ASSERT_TRUE(other);
  auto target = Target();
  // A well-formed fingerprint of a different certificate, so the connection fails on the
  // comparison and not on the format.
  target.CertSHA256 = other->CertSHA256Hex;
  // Send always uses the fixture's own Target, so a test with a changed target has to go through
  // StartSend.
  auto f = StartSend({File("a.txt", "abc")}, target);
  ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
  Status st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "could not connect to receiver: receiver certificate SHA-256 mismatch");
  EXPECT_TRUE(senderHistory->List().empty());
  EXPECT_TRUE(receiverHistory->List().empty());

  // This value fails on its format, so the error lacks the "could not connect to receiver" prefix
  // seen above.
  target.CertSHA256 = "ABC";
  f = StartSend({File("a.txt", "abc")}, target);
  EXPECT_EQ(f.get().error().Text(), "invalid expected certificate SHA-256 hex");
}

TEST_F(Transfer, TrustedProvenSenderIsApprovedWithoutAsking) {
  StartReceiver();
  std::string trusted = senderIdentity->CertSHA256Hex;
  // The fingerprint is captured by value because the receiver keeps the checker beyond this test
  // body, until TearDown closes it.
  receiver->SetTrustedPeerChecker([trusted](std::string_view fp) { return fp == trusted; });
  // No approver is running: if the checker were not honoured, the send would wait for an answer
  // that never comes.
  Status st = Send({File("auto.txt", "saved without asking")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadFile(receiveDir + "/auto.txt"), "saved without asking");
  // The receiver is still running and its offer callback writes to pending under mu, so the queue
  // is read under the same lock.
  std::lock_guard lock(mu);
  EXPECT_TRUE(pending.empty());
}

TEST_F(Transfer, UnprovenSenderIsAskedEvenWhenTrusted) {
  StartReceiver();
  // Every fingerprint counts as trusted, which leaves the missing proof as the only reason to ask
  // the user.
  receiver->SetTrustedPeerChecker([](std::string_view) { return true; });
  auto target = Target();
  target.SenderIdentity = nullptr;  // no proof in the hello
  auto approver = ApproveNext();
  auto f = StartSend({File("asked.txt", "x")}, target);
  // Joining before f.get() cannot block the transfer, which runs on its own thread. If no offer
  // arrives, the approver gives up after kWait.
  approver.join();
  ASSERT_TRUE(f.get());
  EXPECT_TRUE(fs::exists(receiveDir + "/asked.txt"));
}

TEST_F(Transfer, GuestInvitation) {
  StartReceiver();
  auto token = receiver->IssueInvitation();
  ASSERT_TRUE(token);
  auto target = Target();
  target.Invitation = *token;
  // Only spaces, which must be treated like an empty name.
  target.PeerName = "  ";
  auto approver = ApproveNext();
  auto f = StartSend({File("guest.txt", "hello guest")}, target);
  approver.join();
  Status st = f.get();
  ASSERT_TRUE(st) << st.error().Text();
  auto s = FinalRecord(*senderHistory);
  ASSERT_TRUE(s);
  // A blank peer name falls back to host and port.
  EXPECT_EQ(s->PeerName, "127.0.0.1:" + std::to_string(receiver->Port()));

  // The token is spent: a second guest send is refused in the hello.
  auto again = StartSend({File("guest2.txt", "x")}, target);
  // No approver is needed, since the refusal comes before an offer is shown.
  Status refused = again.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "UNAUTHORIZED: Invitation is invalid, expired or already used");
}

}  // namespace
}  // namespace quornale::e2e
