// `quornale-cli history …` and `settings …`, the real program on a configuration folder of its
// own. With no program owning the folder these commands run an offline engine (no receiver, no
// discovery), so they need neither a network nor root.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/history.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace quornale::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CliRun {
  int code = -1;
  std::string out, err;
  // The --json lines of stdout.
  std::vector<OrderedJson> Events() const {
    std::vector<OrderedJson> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (auto j = ParseOrderedJson(line)) v.push_back(*j);
    }
    return v;
  }
  // The first event of that name, or null.
  OrderedJson Event(const std::string& name) const {
    for (const auto& e : Events()) {
      if (e.contains("event") && e["event"] == name) return e;
    }
    return nullptr;
  }
};

using quornale::testing::ReadFile;

class CliAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    config_ = root_ / "config";
    inbox_ = root_ / "inbox";
    fs::create_directories(inbox_);
  }

  // Runs the program with --config and --json (unless plain) and the given arguments; bounded.
  CliRun Cli(std::vector<std::string> args, bool json = true) {
    std::vector<std::string> argv = {QUORNALE_CLI_PATH, "--config", config_.string()};
    if (json) argv.push_back("--json");
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // A home of its own, so that nothing of the user's is read or written.
    std::vector<std::string> envs = {"HOME=" + (root_ / "home").string(), "LANG=C", "PATH=/usr/bin:/bin",
                                     "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    ::chmod((root_ / "run").c_str(), 0700);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    int outPipe[2], errPipe[2];
    CliRun r;
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      ADD_FAILURE() << "cannot start " << cargv[0];
      return r;
    }
    // Read both streams until they end; a program that hangs is killed at the bound.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        ADD_FAILURE() << "quornale-cli did not finish within the bound";
        break;
      }
      if (::poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // A completed receive with one file saved in the inbox.
  storage::HistoryRecord Received(const std::string& id, const std::string& name,
                                  const std::string& content) {
    const fs::path file = inbox_ / name;
    std::ofstream(file, std::ios::binary) << content;
    storage::HistoryRecord r;
    r.ID = id;
    r.State = "COMPLETED";
    r.PeerName = "Studio Mac";
    r.SessionID = "s-" + id;
    r.UpdatedAtMilli = 1'750'000'000'000;
    storage::HistoryItem item;
    item.TransferID = "t-" + id;
    item.Kind = "file";
    item.Name = name;
    item.SizeBytes = static_cast<int64_t>(content.size());
    item.SavedPath = file.string();
    r.Items.push_back(item);
    r.TotalBytes = r.ConfirmedBytes = item.SizeBytes;
    return r;
  }

  void Seed(const std::vector<storage::HistoryRecord>& records) {
    auto store = storage::OpenHistoryStore(config_.string());
    for (const auto& r : records) ASSERT_TRUE(store->Save(r));
  }

  quornale::testing::TempDir tmp_{"cli-admin"};
  fs::path root_, config_, inbox_;
};

const std::string kFpA = std::string(64, 'a');

// Deleting a received transfer by a short id moves its file into the trash; restore brings it back
// to where it was; delete and empty-trash remove it for good.
TEST_F(CliAdmin, HistoryTrashRestoreAndEmptyByShortId) {
  Seed({Received("c0ffee00-1111-4111-8111-000000000001", "report.pdf", "the report")});
  const fs::path saved = inbox_ / "report.pdf";

  auto del = Cli({"history", "delete", "c0ff"});
  ASSERT_EQ(del.code, 0) << del.out << del.err;
  EXPECT_EQ(del.Event("trashed")["id"], "c0ffee00-1111-4111-8111-000000000001") << del.out;
  EXPECT_FALSE(fs::exists(saved));

  auto trash = Cli({"history", "trash"});
  ASSERT_EQ(trash.code, 0) << trash.err;
  auto rec = trash.Event("record");
  ASSERT_FALSE(rec.is_null()) << trash.out;
  ASSERT_TRUE(rec.contains("trashedAtMilli")) << trash.out;
  const std::string trashedPath = rec["items"][0]["trashedPath"].get<std::string>();
  EXPECT_EQ(ReadFile(trashedPath), "the report");
  EXPECT_TRUE(Cli({"history", "list"}).Event("record").is_null());

  auto restore = Cli({"history", "restore", "c0ffee"});
  ASSERT_EQ(restore.code, 0) << restore.out << restore.err;
  EXPECT_EQ(restore.Event("restored")["id"], "c0ffee00-1111-4111-8111-000000000001");
  EXPECT_EQ(ReadFile(saved), "the report");
  EXPECT_FALSE(Cli({"history", "list"}).Event("record").is_null());
  EXPECT_TRUE(Cli({"history", "trash"}).Event("record").is_null());

  ASSERT_EQ(Cli({"history", "delete", "c0ff"}).code, 0);
  auto empty = Cli({"history", "empty-trash"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_FALSE(empty.Event("trash-emptied").is_null());
  EXPECT_FALSE(fs::exists(trashedPath));
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(Cli({"history", "trash"}).Event("record").is_null());

  // Without --json the same commands speak plainly.
  auto plain = Cli({"history", "trash"}, false);
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, "The trash is empty.\n");
}

// A short id must name one record: at least four characters, and only one match.
TEST_F(CliAdmin, ShortIdsMustBeUnambiguous) {
  Seed({Received("abcd1111-0000-4000-8000-000000000001", "one.txt", "1"),
        Received("abcd2222-0000-4000-8000-000000000002", "two.txt", "2")});
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"history", "delete", "abc"}, "no history record \"abc\""},  // too short to be a prefix
      {{"history", "delete", "ffff"}, "no history record \"ffff\""},
      {{"history", "restore", "abcd1"}, "no history record \"abcd1\""},  // not in the trash
      {{"history", "delete", "abcd"}, "several history records start with \"abcd\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.back());
    auto r = Cli(row.args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.Event("error")["message"], row.message) << r.out;
  }
  // Nothing was touched; one more character picks one record.
  EXPECT_TRUE(fs::exists(inbox_ / "one.txt"));
  EXPECT_TRUE(fs::exists(inbox_ / "two.txt"));
  ASSERT_EQ(Cli({"history", "delete", "abcd2"}).code, 0);
  EXPECT_TRUE(fs::exists(inbox_ / "one.txt"));
  EXPECT_FALSE(fs::exists(inbox_ / "two.txt"));
  ASSERT_EQ(Cli({"history", "delete", "abcd1"}).code, 0);
  // With both in the trash, the shared prefix names neither.
  auto r = Cli({"history", "restore", "abcd"});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.Event("error")["message"], "several history records start with \"abcd\"") << r.out;
  EXPECT_FALSE(fs::exists(inbox_ / "one.txt"));
  EXPECT_FALSE(fs::exists(inbox_ / "two.txt"));
}

// Usage errors exit with 2 and say what was expected, before anything is changed.
TEST_F(CliAdmin, UsageErrorsExitWithTwo) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Row> rows = {
      {{"history", "restore"}, "usage: quornale-cli history restore ID"},
      {{"history", "delete", "a", "b"}, "usage: quornale-cli history delete ID"},
      {{"history", "list", "extra"}, "usage: quornale-cli history list"},
      {{"history", "empty-trash", "now"}, "usage: quornale-cli history empty-trash"},
      {{"history", "shred"},
       "unknown history command \"shred\" (list, trash, restore ID, delete ID, empty-trash)"},
      {{"settings", "autosave", "maybe"}, "usage: quornale-cli settings autosave on|off"},
      {{"settings", "trust"}, "usage: quornale-cli settings trust FINGERPRINT [NAME]"},
      {{"settings", "untrust"}, "usage: quornale-cli settings untrust FINGERPRINT"},
      {{"settings", "name"}, "usage: quornale-cli settings name NAME"},
      {{"settings", "colour", "blue"},
       "unknown settings command \"colour\" (show, name NAME, dir PATH, autosave on|off, trust FP [NAME], "
       "untrust FP)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    auto r = Cli(row.args);
    EXPECT_EQ(r.code, 2) << r.out << r.err;
    EXPECT_EQ(r.Event("error")["message"], row.message) << r.out;
  }
}

// settings: each change is saved and shown, and the next run sees it.
TEST_F(CliAdmin, SettingsChangesPersist) {
  auto shown = Cli({"settings"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  auto s = shown.Event("settings");
  ASSERT_FALSE(s.is_null()) << shown.out;
  EXPECT_EQ(s["configDir"], config_.string());
  EXPECT_EQ(s["trustedAutoSave"], true);
  EXPECT_EQ(s["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_TRUE(s["trustedPeers"].empty());

  auto off = Cli({"settings", "autosave", "off"});
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.Event("settings")["trustedAutoSave"], false);

  auto trust = Cli({"settings", "trust", kFpA, "Studio Mac"});
  ASSERT_EQ(trust.code, 0) << trust.out << trust.err;
  auto peers = trust.Event("settings")["trustedPeers"];
  ASSERT_EQ(peers.size(), 1u) << trust.out;
  EXPECT_EQ(peers[0]["certSha256"], kFpA);
  EXPECT_EQ(peers[0]["name"], "Studio Mac");

  const fs::path dir = root_ / "elsewhere" / "incoming";
  auto moved = Cli({"settings", "dir", dir.string()});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_TRUE(fs::is_directory(dir));
  auto name = Cli({"settings", "name", "Kitchen PC"});
  ASSERT_EQ(name.code, 0) << name.err;

  // A later run reads all of it back.
  auto again = Cli({"settings", "show"}).Event("settings");
  EXPECT_EQ(again["trustedAutoSave"], false);
  EXPECT_EQ(again["receiveDir"], dir.string());
  EXPECT_EQ(again["deviceName"], "Kitchen PC");
  ASSERT_EQ(again["trustedPeers"].size(), 1u);
  EXPECT_EQ(again["fingerprint"], s["fingerprint"]);  // the identity is kept too

  auto untrust = Cli({"settings", "untrust", kFpA});
  ASSERT_EQ(untrust.code, 0) << untrust.err;
  EXPECT_TRUE(untrust.Event("settings")["trustedPeers"].empty());
  ASSERT_EQ(Cli({"settings", "autosave", "on"}).code, 0);
  EXPECT_EQ(Cli({"settings"}).Event("settings")["trustedAutoSave"], true);
}

// Values the engine refuses fail with 1 and the engine's reason; nothing is saved.
TEST_F(CliAdmin, RefusedSettingsExitWithOne) {
  auto bad = Cli({"settings", "trust", "not-a-fingerprint"});
  EXPECT_EQ(bad.code, 1) << bad.out << bad.err;
  auto err = bad.Event("error");
  ASSERT_FALSE(err.is_null()) << bad.out;
  EXPECT_EQ(err["message"], "invalid peer certificate SHA-256");
  EXPECT_TRUE(Cli({"settings"}).Event("settings")["trustedPeers"].empty());
}

}  // namespace
}  // namespace quornale::cli
