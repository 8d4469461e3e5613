// Damaged configuration files: the history and the settings file cut short at every byte offset
// still open, and a damaged history never costs the trash vault a file.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "engine/settings.hpp"
#include "fixture.hpp"
#include "storage/history.hpp"

namespace quornale::reliability {
namespace {

storage::HistoryRecord Record(const std::string& id, const char* state) {
  storage::HistoryRecord r;
  r.ID = id;
  r.State = state;
  return r;
}

// A received record with one file item saved at path.
storage::HistoryRecord Received(const std::string& id, const fs::path& path) {
  auto r = Record(id, "COMPLETED");
  r.PeerName = "Mac";
  r.SessionID = "s-" + id;
  storage::HistoryItem item;
  item.TransferID = "t-" + id;
  item.Kind = "file";
  item.Name = path.filename().string();
  item.SizeBytes = static_cast<int64_t>(fs::file_size(path));
  item.SavedPath = path.string();
  r.Items.push_back(item);
  r.TotalBytes = item.SizeBytes;
  return r;
}

// Sets a vault folder's last change `age` into the past. A vault folder without a record is
// swept once it is older than the trash limit, so only a folder older than that shows whether a
// start spares it for another reason.
void Backdate(const fs::path& dir, std::chrono::hours age) {
  const auto t = fs::file_time_type::clock::now() - age;
  fs::last_write_time(dir, t);
}

constexpr std::chrono::hours kPastTrashLimit{31 * 24};
constexpr std::chrono::hours kWithinTrashLimit{29 * 24};

class DamagedFiles : public ::testing::Test {
 protected:
  TempDir tmp{"files"};
};

// A history file cut short at any byte opens (without the records it lost, none left active) and
// never costs the trash vault a file.
TEST_F(DamagedFiles, HistoryTruncatedAtEveryOffsetOpensAndKeepsTheVault) {
  const fs::path config = tmp / "history-config";
  const fs::path inbox = tmp / "history-inbox";
  WriteFile(inbox / "kept.txt", "in the vault");
  std::string full;
  {
    auto store = storage::OpenHistoryStore(config.string());
    const auto trashed = Received("trashed-1", inbox / "kept.txt");
    ASSERT_TRUE(store->Save(trashed));
    ASSERT_TRUE(*store->DeleteOrTrash("trashed-1"));
    storage::HistoryRecord running = trashed;
    running.ID = "running-2";
    running.Items[0].SavedPath.clear();
    running.State = "RUNNING";
    ASSERT_TRUE(store->Save(running));
    storage::HistoryRecord sent = running;
    sent.ID = "sent-3";
    sent.Outbound = true;
    sent.State = "FAILED";
    sent.ErrorMessage = "Transfer failed before completion.";
    ASSERT_TRUE(store->Save(sent));
    full = ReadFile(config / storage::kHistoryFileName);
  }
  std::vector<fs::path> vaultFiles;
  for (const auto& e : fs::recursive_directory_iterator(config / storage::kTrashDirName)) {
    if (e.is_regular_file()) vaultFiles.push_back(e.path());
  }
  ASSERT_EQ(vaultFiles.size(), 1u);
  // Older than the trash limit: whenever the damaged file loses the trashed record, only the rule
  // that a damaged history sweeps no strays keeps this folder.
  Backdate(config / storage::kTrashDirName / "trashed-1", kPastTrashLimit);
  const auto file = config / storage::kHistoryFileName;
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile(file, std::string_view(full).substr(0, cut));
    auto store = storage::OpenHistoryStore(config.string());
    const auto list = store->List();
    const auto trash = store->ListTrashed();
    for (const auto& r : list) {
      EXPECT_FALSE(r.State.Active());
      EXPECT_TRUE(r.ID == "running-2" || r.ID == "sent-3") << r.ID;
    }
    if (cut == full.size()) {
      ASSERT_EQ(list.size() + trash.size(), 3u);
      EXPECT_EQ(store->Get("running-2")->State, "INTERRUPTED");
      EXPECT_EQ(store->Get("running-2")->ErrorMessage, storage::kInterruptedAtOpenMessage);
    }
    for (const auto& v : vaultFiles) ASSERT_EQ(ReadFile(v), "in the vault");
    if (cut % 128 == 0 || cut == full.size()) {
      ASSERT_TRUE(store->Save(Record("probe", "FAILED")));  // and it keeps working
    }
  }
}

// After a start with a damaged history, later starts must not take the damaged file's place as
// the truth about the vault: the trashed files stay until the user deletes them.
// The first start spares the vault, and its next write replaces the damaged file with a valid one
// that lacks the trashed records; the vault folders they left must still outlive later starts,
// for the trash limit counted from the folder's last change. The damaged start itself sweeps
// nothing, however old the folder.
TEST_F(DamagedFiles, VaultSurvivesTheStartAfterADamagedHistory) {
  struct Row {
    const char* name;
    std::chrono::hours age;  // of the vault folder when the damaged start happens
    bool keptByLaterStart;   // by the first start after the history is sound again
  };
  const Row rows[] = {
      {"recent", std::chrono::hours(0), true},
      {"within the limit", kWithinTrashLimit, true},
      {"past the limit", kPastTrashLimit, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path config = tmp / (std::string("history-config-") + std::to_string(row.age.count()));
    const fs::path inbox = tmp / (std::string("history-inbox-") + std::to_string(row.age.count()));
    WriteFile(inbox / "kept.txt", "in the vault");
    std::string full;
    {
      auto store = storage::OpenHistoryStore(config.string());
      ASSERT_TRUE(store->Save(Received("trashed-1", inbox / "kept.txt")));
      ASSERT_TRUE(*store->DeleteOrTrash("trashed-1"));
      full = ReadFile(config / storage::kHistoryFileName);
    }
    const auto vaultDir = config / storage::kTrashDirName / "trashed-1";
    const auto vaultFile = vaultDir / "0" / "kept.txt";
    ASSERT_EQ(ReadFile(vaultFile), "in the vault");
    if (row.age.count() > 0) Backdate(vaultDir, row.age);
    WriteFile(config / storage::kHistoryFileName, full.substr(0, full.size() / 2));
    {
      auto store = storage::OpenHistoryStore(config.string());  // damaged: opens empty
      EXPECT_EQ(ReadFile(vaultFile), "in the vault");
      ASSERT_TRUE(store->Save(Record("next-transfer", "COMPLETED")));
    }
    auto store = storage::OpenHistoryStore(config.string());
    EXPECT_EQ(fs::exists(vaultFile), row.keptByLaterStart);
    if (row.keptByLaterStart) EXPECT_EQ(ReadFile(vaultFile), "in the vault");
  }
}

TEST_F(DamagedFiles, SettingsTruncatedAtEveryOffsetLoadAndRepair) {
  engine::SettingsEnvironment env;
  env.hostName = [] { return std::string("lab-host"); };
  env.osName = [] { return std::string("linux"); };
  env.protectedID = [](const std::string&) -> Result<std::string> { return Fail("none"); };
  env.defaultReceiveDir = [&] { return Result<std::string>((tmp / "default-inbox").string()); };
  const auto path = (tmp / "settings" / engine::kSettingsFileName).string();
  fs::create_directories(tmp / "settings");
  engine::Settings original{.DeviceID = "3f1c2a9e-4b7d-4e21-9a3f-0c5d8e7b1a24",
                            .DeviceName = "Lab Mac",
                            .ReceiveDir = (tmp / "settings-inbox").string(),
                            .TrustedAutoSave = false,
                            .TrustedPeers = {{std::string(64, 'a'), "Peer A", "linux", 1700000000000}},
                            .CloseToTray = false,
                            .ThemeMode = "dark"};
  const auto full = engine::encodeSettings(original);
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteFile(path, std::string_view(full).substr(0, cut));
    const auto s = engine::loadOrInitSettings(path, false, env);
    EXPECT_FALSE(s.DeviceName.empty());
    EXPECT_FALSE(s.ReceiveDir.empty());
    EXPECT_FALSE(s.DeviceID.empty());
    EXPECT_TRUE(engine::isValidThemeMode(s.ThemeMode));
    for (const auto& p : s.TrustedPeers) EXPECT_TRUE(engine::normalizeFingerprint(p.CertSHA256).has_value());
    // What was written back is a good file that reads the same.
    EXPECT_EQ(engine::loadOrInitSettings(path, false, env), s);
    if (cut == full.size()) {
      EXPECT_EQ(s, original);
    }
  }
}

}  // namespace
}  // namespace quornale::reliability
