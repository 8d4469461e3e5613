/*
 * Drives the history store through saving, trashing, restoring, deleting and reopening, and
 * compares its answers with the JSON file and with the folders on disk. Records begin live, move
 * to the trash together with their received files, and leave it by restore, by deletion or by the
 * purge that runs on opening. A second Open on the same Fixture plays the part of an application
 * restart, so it shows what was really written. Time comes from a manual clock, which makes the
 * 30-day limit and the write interval exact.
 */
#include "storage/history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

#include "common/json.hpp"
#include "storage_test_util.hpp"

namespace quornale::storage {
namespace {

using namespace std::chrono_literals;
using testing::Exists;
using testing::ListNames;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Start of the manual clock in milliseconds. A fixed value lets tests state expected times
// exactly, such as kStart + 5000.
constexpr int64_t kStart = 1'700'000'000'000;
// One day is 86,400,000 ms. The 64-bit type matters, as 30 * kDay is 2,592,000,000 and would
// overflow a 32-bit int.
constexpr int64_t kDay = 24LL * 3600 * 1000;

std::string ErrText(const Status& s) {
  return s ? "" : s.error().Text();
}

HistoryItem FileItem(const std::string& tid, const std::string& name, const std::string& saved,
                     int64_t size = 1) {
  HistoryItem it;
  it.TransferID = tid;
  it.Kind = "file";
  it.Name = name;
  it.SizeBytes = size;
  it.SavedPath = saved;
  return it;
}

// The defaults describe a finished inbound transfer, the kind whose files the trash moves. Passing
// 0 for updated leaves the time to Save, which takes it from the clock.
HistoryRecord Received(const std::string& id, std::vector<HistoryItem> items,
                       HistoryState state = "COMPLETED", int64_t updated = kStart) {
  HistoryRecord r;
  r.ID = id;
  r.Outbound = false;
  r.PeerName = "Peer";
  r.SessionID = "session-" + id;
  r.Items = std::move(items);
  r.State = std::move(state);
  r.UpdatedAtMilli = updated;
  return r;
}

// A configuration folder, a receive folder and a manual clock for one test.
struct Fixture {
  // root must stay first, since the paths below are built from it during initialisation.
  TempDir root;
  std::string config = root / "config";
  std::string recv = root / "recv";
  ManualClock clock{FromMillis(kStart)};

  Fixture() {
    (void)MkdirAll(config, 0700);
    (void)MkdirAll(recv, 0755);
  }
  // Each call opens a new store on the same folder. All of them read the Fixture's clock, so
  // advancing it also affects stores that are already open.
  std::shared_ptr<HistoryStore> Open() { return OpenHistoryStore(config, HistoryOptions{clock.AsClock()}); }
  std::string vault() const { return config + "/trash"; }
  std::string file() const { return config + "/didizevuvavez-history.json"; }
  // Gives a default Json when the text cannot be parsed. Tests that must tell a broken file from
  // other content call ParseJson themselves and check its result.
  Json FileJson() const {
    auto j = ParseJson(ReadText(file()));
    return j ? *j : Json();
  }
};

// ---------------------------------------------------------------------------------------------
// File format

TEST(HistoryFile, WritesDeclaredOrderWithTwoSpaceIndent) {
  Fixture f;
  auto store = f.Open();
  HistoryRecord sent;
  sent.ID = "r1";
  sent.Outbound = true;
  sent.PeerName = "Mac";
  sent.SessionID = "s1";
  sent.Items = {FileItem("t1", "a.txt", "/x/a.txt", 3)};
  sent.State = "COMPLETED";
  sent.ConfirmedBytes = 3;
  sent.TotalBytes = 3;
  sent.UpdatedAtMilli = 5;
  ASSERT_TRUE(store->Save(sent));
  HistoryRecord failed;
  failed.ID = "r2";
  failed.State = "FAILED";
  failed.UpdatedAtMilli = 9;
  failed.ErrorMessage = "boom";
  ASSERT_TRUE(store->Save(failed));
  // The text is compared byte for byte, so member order, indentation and the missing final newline
  // are all fixed. r2 stands first because its update time 9 is newer than 5, although a later
  // save alone would give the same order. errorMessage and the trash members are left out when
  // they are empty, while the other members are written even when empty or zero.
  const char* want = R"([
  {
    "id": "r2",
    "outbound": false,
    "peerName": "",
    "sessionId": "",
    "items": [],
    "state": "FAILED",
    "confirmedBytes": 0,
    "totalBytes": 0,
    "updatedAtMilli": 9,
    "errorMessage": "boom"
  },
  {
    "id": "r1",
    "outbound": true,
    "peerName": "Mac",
    "sessionId": "s1",
    "items": [
      {
        "transferId": "t1",
        "kind": "file",
        "name": "a.txt",
        "sizeBytes": 3,
        "savedPath": "/x/a.txt"
      }
    ],
    "state": "COMPLETED",
    "confirmedBytes": 3,
    "totalBytes": 3,
    "updatedAtMilli": 5
  }
])";
  EXPECT_EQ(ReadText(f.file()), want);
  EXPECT_EQ(ModeOf(f.file()), 0600u);
  EXPECT_FALSE(Exists(f.file() + ".tmp"));
  // The vault already exists although nothing has been trashed, and it is closed to other users.
  EXPECT_EQ(ModeOf(f.vault()), 0700u);

  // A reopened store reads back exactly what was written.
  auto again = f.Open();
  EXPECT_EQ(again->List(), store->List());
}

TEST(HistoryFile, KeepsTheNewest300AndOldRecordsInTheTrash) {
  Fixture f;
  {
    auto store = f.Open();
    for (int i = 0; i < 301; ++i) {
      ASSERT_TRUE(store->Save(Received("id-" + std::to_string(i), {}, "COMPLETED", kStart + i)));
    }
    // The cap applies to the file and not to memory, so the 301st record disappears only with the
    // next start.
    EXPECT_EQ(store->List().size(), 301u);  // still in memory
    EXPECT_EQ(f.FileJson().size(), 300u);
  }
  auto reopened = f.Open();
  auto list = reopened->List();
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list.front().ID, "id-300");
  EXPECT_EQ(list.back().ID, "id-1");  // id-0, the oldest, is gone
}

TEST(HistoryFile, OldTrashedRecordIsNotDroppedByTheCap) {
  // Dropping a record whose files lie in the vault would let the next start sweep those files
  // away as strays before their 30 days are up.
  Fixture f;
  WriteText(f.recv + "/old.txt", "old");
  {
    auto store = f.Open();
    // An update time of 1 makes this the oldest record by far, the first to go if the cap looked
    // at age alone.
    ASSERT_TRUE(
        store->Save(Received("old", {FileItem("t", "old.txt", f.recv + "/old.txt")}, "COMPLETED", 1)));
    ASSERT_TRUE(*store->DeleteOrTrash("old"));
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(store->Save(Received("id-" + std::to_string(i), {}, "COMPLETED", kStart + i)));
    }
    EXPECT_EQ(f.FileJson().size(), 300u);
  }
  auto reopened = f.Open();
  auto trashed = reopened->ListTrashed();
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(ReadText(trashed[0].Items[0].TrashedPath), "old");
  // The file has room for 300 records and the trashed one takes a place, so 299 live records
  // remain and one live record gave way.
  EXPECT_EQ(reopened->List().size(), 299u);
}

// ---------------------------------------------------------------------------------------------
// Save

TEST(HistorySave, FinishedNeverTurnsActiveAgain) {
  Fixture f;
  auto store = f.Open();
  ASSERT_TRUE(store->Save(Received("a", {}, "RUNNING")));
  ASSERT_TRUE(store->Save(Received("a", {}, "COMPLETED")));
  // A late progress report is accepted without an error, but it must not reopen the record.
  // Reports can arrive out of order, and a record turned active again could no longer be trashed
  // or deleted.
  ASSERT_TRUE(store->Save(Received("a", {}, "RUNNING")));
  ASSERT_TRUE(store->Save(Received("a", {}, "WAITING")));
  EXPECT_EQ(store->Get("a")->State, "COMPLETED");
  // A finished state may still change to another finished state.
  ASSERT_TRUE(store->Save(Received("a", {}, "FAILED")));
  EXPECT_EQ(store->Get("a")->State, "FAILED");
}

TEST(HistorySave, FillsTextNamesTotalsAndTimes) {
  Fixture f;
  auto store = f.Open();
  // The update time is 0 and the total is unset, so Save fills in both: the clock's kStart, and 10
  // + 5 = 15 bytes from the items.
  HistoryRecord r = Received("a", {FileItem("t1", "a.bin", "/r/a.bin", 10)}, "COMPLETED", 0);
  HistoryItem text;
  text.TransferID = "t2";
  text.Kind = "text";
  text.Name = "whatever the writer said";
  text.SizeBytes = 5;
  text.SavedPath = "/should/not/stay";
  r.Items.push_back(text);
  ASSERT_TRUE(store->Save(r));
  auto got = *store->Get("a");
  // The name and path of a text item are replaced whatever the writer passed, since no file
  // belongs to it.
  EXPECT_EQ(got.Items[1].Name, "Shared text");
  EXPECT_EQ(got.Items[1].SavedPath, "");
  EXPECT_EQ(got.TotalBytes, 15);
  EXPECT_EQ(got.UpdatedAtMilli, kStart);
  // Values other than zero are kept as given, even a total that differs from the sum of the items
  // and a time older than the stored one.
  r.TotalBytes = 99;
  r.UpdatedAtMilli = 7;
  ASSERT_TRUE(store->Save(r));
  EXPECT_EQ(store->Get("a")->TotalBytes, 99);
  EXPECT_EQ(store->Get("a")->UpdatedAtMilli, 7);
}

TEST(HistorySave, LateSaveKeepsTheRecordAndItsFilesInTheTrash) {
  Fixture f;
  WriteText(f.recv + "/a.txt", "A");
  WriteText(f.recv + "/b.txt", "B");
  HistoryRecord rec = Received(
      "rec", {FileItem("t1", "a.txt", f.recv + "/a.txt"), FileItem("t2", "b.txt", f.recv + "/b.txt")});
  {
    auto store = f.Open();
    ASSERT_TRUE(store->Save(rec));
    ASSERT_TRUE(*store->DeleteOrTrash("rec"));
    f.clock.Advance(1s);
    // The writer's final update still names the old saved paths and no vault locations.
    HistoryRecord late = rec;
    late.ErrorMessage = "late";
    late.UpdatedAtMilli = 0;
    // Save has to merge here. Taking the late items as they are would erase the vault locations,
    // and the trashed files could no longer be found for a restore.
    ASSERT_TRUE(store->Save(late));
    auto got = *store->Get("rec");
    EXPECT_TRUE(got.InTrash());
    EXPECT_EQ(got.ErrorMessage, "late");
    for (const auto& it : got.Items) {
      EXPECT_FALSE(it.TrashedPath.empty());
      EXPECT_EQ(it.SavedPath, "");
      EXPECT_EQ(it.OriginalDir, f.recv);
    }
    // Items that do not match the stored ones are not taken: the vault locations stay.
    HistoryRecord other = rec;
    other.Items = {FileItem("zz", "z.txt", f.recv + "/z.txt")};
    // The unknown item is dropped, but the save still succeeds, and the two stored items remain.
    ASSERT_TRUE(store->Save(other));
    EXPECT_EQ(store->Get("rec")->Items.size(), 2u);
  }
  // The next start does not take the record for an empty trash entry.
  auto reopened = f.Open();
  auto trashed = reopened->ListTrashed();
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_EQ(ReadText(trashed[0].Items[0].TrashedPath), "A");
  EXPECT_EQ(ReadText(trashed[0].Items[1].TrashedPath), "B");
  ASSERT_TRUE(reopened->Restore("rec"));
  EXPECT_EQ(ReadText(f.recv + "/a.txt"), "A");
  EXPECT_EQ(ReadText(f.recv + "/b.txt"), "B");
}

TEST(HistorySave, ConcurrentWritersLoseNothing) {
  Fixture f;
  auto store = f.Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Each thread uses its own ids, so RUNNING always comes before COMPLETED for a given
        // record. What the threads compete for is the shared list and the file: 4 * 25 = 100
        // records must be in both.
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        (void)store->Save(Received(id, {}, "RUNNING", kStart + i));
        (void)store->Save(Received(id, {}, "COMPLETED", kStart + i + 1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store->List().size(), 100u);
  EXPECT_EQ(f.Open()->List().size(), 100u);
}

TEST(HistorySave, ProgressReachesTheFileAtMostEveryTwoSeconds) {
  Fixture f;
  auto store = f.Open();
  auto at = [&](int64_t confirmed, HistoryState state) {
    HistoryRecord r = Received("r", {}, std::move(state), 0);
    r.ConfirmedBytes = confirmed;
    r.TotalBytes = 100;
    return r;
  };
  // Reads the file and not the store, so the test can see when a save stayed in memory. Index 0 is
  // enough because there is a single record.
  auto inFile = [&] { return f.FileJson()[0]["confirmedBytes"].get<int64_t>(); };
  ASSERT_TRUE(store->Save(at(0, "RUNNING")));  // the creation: written at once
  EXPECT_EQ(inFile(), 0);
  const uint64_t revision = store->Revision();
  // The first step of progress is written; the next ones within the interval stay in memory,
  // where readers see them at once.
  ASSERT_TRUE(store->Save(at(10, "RUNNING")));
  EXPECT_EQ(inFile(), 10);
  f.clock.Advance(kProgressPersistInterval / 2);
  ASSERT_TRUE(store->Save(at(20, "RUNNING")));
  EXPECT_EQ(inFile(), 10);
  EXPECT_EQ(store->Get("r")->ConfirmedBytes, 20);
  // Both saves since the baseline raise the revision, although one of them did not reach the file.
  // Readers that watch the revision therefore see progress that is not yet written.
  EXPECT_EQ(store->Revision(), revision + 2);
  // The two halves add up to exactly one interval since 10 was written, and that is already enough
  // for the next write.
  f.clock.Advance(kProgressPersistInterval / 2);
  ASSERT_TRUE(store->Save(at(30, "RUNNING")));
  EXPECT_EQ(inFile(), 30);
  // The outcome is written at once, whenever it comes.
  ASSERT_TRUE(store->Save(at(40, "RUNNING")));
  // No time has passed since 30 was written, so only the change to a finished state can explain
  // this write.
  ASSERT_TRUE(store->Save(at(100, "COMPLETED")));
  EXPECT_EQ(inFile(), 100);
  EXPECT_EQ(f.FileJson()[0]["state"], "COMPLETED");
}

// ---------------------------------------------------------------------------------------------
// Listing and record helpers

TEST(HistoryList, NewestFirstThenById) {
  Fixture f;
  auto store = f.Open();
  ASSERT_TRUE(store->Save(Received("b", {}, "COMPLETED", 10)));
  ASSERT_TRUE(store->Save(Received("a", {}, "COMPLETED", 10)));
  ASSERT_TRUE(store->Save(Received("c", {}, "COMPLETED", 20)));
  std::vector<std::string> ids;
  for (const auto& r : store->List()) ids.push_back(r.ID);
  // c is newest. a and b share the time 10 and are ordered by id, not by the order of saving,
  // which keeps the list stable between calls.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(store->ListTrashed().empty());
}

// The remaining time is rounded up to whole days and kept between 0 and 30. One millisecond after
// trashing it is still 30, after 29 days and one hour the last 23 hours count as 1, and at exactly
// 30 days it is 0. A trash time of zero or below means the record is not in the trash and gives 0.
TEST(HistoryRecordHelpers, DaysRemainingInTrash) {
  struct Case {
    int64_t trashedAt;
    int64_t now;
    int64_t want;
  } cases[] = {
      {0, kStart, 0},
      {-5, kStart, 0},
      {kStart, kStart, 30},
      {kStart, kStart + 1, 30},
      {kStart, kStart + kDay, 29},
      {kStart, kStart + kDay + 1, 29},
      {kStart, kStart + 29 * kDay + 3600 * 1000, 1},
      {kStart, kStart + 30 * kDay - 1, 1},
      {kStart, kStart + 30 * kDay, 0},
      {kStart, kStart + 40 * kDay, 0},
      {kStart, kStart - kDay, 30},  // a clock that went back never shows more than 30
  };
  for (const auto& c : cases) {
    HistoryRecord r;
    r.TrashedAtMilli = c.trashedAt;
    EXPECT_EQ(r.DaysRemainingInTrash(FromMillis(c.now)), c.want) << c.trashedAt << " " << c.now;
  }
}

TEST(HistoryRecordHelpers, PrimaryNameAndActive) {
  HistoryRecord r;
  r.PeerName = "Laptop";
  EXPECT_EQ(r.PrimaryName(), "Laptop");
  // An item without a name does not hide the peer's name.
  r.Items.push_back(FileItem("t", "", ""));
  EXPECT_EQ(r.PrimaryName(), "Laptop");
  r.Items[0].Name = "photo.jpg";
  EXPECT_EQ(r.PrimaryName(), "photo.jpg");
  EXPECT_TRUE(HistoryState("WAITING").Active());
  EXPECT_TRUE(HistoryState::Running.Active());
  // An unknown or empty state is not active, so a state added elsewhere does not block operations
  // that refuse running transfers.
  for (const char* s : {"COMPLETED", "INTERRUPTED", "FAILED", "REJECTED", "CANCELLED", "SOMETHING_NEW", ""}) {
    EXPECT_FALSE(HistoryState(s).Active()) << s;
  }
}

// ---------------------------------------------------------------------------------------------
// Trash

TEST(HistoryTrash, MovesReceivedFilesIntoTheVault) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/photo.jpg", "jpeg");
  WriteText(f.recv + "/album/one.txt", "1");
  // Three kinds of item in one record: a file, a folder and a file that no longer exists. One item
  // that can be moved is enough to put the whole record into the trash.
  HistoryRecord rec = Received("0b1e-id", {FileItem("t1", "photo.jpg", f.recv + "/photo.jpg"),
                                           FileItem("t2", "album", f.recv + "/album"),
                                           FileItem("t3", "gone.txt", f.recv + "/gone.txt")});
  rec.Items[1].Kind = "folder";
  ASSERT_TRUE(store->Save(rec));
  f.clock.Advance(5s);
  auto moved = store->DeleteOrTrash("0b1e-id");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_TRUE(*moved);
  auto got = *store->Get("0b1e-id");
  EXPECT_EQ(got.TrashedAtMilli, kStart + 5000);
  // The vault path is made of the record id, the item's index and its name. The index keeps two
  // items of the same name apart.
  EXPECT_EQ(got.Items[0].TrashedPath, f.vault() + "/0b1e-id/0/photo.jpg");
  EXPECT_EQ(got.Items[0].OriginalDir, f.recv);
  EXPECT_EQ(got.Items[0].SavedPath, "");
  EXPECT_EQ(got.Items[1].TrashedPath, f.vault() + "/0b1e-id/1/album");
  EXPECT_EQ(got.Items[2].SavedPath, f.recv + "/gone.txt");  // nothing to move, unchanged
  EXPECT_EQ(got.Items[2].TrashedPath, "");
  EXPECT_EQ(ReadText(got.Items[0].TrashedPath), "jpeg");
  EXPECT_EQ(ReadText(got.Items[1].TrashedPath + "/one.txt"), "1");
  EXPECT_FALSE(Exists(f.recv + "/photo.jpg"));
  EXPECT_EQ(ModeOf(f.vault() + "/0b1e-id/0"), 0700u);
  EXPECT_TRUE(store->List().empty());
  ASSERT_EQ(store->ListTrashed().size(), 1u);
  EXPECT_EQ(store->ListTrashed()[0].DaysRemainingInTrash(f.clock.Now()), 30);
  // The file on disk agrees.
  auto j = f.FileJson();
  EXPECT_EQ(j[0]["trashedAtMilli"], kStart + 5000);
  EXPECT_EQ(j[0]["items"][0]["trashedPath"], got.Items[0].TrashedPath);
  // savedPath is left out once the file has moved, so the JSON file never names a place where the
  // item no longer is.
  EXPECT_FALSE(j[0]["items"][0].contains("savedPath"));
  // Trashing again changes nothing.
  auto again = store->DeleteOrTrash("0b1e-id");
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(store->Get("0b1e-id")->TrashedAtMilli, kStart + 5000);
}

// When the history file cannot be written after the files moved, the caller learns both: the
// files are in the trash, and the write failed.
TEST(HistoryTrash, AFailedWriteAfterTheMoveStillReportsTheMove) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/photo.jpg", "jpeg");
  WriteText(f.recv + "/note.txt", "note");
  ASSERT_TRUE(store->Save(Received("first", {FileItem("t1", "photo.jpg", f.recv + "/photo.jpg")})));
  ASSERT_TRUE(store->Save(Received("second", {FileItem("t2", "note.txt", f.recv + "/note.txt")})));
  ASSERT_TRUE(store->Save(Received("gone", {FileItem("t3", "x.txt", f.recv + "/x.txt")})));
  // A folder where the temporary file must go makes every write fail, for root too.
  ASSERT_TRUE(MkdirAll(f.file() + ".tmp", 0700));
  bool moved = false;
  // Two results are needed, as the files have moved although the call failed. In memory the record
  // is already in the trash, so the files can still be found.
  auto st = store->DeleteOrTrash("first", moved);
  EXPECT_FALSE(st.has_value());
  EXPECT_TRUE(moved);
  EXPECT_FALSE(Exists(f.recv + "/photo.jpg"));
  EXPECT_EQ(ReadText(f.vault() + "/first/0/photo.jpg"), "jpeg");
  EXPECT_TRUE(store->Get("first")->InTrash());
  // The single-result form says the same in its error.
  auto r = store->DeleteOrTrash("second");
  // A Result holds either a value or an error, so this form has to mention the move in the error
  // text.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("moved to the trash, but the history could not be saved: "))
      << r.error().Text();
  EXPECT_EQ(ReadText(f.vault() + "/second/0/note.txt"), "note");
  // Forgetting a record whose files are gone is no move, also when the write fails.
  moved = true;
  EXPECT_FALSE(store->DeleteOrTrash("gone", moved).has_value());
  EXPECT_FALSE(moved);
}

TEST(HistoryTrash, DeletesRecordsWithoutFilesToMove) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/source.txt", "mine");
  HistoryRecord sent = Received("sent", {FileItem("t", "source.txt", f.recv + "/source.txt")});
  // An outbound item names the user's own source file. Deleting the record must leave that file
  // where it is.
  sent.Outbound = true;
  ASSERT_TRUE(store->Save(sent));
  ASSERT_TRUE(store->Save(Received("vanished", {FileItem("t", "x.txt", f.recv + "/x.txt")})));
  ASSERT_TRUE(store->Save(Received("running", {}, "RUNNING")));

  auto s = store->DeleteOrTrash("sent");
  ASSERT_TRUE(s);
  EXPECT_FALSE(*s);
  EXPECT_FALSE(store->Get("sent"));
  EXPECT_EQ(ReadText(f.recv + "/source.txt"), "mine");

  auto v = store->DeleteOrTrash("vanished");
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  EXPECT_FALSE(store->Get("vanished"));

  auto r = store->DeleteOrTrash("running");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "cannot move an active transfer record to trash");
  EXPECT_TRUE(store->Get("running"));

  // An unknown id is not an error: the wanted state, no such record, is already reached.
  auto unknown = store->DeleteOrTrash("nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(f.FileJson().size(), 1u);
}

TEST(HistoryTrash, LeavesFilesWhosePathsJsonCannotHold) {
  Fixture f;
  auto store = f.Open();
  // The byte 0xE9 on its own is not valid UTF-8, so the path could not be written to the JSON file
  // and read back. A file moved to the vault under such a name could not be found again, so it
  // stays where it is.
  const std::string odd = f.recv + "/latin1-\xe9t\xe9.txt";
  WriteText(odd, "bytes");
  ASSERT_TRUE(store->Save(Received("r", {FileItem("t", "x", odd)})));
  auto moved = store->DeleteOrTrash("r");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  EXPECT_EQ(ReadText(odd), "bytes");
}

TEST(HistoryTrash, MoveAllFinishedToTrash) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/a.txt", "a");
  ASSERT_TRUE(store->Save(Received("recv", {FileItem("t", "a.txt", f.recv + "/a.txt")})));
  HistoryRecord sent = Received("sent", {});
  sent.Outbound = true;
  ASSERT_TRUE(store->Save(sent));
  ASSERT_TRUE(store->Save(Received("active", {}, "WAITING")));
  // One call treats the three records differently: the received one is trashed with its file, the
  // sent one is forgotten, and the waiting one is left alone.
  ASSERT_TRUE(store->MoveAllFinishedToTrash());
  EXPECT_TRUE(store->Get("recv")->InTrash());
  EXPECT_FALSE(store->Get("sent"));
  EXPECT_EQ(store->Get("active")->State, "WAITING");
}

TEST(HistoryTrash, RestoreFindsFreeNames) {
  Fixture f;
  auto store = f.Open();
  // Each file holds its own name as content, so the checks below can tell which original ended up
  // under which new name.
  for (const char* n : {"photo.jpg", "README", ".profile", "free.txt"}) WriteText(f.recv + "/" + n, n);
  HistoryRecord rec = Received(
      "r",
      {FileItem("t1", "photo.jpg", f.recv + "/photo.jpg"), FileItem("t2", "README", f.recv + "/README"),
       FileItem("t3", ".profile", f.recv + "/.profile"), FileItem("t4", "free.txt", f.recv + "/free.txt")});
  ASSERT_TRUE(store->Save(rec));
  ASSERT_TRUE(*store->DeleteOrTrash("r"));
  // The user made new files of the same names meanwhile (not free.txt).
  for (const char* n : {"photo.jpg", "README", ".profile"}) WriteText(f.recv + "/" + n, "new");
  ASSERT_TRUE(store->Restore("r"));
  auto got = *store->Get("r");
  EXPECT_FALSE(got.InTrash());
  std::vector<std::string> saved;
  for (const auto& it : got.Items) {
    saved.push_back(BaseName(it.SavedPath));
    EXPECT_EQ(it.TrashedPath, "");
    EXPECT_EQ(it.OriginalDir, "");
  }
  // The number goes before the last dot even when that dot comes first, so .profile becomes "
  // (1).profile". KeepBothPath numbers the same name as ".profile (1)", so the two rules must not
  // be mixed up. free.txt met no conflict and keeps its name.
  EXPECT_EQ(saved, (std::vector<std::string>{"photo (1).jpg", "README (1)", " (1).profile", "free.txt"}));
  EXPECT_EQ(ReadText(f.recv + "/photo (1).jpg"), "photo.jpg");
  EXPECT_EQ(ReadText(f.recv + "/photo.jpg"), "new");
  // The record's folder in the vault is removed once its items have left it.
  EXPECT_FALSE(Exists(f.vault() + "/r"));
  EXPECT_EQ(store->List().size(), 1u);
}

TEST(HistoryTrash, RestoreRecreatesTheFolderAndSkipsVanishedItems) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/sub/a.txt", "a");
  WriteText(f.recv + "/sub/b.txt", "b");
  ASSERT_TRUE(store->Save(Received("r", {FileItem("t1", "a.txt", f.recv + "/sub/a.txt"),
                                         FileItem("t2", "b.txt", f.recv + "/sub/b.txt")})));
  ASSERT_TRUE(*store->DeleteOrTrash("r"));
  ASSERT_TRUE(RemoveAll(f.recv + "/sub"));
  // With the vault copy gone there is nothing to move back. Restore still succeeds and clears all
  // three paths of the item, so the record does not point to a file that is not there.
  ASSERT_TRUE(RemoveAll(store->Get("r")->Items[1].TrashedPath));  // vanished from the vault
  ASSERT_TRUE(store->Restore("r"));
  auto got = *store->Get("r");
  EXPECT_FALSE(got.InTrash());
  EXPECT_EQ(got.Items[0].SavedPath, f.recv + "/sub/a.txt");
  EXPECT_EQ(ReadText(f.recv + "/sub/a.txt"), "a");
  EXPECT_EQ(got.Items[1].SavedPath, "");
  EXPECT_EQ(got.Items[1].TrashedPath, "");
  EXPECT_EQ(got.Items[1].OriginalDir, "");
  EXPECT_EQ(ListNames(f.vault()), std::vector<std::string>{});
}

TEST(HistoryTrash, FailedRestoreKeepsTheFileReachableInTheVault) {
  Fixture f;
  WriteText(f.recv + "/box/a.txt", "a");
  WriteText(f.recv + "/b.txt", "b");
  {
    auto store = f.Open();
    ASSERT_TRUE(store->Save(Received(
        "r", {FileItem("t1", "a.txt", f.recv + "/box/a.txt"), FileItem("t2", "b.txt", f.recv + "/b.txt")})));
    ASSERT_TRUE(*store->DeleteOrTrash("r"));
    // The former folder is now a file: the item cannot go back.
    ASSERT_TRUE(RemoveAll(f.recv + "/box"));
    // A file now has the name of the folder that Restore would need, and it must not be replaced
    // to make room.
    WriteText(f.recv + "/box", "in the way");
    // Reported, not passed off as restored; the message names the item that stays behind.
    auto restored = store->Restore("r");
    ASSERT_FALSE(restored);
    EXPECT_THAT(restored.error().Text(),
                ::testing::StartsWith("could not move \"a.txt\" back out of the trash; it stays there: "));
    auto got = *store->Get("r");
    // The first item fails, but the second is still restored. The record stays in the trash as
    // long as an item lies in the vault; leaving it would make the next start treat that file as a
    // stray.
    EXPECT_TRUE(got.InTrash());
    EXPECT_EQ(ReadText(got.Items[0].TrashedPath), "a");
    EXPECT_EQ(got.Items[0].OriginalDir, f.recv + "/box");
    EXPECT_EQ(got.Items[0].SavedPath, "");
    EXPECT_EQ(got.Items[1].SavedPath, f.recv + "/b.txt");  // the other item did come back
    EXPECT_EQ(got.Items[1].TrashedPath, "");
    EXPECT_EQ(ReadText(f.recv + "/b.txt"), "b");
    EXPECT_EQ(ReadText(f.recv + "/box"), "in the way");
  }
  // A restart does not purge it, and once the way is clear it comes back.
  auto store = f.Open();
  auto got = *store->Get("r");
  ASSERT_TRUE(got.InTrash());
  EXPECT_EQ(ReadText(got.Items[0].TrashedPath), "a");
  ASSERT_TRUE(RemoveAll(f.recv + "/box"));
  // Only the item left behind is moved this time. The one restored earlier has no vault path any
  // more and stays as it is.
  ASSERT_TRUE(store->RestoreAll());
  EXPECT_FALSE(store->Get("r")->InTrash());
  EXPECT_EQ(ReadText(f.recv + "/box/a.txt"), "a");
  EXPECT_EQ(ReadText(f.recv + "/b.txt"), "b");
  EXPECT_EQ(ListNames(f.vault()), std::vector<std::string>{});
}

TEST(HistoryTrash, RestoreAllBringsEveryRecordBack) {
  Fixture f;
  auto store = f.Open();
  for (const char* id : {"x", "y"}) {
    WriteText(f.recv + "/" + id + ".txt", id);
    ASSERT_TRUE(
        store->Save(Received(id, {FileItem("t", std::string(id) + ".txt", f.recv + "/" + id + ".txt")})));
    ASSERT_TRUE(*store->DeleteOrTrash(id));
  }
  ASSERT_EQ(store->ListTrashed().size(), 2u);
  ASSERT_TRUE(store->RestoreAll());
  EXPECT_TRUE(store->ListTrashed().empty());
  EXPECT_EQ(ReadText(f.recv + "/x.txt"), "x");
  EXPECT_EQ(ReadText(f.recv + "/y.txt"), "y");
  // Both calls succeed without effect, so a caller need not check first whether the record is in
  // the trash.
  ASSERT_TRUE(store->Restore("x"));  // not in the trash: nothing happens
  ASSERT_TRUE(store->Restore("unknown"));
}

TEST(HistoryTrash, TrashAndRestoreAcrossFileSystems) {
  // These two folders usually lie on different file systems, where a rename fails and the data has
  // to be copied and the source removed. The vault is on one and the received files are on the
  // other, so both directions are covered.
  TempDir disk("/var/tmp");
  TempDir shm("/dev/shm");
  ManualClock clock{FromMillis(kStart)};
  auto store = OpenHistoryStore(shm / "config", HistoryOptions{clock.AsClock()});
  // 2,097,155 bytes: three more than 2 MiB, so a copy in blocks of a usual size ends with a
  // partial block.
  std::string big(2 * 1024 * 1024 + 3, 'q');
  WriteText(disk / "recv/big.bin", big, 0640);
  WriteText(disk / "recv/folder/inner.txt", "inner");
  ASSERT_TRUE(store->Save(Received("r", {FileItem("t1", "big.bin", disk / "recv/big.bin"),
                                         FileItem("t2", "folder", disk / "recv/folder")})));
  auto moved = store->DeleteOrTrash("r");
  ASSERT_TRUE(moved && *moved);
  auto got = *store->Get("r");
  EXPECT_EQ(ReadText(got.Items[0].TrashedPath), big);
  EXPECT_EQ(ReadText(got.Items[1].TrashedPath + "/inner.txt"), "inner");
  EXPECT_FALSE(Exists(disk / "recv/big.bin"));
  EXPECT_FALSE(Exists(disk / "recv/folder"));
  ASSERT_TRUE(store->Restore("r"));
  EXPECT_EQ(ReadText(disk / "recv/big.bin"), big);
  // A copy does not carry the mode over by itself, so 0640 has to be set again on both ways.
  EXPECT_EQ(ModeOf(disk / "recv/big.bin"), 0640u);
  EXPECT_EQ(ReadText(disk / "recv/folder/inner.txt"), "inner");
  EXPECT_EQ(ListNames(shm / "config/trash"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Forgetting and deleting

TEST(HistoryDelete, RecordOnlyOperationsTouchNoFiles) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/a.txt", "a");
  WriteText(f.recv + "/t.txt", "t");
  ASSERT_TRUE(store->Save(Received("done", {FileItem("t", "a.txt", f.recv + "/a.txt")})));
  ASSERT_TRUE(store->Save(Received("done2", {})));
  ASSERT_TRUE(store->Save(Received("active", {}, "RUNNING")));
  ASSERT_TRUE(store->Save(Received("trashed", {FileItem("t", "t.txt", f.recv + "/t.txt")})));
  ASSERT_TRUE(*store->DeleteOrTrash("trashed"));

  // All three calls report success but change nothing. A trashed record must stay, because it is
  // the only link to its files in the vault.
  for (const char* id : {"active", "trashed", "unknown"}) EXPECT_TRUE(store->DeleteRecordOnly(id));
  EXPECT_TRUE(store->Get("active"));
  EXPECT_TRUE(store->Get("trashed"));
  ASSERT_TRUE(store->DeleteRecordOnly("done"));
  EXPECT_FALSE(store->Get("done"));
  EXPECT_EQ(ReadText(f.recv + "/a.txt"), "a");

  ASSERT_TRUE(store->ClearFinishedRecordsOnly());
  EXPECT_FALSE(store->Get("done2"));
  EXPECT_TRUE(store->Get("active"));
  EXPECT_TRUE(store->Get("trashed"));
  // The active and the trashed record remain, in the file as well as in memory.
  EXPECT_EQ(f.FileJson().size(), 2u);
}

TEST(HistoryDelete, DeletePurgesTheVaultButNotSavedFiles) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/kept.txt", "kept");
  WriteText(f.recv + "/trashed.txt", "t");
  ASSERT_TRUE(store->Save(Received("plain", {FileItem("t", "kept.txt", f.recv + "/kept.txt")})));
  ASSERT_TRUE(store->Save(Received("trashed", {FileItem("t", "trashed.txt", f.recv + "/trashed.txt")})));
  ASSERT_TRUE(store->Save(Received("active", {}, "WAITING")));
  ASSERT_TRUE(*store->DeleteOrTrash("trashed"));
  EXPECT_TRUE(Exists(f.vault() + "/trashed"));

  // Here an active record is an error, whereas DeleteRecordOnly quietly keeps it.
  EXPECT_EQ(ErrText(store->Delete("active")), "cannot delete an active transfer record");
  EXPECT_TRUE(store->Delete("unknown"));
  // Deleting a live record forgets it but leaves the saved file. Deleting a trashed one also
  // removes its vault folder for good.
  ASSERT_TRUE(store->Delete("plain"));
  EXPECT_FALSE(store->Get("plain"));
  EXPECT_EQ(ReadText(f.recv + "/kept.txt"), "kept");
  ASSERT_TRUE(store->Delete("trashed"));
  EXPECT_FALSE(store->Get("trashed"));
  EXPECT_FALSE(Exists(f.vault() + "/trashed"));
}

TEST(HistoryDelete, EmptyTrashWipesTheVault) {
  Fixture f;
  auto store = f.Open();
  WriteText(f.recv + "/a.txt", "a");
  ASSERT_TRUE(store->Save(Received("t", {FileItem("t", "a.txt", f.recv + "/a.txt")})));
  ASSERT_TRUE(store->Save(Received("kept", {})));
  ASSERT_TRUE(*store->DeleteOrTrash("t"));
  // No record belongs to this folder. EmptyTrash removes it at once, without the age limit that
  // applies to strays on opening. The vault itself must remain with its mode for later moves.
  ASSERT_TRUE(MkdirAll(f.vault() + "/leftover", 0700));
  ASSERT_TRUE(store->EmptyTrash());
  EXPECT_FALSE(store->Get("t"));
  EXPECT_TRUE(store->Get("kept"));
  EXPECT_EQ(ListNames(f.vault()), std::vector<std::string>{});
  EXPECT_EQ(ModeOf(f.vault()), 0700u);
  EXPECT_EQ(f.FileJson().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Open: recovery and purge

TEST(HistoryOpen, ActiveRecordsBecomeInterrupted) {
  Fixture f;
  // Written directly to the file, as if the application had ended in the middle of two transfers.
  WriteText(f.file(),
            EncodeHistoryRecords({Received("run", {}, "RUNNING", 5), Received("wait", {}, "WAITING", 6),
                                  Received("done", {}, "COMPLETED", 7)}));
  f.clock.Advance(1h);
  auto store = f.Open();
  for (const char* id : {"run", "wait"}) {
    auto r = *store->Get(id);
    EXPECT_EQ(r.State, "INTERRUPTED") << id;
    EXPECT_EQ(r.ErrorMessage, "App closed before transfer finished. Send again with a new approval.");
    // The time is that of the opening, an hour after kStart, and not the old 5 or 6. The
    // interrupted records therefore sort before "done", which keeps its 7.
    EXPECT_EQ(r.UpdatedAtMilli, kStart + 3600 * 1000);
  }
  EXPECT_EQ(store->Get("done")->UpdatedAtMilli, 7);
  auto j = f.FileJson();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["state"], "INTERRUPTED");
  EXPECT_EQ(j[2]["state"], "COMPLETED");
}

TEST(HistoryOpen, PurgesExpiredEmptyAndStrayTrash) {
  Fixture f;
  for (const char* n : {"old.txt", "young.txt", "empty.txt"}) WriteText(f.recv + "/" + n, n);
  {
    auto store = f.Open();
    ASSERT_TRUE(store->Save(Received("old", {FileItem("t", "old.txt", f.recv + "/old.txt")})));
    ASSERT_TRUE(*store->DeleteOrTrash("old"));
    // "old" is trashed on day 0, "young" and "empty" on day 1. At the opening on day 30 the first
    // has used up its 30 days, while the others have one day left, so "empty" can go only because
    // it has no vault file.
    f.clock.Advance(std::chrono::milliseconds(kDay));
    ASSERT_TRUE(store->Save(Received("young", {FileItem("t", "young.txt", f.recv + "/young.txt")})));
    ASSERT_TRUE(*store->DeleteOrTrash("young"));
    ASSERT_TRUE(store->Save(Received("empty", {FileItem("t", "empty.txt", f.recv + "/empty.txt")})));
    ASSERT_TRUE(*store->DeleteOrTrash("empty"));
  }
  // The empty record lost its only file; a stray folder appeared in the vault.
  {
    auto j = ParseJson(ReadText(f.file()));
    ASSERT_TRUE(j);
    Json arr = *j;
    for (auto& r : arr) {
      // Without this member the record no longer refers to any vault file. Both the record and its
      // vault folder must then disappear.
      if (r["id"] == "empty") r["items"][0].erase("trashedPath");
    }
    WriteText(f.file(), DumpJson(arr, 2));
  }
  ASSERT_TRUE(MkdirAll(f.vault() + "/stray/0", 0700));
  ASSERT_TRUE(MkdirAll(f.vault() + "/recent-stray/0", 0700));
  // A stray folder goes once it is as old as the trash limit; a recent one may belong to a record
  // lost with a damaged history and stays.
  const std::string stray = f.vault() + "/stray";
  // utimes takes seconds, hence the division by 1000. The folder is dated one day before kStart,
  // which makes it 31 days old at the opening, while the recent one is one day old. The times are
  // set after the subfolders were made, because creating an entry changes the folder's own time.
  struct timeval old[2] = {{(kStart - kDay) / 1000, 0}, {(kStart - kDay) / 1000, 0}};
  ASSERT_EQ(::utimes(stray.c_str(), old), 0);
  const std::string recent = f.vault() + "/recent-stray";
  struct timeval fresh[2] = {{(kStart + 29 * kDay) / 1000, 0}, {(kStart + 29 * kDay) / 1000, 0}};
  ASSERT_EQ(::utimes(recent.c_str(), fresh), 0);
  f.clock.Set(FromMillis(kStart + 30 * kDay));  // "old" is exactly 30 days in the trash
  auto store = f.Open();
  EXPECT_FALSE(store->Get("old"));
  EXPECT_FALSE(store->Get("empty"));
  ASSERT_TRUE(store->Get("young"));
  EXPECT_EQ(store->Get("young")->DaysRemainingInTrash(f.clock.Now()), 1);
  EXPECT_EQ(ListNames(f.vault()), (std::vector<std::string>{"recent-stray", "young"}));
  EXPECT_EQ(f.FileJson().size(), 1u);
}

TEST(HistoryOpen, PurgeNeverDeletesOutsideTheVault) {
  Fixture f;
  WriteText(f.recv + "/precious.txt", "mine");
  HistoryRecord r = Received("x", {});
  HistoryItem it = FileItem("t", "precious.txt", "");
  // A history file may name any path. The expired record is dropped, but only what lies in the
  // vault may be deleted with it.
  it.TrashedPath = f.recv + "/precious.txt";
  r.Items.push_back(it);
  r.TrashedAtMilli = 1;  // long expired
  WriteText(f.file(), EncodeHistoryRecords({r}));
  auto store = f.Open();
  EXPECT_FALSE(store->Get("x"));
  EXPECT_EQ(ReadText(f.recv + "/precious.txt"), "mine");
}

TEST(HistoryOpen, MissingFileAndMemoryOnlyStore) {
  Fixture f;
  auto store = f.Open();
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(Exists(f.file()));

  // An empty folder path gives a store without a file and without a vault.
  auto mem = OpenHistoryStore("");
  WriteText(f.recv + "/a.txt", "a");
  ASSERT_TRUE(mem->Save(Received("m", {FileItem("t", "a.txt", f.recv + "/a.txt")})));
  EXPECT_EQ(mem->List().size(), 1u);
  auto moved = mem->DeleteOrTrash("m");  // no vault: the record is forgotten, the file stays
  ASSERT_TRUE(moved);
  EXPECT_FALSE(*moved);
  EXPECT_EQ(ReadText(f.recv + "/a.txt"), "a");
  EXPECT_TRUE(mem->Path().empty());
}

// Damaged history files open, keep every readable record and leave the vault alone.
TEST(HistoryOpen, BadFilesOpenWithoutTouchingTheVault) {
  struct Case {
    const char* name;
    std::string content;  // "@GOOD@" stands for a valid trashed record with a vault file
    bool keepsGood;       // the valid record is readable
    bool damaged;
    // Rows with four values take copy from damaged. The row with the empty file sets it to false:
    // the file counts as damaged but has no content worth keeping.
    bool copy = damaged;  // a copy of the damaged file is kept
  } cases[] = {
      {"empty", "", false, true, false},
      {"truncated", "[\n  @GOOD@,\n  {\"id\": \"b\", \"sta", false, true},
      {"not json", "this is not json", false, true},
      {"object", "{\"id\": \"x\"}", false, true},
      {"binary", std::string("\x00\xff\xfe[", 4), false, true},
      {"wrong types",
       "[@GOOD@, {\"id\": \"w\", \"outbound\": \"yes\"}, {\"id\": 5}, 7, "
       "{\"id\": \"i\", \"items\": [{\"sizeBytes\": \"big\"}]}, {\"id\": \"f\", \"totalBytes\": 1.5}]",
       true, true},
      {"duplicate ids",
       "[@GOOD@, {\"id\": \"dup\", \"state\": \"FAILED\"}, {\"id\": \"dup\", \"state\": \"COMPLETED\"}]",
       true, true},
      {"unknown members",
       "[{\"future\": {\"x\": [1,2]}, \"zz\": null, \"id\": \"u\", \"state\": \"COMPLETED\"}, @GOOD@]", true,
       false},
      {"nulls", "[{\"id\": \"n\", \"items\": null, \"peerName\": null}, @GOOD@]", true, false},
  };
  // A text that cannot be parsed as a whole loses all its records, even the good one before the
  // cut in "truncated". If just single entries are wrong, the rest is kept. Duplicate ids count as
  // damage, but unknown members and nulls do not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteText(f.recv + "/keep.txt", "keep");
    std::string good;
    {
      auto store = f.Open();
      ASSERT_TRUE(store->Save(Received("good", {FileItem("t", "keep.txt", f.recv + "/keep.txt")})));
      ASSERT_TRUE(*store->DeleteOrTrash("good"));
      auto j = f.FileJson();
      // The good record is taken from a real store, because its vault path contains the temporary
      // folder and cannot be written into the table.
      good = DumpJson(j[0]);
    }
    const std::string vaultFile = f.vault() + "/good/0/keep.txt";
    ASSERT_EQ(ReadText(vaultFile), "keep");
    ASSERT_TRUE(MkdirAll(f.vault() + "/other-record/0", 0700));
    // Old enough to be swept as a stray when the file is sound.
    struct timeval longAgo[2] = {{(kStart - 31 * kDay) / 1000, 0}, {(kStart - 31 * kDay) / 1000, 0}};
    ASSERT_EQ(::utimes((f.vault() + "/other-record").c_str(), longAgo), 0);
    std::string content = c.content;
    // The 6 is the length of the marker, which appears at most once in a row.
    if (size_t p = content.find("@GOOD@"); p != std::string::npos) content.replace(p, 6, good);
    WriteText(f.file(), content);

    auto store = f.Open();
    EXPECT_EQ(ReadText(vaultFile), "keep");
    auto g = store->Get("good");
    EXPECT_EQ(g.has_value(), c.keepsGood);
    if (c.keepsGood) {
      ASSERT_TRUE(g->InTrash());
      // A restore proves more than reading the record: its vault path must still lead to the file.
      ASSERT_TRUE(store->Restore("good"));
      EXPECT_EQ(ReadText(f.recv + "/keep.txt"), "keep");
    }
    // A damaged file keeps a copy for the user and spares vault folders it may have described.
    EXPECT_EQ(Exists(f.file() + ".damaged"), c.copy);
    if (c.copy) {
      EXPECT_EQ(ReadText(f.file() + ".damaged"), content);
    }
    if (c.damaged) {
      // The folder is 31 days old in every row, so only the damage explains why it stays. A record
      // that could not be read may have pointed to it, and removing it would lose the user's
      // files.
      EXPECT_TRUE(Exists(f.vault() + "/other-record/0"));
    } else {
      EXPECT_FALSE(Exists(f.vault() + "/other-record"));
    }
    // The store keeps working and its next write is a valid file.
    ASSERT_TRUE(store->Save(Received("after", {})));
    auto j = ParseJson(ReadText(f.file()));
    ASSERT_TRUE(j);
    EXPECT_TRUE(j->is_array());
  }
}

TEST(HistoryOpen, DuplicateIdsKeepTheLaterRecord) {
  Fixture f;
  WriteText(f.file(),
            "[{\"id\": \"d\", \"state\": \"FAILED\", \"peerName\": \"first\"},"
            " {\"id\": \"d\", \"state\": \"COMPLETED\", \"peerName\": \"second\"}]");
  auto store = f.Open();
  ASSERT_EQ(store->List().size(), 1u);
  // The position in the file decides, as neither record has an update time.
  EXPECT_EQ(store->Get("d")->PeerName, "second");
}

}  // namespace
}  // namespace quornale::storage
