// The data channel end to end: streamed uploads, verification, the commit with its conflict rules
// and rollback, every close reason, and the receive folder left untouched by any failure.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "protocol/frame.hpp"
#include "receiver/receiver_impl.hpp"
#include "receiver_fixture.hpp"

namespace quornale::receiver {
namespace {

namespace fs = std::filesystem;

// Besides checking cleanup after a transfer, the negated form serves one test below as the sign
// that an upload has created its staging folder.
bool NoStagingLeft(const std::string& dir) {
  return testing::StagingLeftovers(dir).empty();
}

using testing::Tree;

TEST_F(ReceiverTest, FiveMiBFileAcksEveryTwoMiBAndCompletes) {
  StartReceiver();
  const std::string content = Pattern(5 << 20);
  auto m = FileManifest("big.bin", content);
  auto c = Control();
  // Prepare fills both: sid finds the history record, and digest binds the data channel and each
  // status request to the approved manifest.
  std::string sid, digest;
  const std::string token = Prepare(*c, m, sid, digest);
  auto d = OpenData(token, m, digest);
  ASSERT_NE(d, nullptr);

  const int64_t MiB = 1 << 20;
  std::vector<int64_t> acks;
  std::vector<int64_t> runningSeen;
  // Five frames of 1 MiB each carry the file, and each offset is that of the frame's first byte,
  // so offset and length together must meet the next frame without gap or overlap.
  for (int64_t off = 0; off < 5 * MiB; off += MiB) {
    ASSERT_TRUE(d->SendBinary(testing::Frame(1, off, AsBytes(std::string_view(content).substr(off, MiB)))));
    const int64_t sent = off + MiB;
    // An ACK is due after each 2 MiB and once more when the total is reached, even though only 1
    // MiB follows the one at 4 MiB. Reading at 1 or 3 MiB would just run into the timeout. A
    // receiver that acknowledged each MiB would still be caught: the three reads would then yield
    // 1, 2 and 3 MiB.
    if (sent == 2 * MiB || sent == 4 * MiB || sent == 5 * MiB) {
      auto msg = d->Read();
      ASSERT_TRUE(msg.has_value());
      auto f = protocol::DecodeFrame(msg->data);
      ASSERT_TRUE(f.has_value());
      ASSERT_EQ(f->kind, protocol::FrameKind::Ack);
      acks.push_back(f->offset);
      // The RUNNING record is written before the ACK goes out.
      auto rec = HistoryOf(sid);
      ASSERT_TRUE(rec.has_value());
      EXPECT_EQ(rec->State, "RUNNING");
      runningSeen.push_back(rec->ConfirmedBytes);
      // The status is asked over the control channel while the data channel is still in use, so
      // both channels have to agree on the offset in the middle of an upload.
      auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
      EXPECT_EQ(protocol::ParseStatusReply(status->payload)->acceptedOffset, sent);
    }
  }
  EXPECT_EQ(acks, (std::vector<int64_t>{2 * MiB, 4 * MiB, 5 * MiB}));
  EXPECT_EQ(runningSeen, (std::vector<int64_t>{2 * MiB, 4 * MiB, 5 * MiB}));
  // All content has been acknowledged by now, but the file is placed and the record turns
  // COMPLETED only once the end of the stream is announced at offset 5 MiB.
  EndAndExpectAck(*d, 5 * MiB);

  const fs::path placed = fs::path(receiveDir_) / "big.bin";
  EXPECT_EQ(ReadFile(placed), content);
  EXPECT_EQ(ModeOf(placed), 0644);
  EXPECT_TRUE(NoStagingLeft(receiveDir_));
  auto rec = HistoryOf(sid);
  EXPECT_EQ(rec->State, "COMPLETED");
  EXPECT_EQ(rec->ConfirmedBytes, 5 * MiB);
  // This has to be an ASSERT, because the next line indexes the first item.
  ASSERT_EQ(rec->Items.size(), 1u);
  EXPECT_EQ(rec->Items[0].SavedPath, placed.string());
  auto summary = rx_->CompletedReceiveSummary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->State, "COMPLETED");
  EXPECT_EQ(summary->ConfirmedBytes, 5 * MiB);
  // Saved paths are keyed by the transfer ID of the item, not by its name, since Keep Both may
  // place an item under another name than the one offered.
  EXPECT_EQ(summary->SavedPaths.at(m.transferId), placed.string());
  auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
  EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "COMPLETED");
  rx_->DismissReceiveSummary();
  EXPECT_FALSE(rx_->CompletedReceiveSummary().has_value());
}

TEST_F(ReceiverTest, BatchFrameSpanningItemsWithTexts) {
  StartReceiver();
  // The check mark takes three bytes in UTF-8, so the text is 16 bytes long and the stream 10 + 16
  // + 6 = 32. Offsets count bytes, not characters.
  const std::string a = "first file", t = "a short note \xe2\x9c\x93", b = "second";
  auto m = BatchManifest({FileManifest("a.txt", a), TextManifest(t), FileManifest("b.txt", b)}, a + t + b);
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
  // One frame carries the end of a.txt, the whole text and the start of b.txt.
  const std::string stream = a + t + b;
  // The first frame ends inside a.txt after "firs". The second starts at offset 4 and holds the
  // other 6 bytes of a.txt, the 16 of the text and the 6 of b.txt, so the receiver has to split
  // one payload over three items by their declared sizes.
  ASSERT_TRUE(d->SendBinary(testing::Frame(1, 0, AsBytes(std::string_view(stream).substr(0, 4)))));
  ASSERT_TRUE(d->SendBinary(testing::Frame(1, 4, AsBytes(std::string_view(stream).substr(4)))));
  // The last content byte brings an ACK of its own, here at 32 bytes and thus far below 2 MiB. It
  // is read now so that it is not taken for the answer to the end frame.
  auto ack = d->Read();
  ASSERT_TRUE(ack.has_value());
  EndAndExpectAck(*d, static_cast<int64_t>(stream.size()));
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "a.txt"), a);
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "b.txt"), b);
  auto texts = rx_->ReceivedTexts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].Text, t);
  EXPECT_EQ(texts[0].SenderName, "Test Mac");
  // A received text carries the ID of its own item within the batch, not that of the batch.
  EXPECT_EQ(texts[0].ID, m.items[1].transferId);
  // Texts are kept for ten minutes.
  clock_.Advance(599s);
  EXPECT_EQ(rx_->ReceivedTexts().size(), 1u);
  // This makes exactly 600 s, and the text is already gone: the limit itself counts as expired.
  clock_.Advance(1s);
  EXPECT_TRUE(rx_->ReceivedTexts().empty());
}

TEST_F(ReceiverTest, TextsOnlyLeaveTheSummaryInPlace) {
  StartReceiver();
  // A first transfer with a file sets the summary.
  auto c = Control();
  std::string sid, digest;
  auto f = FileManifest("keep.txt", "x");
  auto d = OpenData(Prepare(*c, f, sid, digest), f, digest);
  SendStream(*d, "x");
  EndAndExpectAck(*d, 1);
  ASSERT_TRUE(rx_->CompletedReceiveSummary().has_value());
  c->Close();
  // Approving clears the summary; a transfer of two texts places nothing and sets none.
  clock_.Advance(61s);
  auto c2 = Control();
  auto m = BatchManifest({TextManifest("one"), TextManifest("two")}, "onetwo");
  auto d2 = OpenData(Prepare(*c2, m, sid, digest), m, digest);
  // Checked before any content is sent, so it is the approval inside Prepare that cleared the
  // summary and not the later completion.
  EXPECT_FALSE(rx_->CompletedReceiveSummary().has_value());
  SendStream(*d2, "onetwo");
  EndAndExpectAck(*d2, 6);
  EXPECT_EQ(rx_->ReceivedTexts().size(), 2u);
  EXPECT_FALSE(rx_->CompletedReceiveSummary().has_value());
  // Listing the whole folder also shows that the two texts left no file behind under any name.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(receiveDir_)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"keep.txt"}));
  // Dismissing goes by the item's ID and takes away that one text only; the other stays readable.
  rx_->DismissText(m.items[0].transferId);
  ASSERT_EQ(rx_->ReceivedTexts().size(), 1u);
  EXPECT_EQ(rx_->ReceivedTexts()[0].Text, "two");
}

TEST_F(ReceiverTest, FolderWithEmptyFilesAndDirectories) {
  StartReceiver();
  std::string stream;
  // Directories and empty files add nothing to the stream, so a/empty.txt, zero and the other
  // directories must be created from the listing alone. The content is 3000 + 3 = 3003 bytes.
  auto m = FolderManifest("Photos",
                          {{"a", true, ""},
                           {"a/empty.txt", false, ""},
                           {"a/b", true, ""},
                           {"a/b/one.bin", false, Pattern(3000)},
                           {"two.txt", false, "two"},
                           {"zero", true, ""}},
                          &stream);
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
  SendStream(*d, stream, 1000);  // frames that cross file boundaries
  EndAndExpectAck(*d, static_cast<int64_t>(stream.size()));
  const fs::path root = fs::path(receiveDir_) / "Photos";
  EXPECT_EQ(ModeOf(root), 0755);
  EXPECT_EQ(ModeOf(root / "a"), 0755);
  EXPECT_EQ(ModeOf(root / "a/b"), 0755);
  EXPECT_TRUE(fs::is_directory(root / "zero"));
  EXPECT_EQ(ReadFile(root / "a/empty.txt"), "");
  EXPECT_EQ(ModeOf(root / "a/empty.txt"), 0644);
  EXPECT_EQ(ReadFile(root / "a/b/one.bin"), Pattern(3000));
  EXPECT_EQ(ModeOf(root / "a/b/one.bin"), 0644);
  EXPECT_EQ(ReadFile(root / "two.txt"), "two");

  // The same folder name again lands under the next free number, also with REPLACE.
  c->Close();
  clock_.Advance(61s);
  // An empty folder is the extreme case: nothing to stream, yet a directory has to appear.
  auto empty = FolderManifest("Photos", {});
  auto c2 = Control();
  // The steps that Prepare bundles are taken one by one from here on, because the offer's JSON is
  // altered and the approval is tried twice.
  const std::string sid2 = Hello(*c2);
  // Writers leave an empty listing out; a peer must send it explicitly for an empty folder.
  auto emptyJson = protocol::ManifestToJson(empty);
  emptyJson["folderEntries"] = OrderedJson::array();
  auto offered = c2->Call("file.offer", emptyJson);
  ASSERT_TRUE(offered.has_value());
  ASSERT_EQ(offered->ok, std::optional<bool>(true)) << offered->ErrorText();
  // The offer was sent by hand, so the digest that approval and start must quote is taken from the
  // receiver's reply.
  const std::string d2 = protocol::ParseOfferReply(offered->payload)->manifestSha256;
  auto pending = rx_->PendingOffers();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_EQ(pending[0].Conflicts.size(), 1u);
  EXPECT_TRUE(pending[0].Conflicts[0].IsDirectory);
  EXPECT_FALSE(pending[0].CanReplaceAll);
  // The refusal does not use up the offer: it stays pending, and the Keep Both approval that
  // follows still finds it under the same session and digest.
  EXPECT_EQ(rx_->Approve(sid2, d2, ConflictDecision::Replace).error().Text(),
            "FILE_ALREADY_EXISTS: Folders or special files cannot be replaced; choose Keep Both");
  ASSERT_TRUE(rx_->Approve(sid2, d2, ConflictDecision::KeepBoth).has_value());
  auto data2 = OpenData(Start(*c2, empty, d2), empty, d2);
  // No data frame is sent at all. The end comes at offset 0, which already equals the total.
  EndAndExpectAck(*data2, 0);
  EXPECT_TRUE(fs::is_directory(fs::path(receiveDir_) / "Photos (1)"));
  EXPECT_TRUE(fs::is_empty(fs::path(receiveDir_) / "Photos (1)"));
}

TEST_F(ReceiverTest, KeepBothNamesAndReplaceRefusalInsideOneOffer) {
  StartReceiver();
  fs::create_directories(receiveDir_);
  WriteFile(fs::path(receiveDir_) / "a.txt", "old");
  // Both items claim the name a.txt, which also exists on disk, so three contents compete for one
  // name.
  auto m = BatchManifest({FileManifest("a.txt", "one"), FileManifest("a.txt", "two")}, "onetwo");
  auto c = Control();
  const std::string sid = Hello(*c);
  const std::string digest = Offer(*c, m);
  auto pending = rx_->PendingOffers();
  ASSERT_EQ(pending[0].Conflicts.size(), 2u);
  // The first item conflicts only with the old file, whose size of 3 bytes is that of "old". The
  // second also collides with the first item, and replacing there would destroy what this same
  // transfer had just placed, so Replace is refused for the offer as a whole.
  EXPECT_TRUE(pending[0].Conflicts[0].CanSafelyReplace);
  EXPECT_EQ(pending[0].Conflicts[0].SizeBytes, 3);
  EXPECT_FALSE(pending[0].Conflicts[1].CanSafelyReplace);
  EXPECT_FALSE(rx_->Approve(sid, digest, ConflictDecision::Replace).has_value());
  ASSERT_EQ(rx_->PendingOffers().size(), 1u);  // still pending
  ASSERT_TRUE(rx_->Approve(sid, digest, ConflictDecision::KeepBoth).has_value());
  auto d = OpenData(Start(*c, m, digest), m, digest);
  SendStream(*d, "onetwo");
  EndAndExpectAck(*d, 6);
  // Keep Both leaves the old file alone and numbers the items in manifest order. The second item
  // has to skip a (1).txt, which the first one has just taken.
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "a.txt"), "old");
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "a (1).txt"), "one");
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "a (2).txt"), "two");
}

TEST_F(ReceiverTest, ReplaceRollsBackWhenALaterItemCannotLand) {
  StartReceiver();
  fs::create_directories(receiveDir_);
  WriteFile(fs::path(receiveDir_) / "x.txt", "old content");
  // "bad." passes the manifest's name rule but not the stricter rule of placement.
  auto m = BatchManifest(
      {FileManifest("x.txt", "new"), FileManifest("fresh.txt", "f"), FileManifest("bad.", "b")}, "newfb");
  // By the time the last item fails, x.txt would have been replaced and fresh.txt added. Matching
  // this snapshot afterwards therefore takes both halves of a rollback: the old content back in
  // place and the new file removed.
  const auto before = Snapshot(receiveDir_);
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest, ConflictDecision::Replace), m, digest);
  SendStream(*d, "newfb");
  // The end frame is sent directly, since the helper would wait for an ACK and a failed commit
  // answers with a close instead. Its offset is the full length, 3 + 1 + 1 = 5, so the stream
  // itself is complete and only the commit can fail.
  ASSERT_TRUE(d->SendBinary(testing::Frame(3, 5)));
  ExpectPolicyClose(*d, "local commit failed");
  EXPECT_EQ(Snapshot(receiveDir_), before);
  ASSERT_TRUE(WaitHistoryState(sid, "FAILED"));
  // History keeps a general message; the specific reason travels only in the close frame.
  EXPECT_EQ(HistoryOf(sid)->ErrorMessage, "Transfer failed before completion.");
}

TEST_F(ReceiverTest, ReplaceSwapsContentAndKeepsNoBackup) {
  StartReceiver();
  fs::create_directories(receiveDir_);
  WriteFile(fs::path(receiveDir_) / "x.txt", "old");
  auto m = FileManifest("x.txt", "brand new");
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest, ConflictDecision::Replace), m, digest);
  SendStream(*d, "brand new");
  EndAndExpectAck(*d, 9);
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "x.txt"), "brand new");
  EXPECT_EQ(ModeOf(fs::path(receiveDir_) / "x.txt"), 0644);
  // The prefix is shorter than that of the staging folders on purpose of scope: it also catches a
  // backup of the replaced file left under another internal name.
  for (const auto& e : fs::directory_iterator(receiveDir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quornale-")) << e.path();
  }
}

// A received file gets one mode whichever conflict choice placed it and whatever the process
// umask is: the staging file's private mode must not leak into the receive folder.
TEST_F(ReceiverTest, ReceivedFileModeIsTheSameWhicheverChoicePlacesIt) {
  // One transfer per row: the starting state of the folder, the choice made by the user, the name
  // expected afterwards and the umask in force meanwhile.
  struct Row {
    const char* name;
    bool existing;  // a file of that name is already in the receive folder
    ConflictDecision decision;
    const char* placedAs;
    mode_t umask;
  };
  // A mode that merely resulted from creating the file would vary with the umask: 077 strips the
  // group and other bits and turns 0644 into 0600, while 0 strips nothing. Expecting 0644 in each
  // row requires the mode to be set explicitly.
  const Row rows[] = {
      {"r-existing.txt", true, ConflictDecision::Replace, "r-existing.txt", 022},
      {"r-free.txt", false, ConflictDecision::Replace, "r-free.txt", 022},
      {"k-existing.txt", true, ConflictDecision::KeepBoth, "k-existing (1).txt", 022},
      {"k-free.txt", false, ConflictDecision::KeepBoth, "k-free.txt", 022},
      {"r-private.txt", true, ConflictDecision::Replace, "r-private.txt", 077},
      {"k-private.txt", false, ConflictDecision::KeepBoth, "k-private.txt", 077},
      {"r-open.txt", true, ConflictDecision::Replace, "r-open.txt", 0},
  };
  options_.authority.maxRequestsPerSource = 100;  // one sender, many transfers
  options_.authority.maxRequestsPerWindow = 100;
  StartReceiver();
  fs::create_directories(receiveDir_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The umask belongs to the whole process, so it also applies to the receiver's threads, which
    // run inside the test. It has to stay in force until the final ACK, when the file has been
    // placed.
    const mode_t saved = ::umask(row.umask);
    // The old file is made 0600, so a replacement that took over the mode of the file it replaces
    // would be noticed as well.
    if (row.existing) {
      WriteFile(fs::path(receiveDir_) / row.name, "old");
      ::chmod((fs::path(receiveDir_) / row.name).c_str(), 0600);
    }
    auto m = FileManifest(row.name, "new content");
    auto c = Control();
    std::string sid, digest;
    auto d = OpenData(Prepare(*c, m, sid, digest, row.decision), m, digest);
    ASSERT_NE(d, nullptr);
    SendStream(*d, "new content");
    EndAndExpectAck(*d, 11);
    ::umask(saved);
    const fs::path placed = fs::path(receiveDir_) / row.placedAs;
    EXPECT_EQ(ReadFile(placed), "new content");
    EXPECT_EQ(ModeOf(placed), 0644);
  }
}

TEST_F(ReceiverTest, FileTokenIsOneTimeShortLivedAndReplacedByANewStart) {
  StartReceiver();
  auto m = FileManifest("a.txt", "abc");
  auto c = Control();
  std::string sid, digest;
  const std::string first = Prepare(*c, m, sid, digest);
  // Starting again is allowed as long as no data channel has claimed the transfer; each start
  // hands out a new token.
  const std::string second = Start(*c, m, digest);
  // The first token died with the second start.
  auto d1 = Data();
  ASSERT_TRUE(d1->SendText(DumpJson(testing::FileHandshake(first, m.transferId, digest))));
  ExpectPolicyClose(*d1, "file grant denied");
  // A late token is refused (and spent).
  clock_.Advance(31s);
  auto d2 = Data();
  ASSERT_TRUE(d2->SendText(DumpJson(testing::FileHandshake(second, m.transferId, digest))));
  ExpectPolicyClose(*d2, "file grant denied");
  // A fresh one works once; the data channel is then claimed.
  const std::string third = Start(*c, m, digest);
  // From here the token is used up and the transfer has its one data channel. Repeating the token
  // and asking for another start are then refused in different places, the first on the new data
  // channel and the second on the control channel.
  auto d3 = OpenData(third, m, digest);
  auto d4 = Data();
  ASSERT_TRUE(d4->SendText(DumpJson(testing::FileHandshake(third, m.transferId, digest))));
  ExpectPolicyClose(*d4, "file grant denied");
  auto again = c->Call("transfer.start", testing::BindingPayload(m.transferId, digest));
  ASSERT_TRUE(again->error.has_value());
  EXPECT_EQ(again->error->message, "data channel already claimed");
  // The refused attempts must not have disturbed the channel that holds the claim: it still
  // completes.
  SendStream(*d3, "abc");
  EndAndExpectAck(*d3, 3);
}

TEST_F(ReceiverTest, BadFileHandshakes) {
  // The silent peer meets this timer; every other one has sent its handshake long before it, even
  // on a busy machine, so its own refusal is what closes it.
  options_.fileHandshakeTimeout = 3s;
  StartReceiver();
  struct Case {
    std::function<void(TestPeer&)> send;
    std::string reason;
  };
  // The reasons show how far a handshake got. Silence, a binary message and a text of 65537 bytes
  // end with "invalid file handshake"; the long one never reaches the parser, or its blanks would
  // be reported like "not json". Text that is no valid guest handshake gets the second reason. A
  // proper one without a matching grant is denied, and a token that is not even hex gets that same
  // answer.
  const std::vector<Case> cases = {
      {[](TestPeer&) {}, "invalid file handshake"},  // silent
      {[](TestPeer& p) { (void)p.SendBinary(AsBytes(std::string_view("{}"))); }, "invalid file handshake"},
      {[](TestPeer& p) { (void)p.SendText(std::string(65537, ' ')); }, "invalid file handshake"},
      {[](TestPeer& p) { (void)p.SendText("not json"); }, "invalid guest file handshake"},
      {[](TestPeer& p) {
         auto hs = testing::FileHandshake(std::string(64, 'a'), NewUUIDv4(), std::string(64, 'b'));
         // Everything else has the expected shape, so it is the role that gets this handshake
         // refused before its token is looked up.
         hs["role"] = "transfer-server";
         (void)p.SendText(DumpJson(hs));
       },
       "invalid guest file handshake"},
      {[](TestPeer& p) { (void)p.SendText(DumpJson(testing::FileHandshake("NOTHEX", NewUUIDv4(), "x"))); },
       "file grant denied"},
      {[](TestPeer& p) {
         (void)p.SendText(DumpJson(testing::FileHandshake(std::string(64, 'a'), NewUUIDv4(), "x")));
       },
       "file grant denied"},
  };
  // Each case needs a data channel of its own, because the refusal closes it.
  for (const auto& tc : cases) {
    auto d = Data();
    tc.send(*d);
    ExpectPolicyClose(*d, tc.reason);
  }
}

// Every stream fault ends the channel with its reason, records FAILED and leaves the receive
// folder exactly as it was.
TEST_F(ReceiverTest, StreamFaultsCloseWithTheirReasonAndChangeNothing) {
  // Each case below makes a new offer from the same address, which adds up to more requests than
  // the tests otherwise make.
  options_.authority.maxRequestsPerSource = 100;
  options_.authority.maxRequestsPerWindow = 100;
  StartReceiver();
  fs::create_directories(receiveDir_);
  WriteFile(fs::path(receiveDir_) / "existing.txt", "keep me");
  const std::string content = "0123456789";
  struct Case {
    std::string name;
    protocol::Manifest manifest;
    std::function<void(TestPeer&)> run;
    std::string reason;
  };
  auto fileM = [&] { return FileManifest("f.txt", content); };
  auto wrongRoot = FileManifest("f.txt", content);
  // The digest belongs to other content of the same length, so sizes and offsets all fit and the
  // fault can only show when the whole stream has been hashed.
  wrongRoot.sha256 = Sha256Hex("9876543210");
  // The bytes 0xff and 0xfe never occur in valid UTF-8. The manifest is built from these very
  // bytes, so its digest matches and only the encoding check is left to fail.
  auto badText = TextManifest("\xff\xfe");
  auto folderM = FolderManifest("dir", {{"x.bin", false, content}});
  // The content is 10 bytes long. After 4 bytes a second frame at offset 0 is out of sequence, and
  // so is a frame of 11 bytes, which would pass the total. An end frame at offset 4 agrees with
  // what has arrived and is refused only because 6 bytes are still due. Cases that deliver the
  // full content read its ACK before sending the end, so the fault they provoke is found at the
  // end of the stream.
  const std::vector<Case> cases = {
      {"repeated offset", fileM(),
       [&](TestPeer& d) {
         (void)d.SendBinary(testing::Frame(1, 0, AsBytes(std::string_view(content).substr(0, 4))));
         (void)d.SendBinary(testing::Frame(1, 0, AsBytes(std::string_view(content).substr(0, 4))));
       },
       "out-of-sequence QNFT offset"},
      {"past the total", fileM(),
       [&](TestPeer& d) { (void)d.SendBinary(testing::Frame(1, 0, AsBytes(content + "!"))); },
       "out-of-sequence QNFT offset"},
      {"text after handshake", fileM(), [&](TestPeer& d) { (void)d.SendText("{}"); },
       "only binary QNFT frames permitted after handshake"},
      {"bad magic", fileM(),
       [&](TestPeer& d) {
         auto f = testing::Frame(1, 0, AsBytes(content));
         // Spoiling the first byte breaks the frame's magic while its kind, offset and payload
         // stay as they were.
         f[0] = 'X';
         (void)d.SendBinary(f);
       },
       "malformed QNFT frame"},
      {"ack from sender", fileM(), [&](TestPeer& d) { (void)d.SendBinary(testing::Frame(2, 0)); },
       "unexpected QNFT frame kind"},
      {"early end", fileM(),
       [&](TestPeer& d) {
         (void)d.SendBinary(testing::Frame(1, 0, AsBytes(std::string_view(content).substr(0, 4))));
         (void)d.SendBinary(testing::Frame(3, 4));
       },
       "incomplete stream before END"},
      {"wrong root digest", wrongRoot,
       [&](TestPeer& d) {
         (void)d.SendBinary(testing::Frame(1, 0, AsBytes(content)));
         (void)d.Read();
         (void)d.SendBinary(testing::Frame(3, 10));
       },
       "root SHA-256 mismatch"},
      {"text not UTF-8", badText,
       [&](TestPeer& d) {
         (void)d.SendBinary(testing::Frame(1, 0, AsBytes(std::string_view("\xff\xfe"))));
         (void)d.Read();
         (void)d.SendBinary(testing::Frame(3, 2));
       },
       "invalid UTF-8 text payload"},
      {"folder wrong root",
       [&] {
         // Only the root digest of the copy is changed. The listing still describes the content
         // that is sent, so a folder needs this check in addition to those on its entries.
         auto m = folderM;
         m.sha256 = Sha256Hex("x");
         return m;
       }(),
       [&](TestPeer& d) {
         (void)d.SendBinary(testing::Frame(1, 0, AsBytes(content)));
         (void)d.Read();
         (void)d.SendBinary(testing::Frame(3, 10));
       },
       "root SHA-256 mismatch"},
  };
  // Taken once for the whole loop, so something left behind by one case would also fail the cases
  // after it.
  const auto before = Snapshot(receiveDir_);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Control();
    std::string sid, digest;
    auto d = OpenData(Prepare(*c, tc.manifest, sid, digest), tc.manifest, digest);
    tc.run(*d);
    ExpectPolicyClose(*d, tc.reason);
    EXPECT_TRUE(WaitHistoryState(sid, "FAILED"));
    EXPECT_EQ(Snapshot(receiveDir_), before);
    auto status = c->Call("transfer.status", testing::BindingPayload(tc.manifest.transferId, digest));
    // The control channel outlives the failed data channel and reports the binding as CLOSED,
    // while history holds FAILED: the two answer different questions.
    EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "CLOSED");
  }
}

TEST_F(ReceiverTest, ClosingTheControlChannelMidStreamInterrupts) {
  StartReceiver();
  const std::string content = Pattern(3 << 20);
  auto m = FileManifest("partial.bin", content);
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
  // Two of three MiB are sent, which ends exactly on an ACK, so the confirmed count below has one
  // definite value.
  SendStream(*d, content.substr(0, 2 << 20));
  c->Close();
  ASSERT_TRUE(d->WaitClosed());
  // The control channel's end records the interruption first; the data channel's own record,
  // written after its staging folder is gone, replaces it.
  ASSERT_TRUE(WaitHistory(sid, [](const storage::HistoryRecord& r) {
    return r.ErrorMessage == "Connection closed before completion. Send again with a new approval.";
  }));
  auto rec = HistoryOf(sid);
  EXPECT_EQ(rec->State, "INTERRUPTED");
  EXPECT_EQ(rec->ConfirmedBytes, 2 << 20);
  // This needs no wait of its own: the record awaited above is written only after the staging
  // folder has been removed.
  EXPECT_TRUE(NoStagingLeft(receiveDir_));
}

TEST_F(ReceiverTest, QuittingMidUploadRecordsReceiverStopped) {
  StartReceiver();
  // A receive that completed a moment ago and an offer the user declined: both still within
  // their grace period, so quitting finds them registered and not yet revoked.
  auto done = FileManifest("done.txt", "complete");
  auto c1 = Control();
  std::string doneSid, doneDigest;
  auto d1 = OpenData(Prepare(*c1, done, doneSid, doneDigest), done, doneDigest);
  SendStream(*d1, "complete");
  EndAndExpectAck(*d1, 8);
  auto c2 = Control();
  // Only the hello is made here, since Prepare would also approve the offer that is to be
  // declined.
  const std::string declinedSid = Hello(*c2);
  Offer(*c2, FileManifest("no.txt", "no"));
  rx_->Reject(declinedSid);

  const std::string content = Pattern(3 << 20);
  auto m = FileManifest("partial.bin", content);
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
  SendStream(*d, content.substr(0, 2 << 20));
  // The upload is cut off with 1 MiB still missing. The record is read right after this call
  // without waiting, so Close must not return before it has been written.
  rx_->Close();
  auto rec = HistoryOf(sid);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "INTERRUPTED");
  EXPECT_EQ(rec->ErrorMessage, "Receiver stopped");
  EXPECT_TRUE(d->WaitClosed());
  EXPECT_TRUE(NoStagingLeft(receiveDir_));
  // Only the unfinished receive is marked stopped; the others keep their own outcome.
  struct Want {
    std::string sid, state;
  };
  // Each kept outcome must also have an empty error message; a shutdown that only added "Receiver
  // stopped" to a finished record would fail here.
  for (const Want& w : {Want{doneSid, "COMPLETED"}, Want{declinedSid, "REJECTED"}}) {
    auto r = HistoryOf(w.sid);
    ASSERT_TRUE(r.has_value()) << w.state;
    EXPECT_EQ(r->State, w.state);
    EXPECT_EQ(r->ErrorMessage, "") << w.state;
  }
}

// A data channel that fails just as the receiver stops still leaves exactly one ended record:
// the failure's own, since it ended the binding before the receiver's shutdown reached it.
TEST_F(ReceiverTest, FailureWhileStoppingKeepsItsRecord) {
  StartReceiverImpl();
  const std::string content = Pattern(3 << 20);
  auto m = FileManifest("partial.bin", content);
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
  SendStream(*d, content.substr(0, 2 << 20));
  // The hook runs while Close is under way, after the stop has been signalled. Offset 0 is wrong
  // because 2 MiB were already accepted, and waiting for the policy close inside the hook makes
  // sure that the failure comes first.
  impl_->testHooks.afterStopSignal = [&] {
    ASSERT_TRUE(d->SendBinary(testing::Frame(1, 0, AsBytes(std::string_view(content).substr(0, 4)))));
    ExpectPolicyClose(*d, "out-of-sequence QNFT offset");
  };
  rx_->Close();
  // The hook refers to local variables of this test, so it must not outlive them.
  impl_->testHooks.afterStopSignal = nullptr;
  auto rec = HistoryOf(sid);
  ASSERT_TRUE(rec.has_value());
  // Had the shutdown overwritten the record, it would read INTERRUPTED with "Receiver stopped", as
  // in the test before.
  EXPECT_EQ(rec->State, "FAILED");
  EXPECT_EQ(rec->ErrorMessage, "Transfer failed before completion.");
  EXPECT_EQ(rec->ConfirmedBytes, 2 << 20);
}

// Session lifetimes follow the monotonic clock: setting the machine's clock back an hour after
// the hello does not keep an upload alive past its ten minutes, and setting it forward does not
// end it early.
TEST_F(ReceiverTest, SessionLifetimeIgnoresTheMachineClock) {
  // The watchdog has to notice a test clock that jumps, so it looks often enough to act well
  // within the ten seconds that WaitClosed allows.
  options_.watchdogInterval = 20ms;
  StartReceiver();
  for (const auto step : {-std::chrono::milliseconds(1h), std::chrono::milliseconds(1h)}) {
    SCOPED_TRACE(step.count());
    const std::string content = Pattern(3 << 20);
    auto m = FileManifest("slow.bin", content);
    auto c = Control();
    std::string sid, digest;
    auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
    // One of three MiB is sent and the channel is then left idle, so the upload is neither
    // finished nor failed when its time runs out.
    ASSERT_TRUE(d->SendBinary(testing::Frame(1, 0, AsBytes(std::string_view(content).substr(0, 1 << 20)))));
    clock_.StepWall(step);
    // At 599 s the session must still be approved although the wall clock was moved by an hour;
    // one more second makes 600 and ends it. A lifetime measured by the wall clock would go wrong
    // in one of the two rounds: too long after the step back, over at once after the step forward.
    clock_.Advance(599s);
    auto status = c->Call("transfer.status", testing::BindingPayload(m.transferId, digest));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(protocol::ParseStatusReply(status->payload)->state, "APPROVED");
    clock_.Advance(1s);
    ASSERT_TRUE(d->WaitClosed());
    ASSERT_TRUE(WaitHistoryState(sid, "INTERRUPTED"));
    c->Close();
  }
}

TEST_F(ReceiverTest, ExpiryCutsOffARunningUpload) {
  options_.watchdogInterval = 20ms;
  StartReceiver();
  const std::string content = Pattern(3 << 20);
  auto m = FileManifest("slow.bin", content);
  auto c = Control();
  std::string sid, digest;
  auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
  ASSERT_TRUE(d->SendBinary(testing::Frame(1, 0, AsBytes(std::string_view(content).substr(0, 1 << 20)))));
  // The whole lifetime passes in one leap, with nothing sent in between, so the cut has to come
  // from the watchdog and not from the arrival of a frame.
  clock_.Advance(600s);
  ASSERT_TRUE(d->WaitClosed());
  ASSERT_TRUE(WaitHistoryState(sid, "INTERRUPTED"));
  EXPECT_TRUE(rx_->ActiveReceiveSessions().empty());
}

// Leftover staging folders of a crashed run are removed at start and on a folder change; nothing
// else is touched.
TEST_F(ReceiverTest, LeftoverStagingFoldersAreRemovedAndNothingElse) {
  const fs::path dir(receiveDir_);
  fs::create_directories(dir);
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "precious.txt", "do not touch");
  // The mode is set by chmod afterwards because create_directories is subject to the umask, and
  // the sweep's decision depends on the exact mode.
  auto mk = [](const fs::path& p, int mode) {
    fs::create_directories(p);
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
  };
  // The one entry that meets each condition: the prefix with a suffix, a real directory, mode 0700
  // and a place directly inside the receive folder. Each entry below misses one of them.
  mk(dir / ".quornale-staging-1234", 0700);
  WriteFile(dir / ".quornale-staging-1234" / "item-0.part", "junk");
  mk(dir / ".quornale-staging-open", 0755);             // not our mode
  mk(dir / "notstaging", 0700);                         // not our name
  mk(dir / ".quornale-staging-", 0700);                 // the pattern needs a suffix
  WriteFile(dir / ".quornale-staging-file", "a file");  // not a folder
  ::chmod((dir / ".quornale-staging-file").c_str(), 0700);
  // A sweep that followed this link would delete the contents of a folder elsewhere, which is why
  // precious.txt is checked as well as the link.
  fs::create_directory_symlink(outside, dir / ".quornale-staging-link");
  mk(dir / "sub" / ".quornale-staging-deep", 0700);  // not directly inside
  StartReceiver();
  EXPECT_FALSE(fs::exists(dir / ".quornale-staging-1234"));
  for (const char* kept : {".quornale-staging-open", "notstaging", ".quornale-staging-",
                           ".quornale-staging-file", "sub/.quornale-staging-deep"}) {
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(dir / ".quornale-staging-link"));
  EXPECT_EQ(ReadFile(outside / "precious.txt"), "do not touch");

  // The second half covers the other trigger: the new folder is swept when it is chosen, without a
  // restart.
  const fs::path other = tmp_ / "other";
  mk(other / ".quornale-staging-abcd", 0700);
  ASSERT_TRUE(rx_->SetReceiveDir(other.string()).has_value());
  EXPECT_FALSE(fs::exists(other / ".quornale-staging-abcd"));
}

// A receive-folder change sweeps leftover staging folders; an upload that starts while the sweep
// runs keeps its own and completes.
TEST_F(ReceiverTest, FolderChangeSweepSparesAnUploadStartingMeanwhile) {
  StartReceiverImpl();
  auto m = FileManifest("during.txt", "kept");
  auto c = Control();
  std::string sid, digest;
  // Offer, approval and start are done beforehand, so the hook only has to open the data channel
  // to set the upload going.
  const std::string token = Prepare(*c, m, sid, digest);
  std::unique_ptr<TestPeer> d;
  impl_->testHooks.beforeStagingScan = [&] {
    d = OpenData(token, m, digest);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The handshake is handled on the receiver's side in its own time, so the hook polls until the
    // staging folder exists. Only then does the scan go on, and it is bound to meet the folder.
    // The deadline keeps a failure from hanging the test.
    while (NoStagingLeft(receiveDir_) && std::chrono::steady_clock::now() < deadline) {
      // The condition variable serves only as a pause of at most 5 ms; nothing has to signal it,
      // and the mutex is released while waiting.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 5ms);
    }
    // An ASSERT inside a lambda leaves only the lambda, so the test body goes on and checks the
    // channel again further down.
    ASSERT_FALSE(NoStagingLeft(receiveDir_)) << "the upload never created its staging folder";
  };
  // The folder is set to the one already in use, so the sweep looks through the very directory in
  // which the upload is staging.
  ASSERT_TRUE(rx_->SetReceiveDir(receiveDir_).has_value());
  impl_->testHooks.beforeStagingScan = nullptr;
  ASSERT_NE(d, nullptr);
  SendStream(*d, "kept");
  EndAndExpectAck(*d, 4);
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "during.txt"), "kept");
  EXPECT_TRUE(NoStagingLeft(receiveDir_));
}

// Staging holds open only the item being written, so many items arrive under a soft limit of
// 256 open files: a batch of a thousand small files and a folder of five thousand entries.
TEST_F(ReceiverTest, ManyItemsArriveUnderALowOpenFileLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A destructor puts the limit back on each way out, including the early return of a failed
  // ASSERT; otherwise later tests in this process would run under the low limit.
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};
  rlimit low = saved;
  // The soft limit may not exceed the hard one, so a machine with a hard limit below 256 uses that
  // instead.
  low.rlim_cur = std::min<rlim_t>(256, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  options_.syncOnCommit = false;  // the descriptors are the point here, not the flushes
  StartReceiver();
  // The limit applies to the whole process, so the sockets of the test's own peers count towards
  // it too. Each call uses a fresh control channel and a fresh session.
  auto transfer = [&](const protocol::Manifest& m, const std::string& stream) {
    auto c = Control();
    std::string sid, digest;
    auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
    ASSERT_NE(d, nullptr);
    SendStream(*d, stream);
    EndAndExpectAck(*d, static_cast<int64_t>(stream.size()));
    EXPECT_TRUE(WaitHistoryState(sid, "COMPLETED"));
  };

  std::vector<protocol::Manifest> files;
  std::string stream;
  for (int i = 0; i < 1000; ++i) {
    const std::string content = "item " + std::to_string(i);
    // Adding 1000 gives names of equal width, f1000.txt to f1999.txt, so the last item (i = 999)
    // is f1999.txt with the content "item 999".
    files.push_back(FileManifest("f" + std::to_string(1000 + i) + ".txt", content));
    stream += content;
  }
  transfer(BatchManifest(files, stream), stream);
  size_t landed = 0;
  for (const auto& e : fs::directory_iterator(receiveDir_)) landed += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(landed, 1000u);
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "f1999.txt"), "item 999");

  // Each folder counts as an entry itself, which makes 50 * (1 + 99) = 5000.
  std::vector<FolderFile> entries;  // 50 folders of 99 files: 5000 entries
  for (int d = 0; d < 50; ++d) {
    const std::string dir = "d" + std::to_string(10 + d);
    entries.push_back({dir, true, ""});
    // Files are named 100 to 198 and contain the folder name followed by the index. The last one,
    // f = 98 in d59, is thus d59/198 with the content "d5998".
    for (int f = 0; f < 99; ++f)
      entries.push_back({dir + "/" + std::to_string(100 + f), false, dir + std::to_string(f)});
  }
  std::string folderStream;
  auto folder = FolderManifest("Many", entries, &folderStream);
  transfer(folder, folderStream);
  EXPECT_EQ(Tree(fs::path(receiveDir_) / "Many").size(), 5000u);
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "Many" / "d59" / "198"), "d5998");
  EXPECT_TRUE(NoStagingLeft(receiveDir_));
}

// A listing names parents by their comparison key (NFC, lower case): every entry lands below the
// directory actually created for its parent, on a file system that tells case and forms apart.
TEST_F(ReceiverTest, FolderEntriesFindTheirParentByItsKey) {
  options_.authority.maxRequestsPerSource = 100;
  options_.authority.maxRequestsPerWindow = 100;
  StartReceiver();
  struct Case {
    std::string name;
    std::vector<FolderFile> entries;
    // Expected paths relative to the folder, with the file's content as the value; "/" marks a
    // directory.
    std::map<std::string, std::string> want;
  };
  // The same visible name in two encodings: the composed form is 5 bytes long, the decomposed one
  // 6. A file system that compares bytes sees two different names.
  const std::string nfc = "caf\xc3\xa9", nfd = "cafe\xcc\x81";
  // Only the parent part of a path is matched by key; the last segment keeps the spelling it was
  // sent with. In the nested case "tOp/sUb/" plus the decomposed name lands under Top/Sub, with
  // that name still decomposed. The empty file under DOCS has no bytes in the stream, so its
  // parent must also be found when nothing is written to it.
  const std::vector<Case> cases = {
      {"CaseParent", {{"A", true, ""}, {"a/x.txt", false, "x"}}, {{"A", "/"}, {"A/x.txt", "x"}}},
      {"EmptyUnderCaseTwin",
       {{"Docs", true, ""}, {"DOCS/empty.txt", false, ""}, {"docs/Sub", true, ""}},
       {{"Docs", "/"}, {"Docs/empty.txt", ""}, {"Docs/Sub", "/"}}},
      {"DecomposedChild",
       {{nfc, true, ""}, {nfd + "/y.txt", false, "y"}},
       {{nfc, "/"}, {nfc + "/y.txt", "y"}}},
      {"Nested",
       {{"Top", true, ""},
        {"top/Sub", true, ""},
        {"TOP/SUB/z.txt", false, "zz"},
        {"tOp/sUb/" + nfd, true, ""}},
       {{"Top", "/"}, {"Top/Sub", "/"}, {"Top/Sub/z.txt", "zz"}, {"Top/Sub/" + nfd, "/"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string stream;
    auto m = FolderManifest(tc.name, tc.entries, &stream);
    auto c = Control();
    std::string sid, digest;
    auto d = OpenData(Prepare(*c, m, sid, digest), m, digest);
    SendStream(*d, stream);
    EndAndExpectAck(*d, static_cast<int64_t>(stream.size()));
    // The whole tree is compared, so a second directory created from the child's spelling, such as
    // a next to A, would be noticed too.
    EXPECT_EQ(Tree(fs::path(receiveDir_) / tc.name), tc.want);
  }
}

// Names from the network never reach outside the staging folder or the receive folder.
TEST_F(ReceiverTest, HostileNamesAreRefusedOrContained) {
  options_.authority.maxRequestsPerSource = 100;
  options_.authority.maxRequestsPerWindow = 100;
  StartReceiver();
  struct Bad {
    std::string name;
    std::vector<FolderFile> files;
  };
  // Some of these names try to leave the folder or are not portable. The twins are harmless one by
  // one, but share a comparison key and would claim the same place. The last one names a parent
  // that the listing does not contain.
  const std::vector<Bad> refused = {
      {"dotdot", {{"../escape.txt", false, "x"}}},
      {"absolute", {{"/etc/passwd", false, "x"}}},
      {"empty segment", {{"a//b", false, "x"}}},
      {"trailing slash", {{"a/", true, ""}}},
      {"backslash", {{"a\\..\\b", false, "x"}}},
      {"reserved", {{"con.txt", false, "x"}}},
      {"case twins", {{"A", true, ""}, {"a", true, ""}}},
      {"unicode twins", {{"caf\xc3\xa9", false, "x"}, {"cafe\xcc\x81", false, "y"}}},
      {"missing parent", {{"a/x.txt", false, "x"}}},
  };
  for (const auto& tc : refused) {
    auto c = Control();
    Hello(*c);
    auto m = FolderManifest("Folder", tc.files);
    // The refusal comes as the answer to the offer itself, so such a manifest never reaches the
    // user for approval and no token is handed out for it.
    auto r = c->Call("file.offer", protocol::ManifestToJson(m));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->error.has_value()) << tc.name;
    EXPECT_EQ(r->error->message, "Invalid transfer manifest") << tc.name;
  }
  // The name of a single file is held to one segment as well: a plain subpath like a/b is refused
  // just like a step upwards.
  for (const std::string& name : {std::string("../up.txt"), std::string("a/b"), std::string("..")}) {
    auto c = Control();
    Hello(*c);
    auto r = c->Call("file.offer", protocol::ManifestToJson(FileManifest(name, "x")));
    ASSERT_TRUE(r->error.has_value()) << name;
    EXPECT_EQ(r->error->message, "Invalid transfer manifest");
  }

  // A symbolic link planted under the item's name is never written through.
  const fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "target.txt", "outside");
  fs::create_directories(receiveDir_);
  fs::create_symlink(outside / "target.txt", fs::path(receiveDir_) / "doc.txt");
  // The folder's own name is taken by a link to a directory, so writing into it as if it were an
  // existing folder would put doc.txt outside.
  fs::create_directory_symlink(outside, fs::path(receiveDir_) / "Folder");
  auto file = FileManifest("doc.txt", "inside");
  std::string stream;
  auto folder = FolderManifest("Folder", {{"doc.txt", false, "in folder"}}, &stream);
  auto m = BatchManifest({file, folder}, "inside" + stream);
  auto c = Control();
  const std::string sid = Hello(*c);
  const std::string digest = Offer(*c, m);
  // A link counts as an existing entry that cannot be replaced, so only Keep Both gets through.
  // The offer is still pending after this refusal.
  EXPECT_FALSE(rx_->Approve(sid, digest, ConflictDecision::Replace).has_value());
  ASSERT_TRUE(rx_->Approve(sid, digest, ConflictDecision::KeepBoth).has_value());
  auto d = OpenData(Start(*c, m, digest), m, digest);
  SendStream(*d, "inside" + stream);
  // The 6 is the length of "inside", which comes before the folder's content in the stream.
  EndAndExpectAck(*d, static_cast<int64_t>(6 + stream.size()));
  EXPECT_EQ(ReadFile(outside / "target.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside / "doc.txt"));
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "doc (1).txt"), "inside");
  EXPECT_EQ(ReadFile(fs::path(receiveDir_) / "Folder (1)" / "doc.txt"), "in folder");
  // The planted link must survive as a link: it was neither followed nor swapped for a file.
  EXPECT_TRUE(fs::is_symlink(fs::path(receiveDir_) / "doc.txt"));
}

TEST_F(ReceiverTest, PlacementNeverOverwritesANameTakenAfterTheCheck) {
  const fs::path dir = tmp_ / "place";
  fs::create_directories(dir);
  WriteFile(tmp_ / "src.bin", "payload");
  // Counts the callback's runs, so that only the first chosen name is snatched away and the second
  // attempt can succeed.
  int calls = 0;
  // The callback runs between choosing a name and placing the file. By then report.pdf was found
  // free but is taken, so the placement itself has to refuse an existing target and move on to
  // report (1).pdf. A plain rename would silently overwrite "theirs".
  auto placed = PlaceUnderFreeName((tmp_ / "src.bin").string(), dir.string(), "report.pdf", {},
                                   [&](const std::string& chosen) {
                                     // Another program creates the chosen name just in time.
                                     if (calls++ == 0) WriteFile(chosen, "theirs");
                                   });
  ASSERT_TRUE(placed.has_value()) << placed.error().Text();
  EXPECT_EQ(*placed, (dir / "report (1).pdf").string());
  EXPECT_EQ(ReadFile(dir / "report.pdf"), "theirs");
  EXPECT_EQ(ReadFile(dir / "report (1).pdf"), "payload");
}

}  // namespace
}  // namespace quornale::receiver
