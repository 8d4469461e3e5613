/*
 * Checks how configuration, receive and home folders are derived from environment variables and
 * user-dirs.dirs, and with which permission bits they are created. An Env isolates the lookups
 * first; further ScopedEnv objects then override single variables, so the value set last is the
 * one a call sees. Expected paths are built from env.home, because the temporary folder is known
 * only at run time.
 */
#include <gtest/gtest.h>

#include "storage/fsatomic.hpp"
#include "storage_test_util.hpp"

namespace quornale::storage {
namespace {

using testing::ModeOf;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

// Every test points HOME and the XDG variables into its own temporary folder.
struct Env {
  // Members are initialised in declaration order, so home must stay above h, which reads its path.
  TempDir home;
  ScopedEnv h{"HOME", home.path().c_str()};
  ScopedEnv c{"XDG_CONFIG_HOME", nullptr};
  ScopedEnv d{"XDG_DOWNLOAD_DIR", nullptr};
};

TEST(AppConfigDir, DefaultsToDotConfigWithPrivateMode) {
  Env env;
  auto dir = AppConfigDir("Quornale");
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(*dir, env.home / ".config/Quornale");
  EXPECT_EQ(ModeOf(*dir), 0700u);
  // A second call finds the existing folder.
  auto again = AppConfigDir("Quornale");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
}

TEST(AppConfigDir, FollowsAnAbsoluteXdgConfigHome) {
  Env env;
  std::string cfg = env.home / "cfg/nested";
  ScopedEnv x("XDG_CONFIG_HOME", cfg.c_str());
  auto dir = AppConfigDir("Quornale");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, cfg + "/Quornale");
  EXPECT_EQ(ModeOf(*dir), 0700u);
  // A relative value is not valid XDG and is ignored.
  ScopedEnv rel("XDG_CONFIG_HOME", "relative/cfg");
  auto d2 = AppConfigDir("Quornale");
  ASSERT_TRUE(d2);
  EXPECT_EQ(*d2, env.home / ".config/Quornale");
}

TEST(AppConfigDir, CreationErrorIsReturned) {
  Env env;
  WriteText(env.home / "blocker", "file");
  // The value names a regular file, so creating a folder below it fails with ENOTDIR, and that
  // errno must survive inside the returned error.
  std::string cfg = env.home / "blocker";
  ScopedEnv x("XDG_CONFIG_HOME", cfg.c_str());
  auto dir = AppConfigDir("Quornale");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().FindOsError(), ENOTDIR);
}

TEST(DefaultReceiveDir, ResolvesTheXdgDownloadFolder) {
  // The rows fix the precedence: the variable wins over user-dirs.dirs, which wins over Downloads.
  // In the $HOME row the file holds T\"el, which unescapes to T"el. Relative and tilde values are
  // passed over.
  struct Case {
    const char* name;
    std::string envValue;  // XDG_DOWNLOAD_DIR, empty for unset
    std::string userDirs;  // content of user-dirs.dirs, empty for none
    std::string wantRel;   // expected folder relative to HOME
  } cases[] = {
      {"default", "", "", "Downloads/Quornale"},
      {"user-dirs $HOME", "",
       "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\\\"el\"\n",
       "T\"el/Quornale"},
      {"user-dirs absolute", "", "XDG_DOWNLOAD_DIR=\"@ABS@/dl\"\n", "abs/dl/Quornale"},
      {"user-dirs unusable", "", "XDG_DOWNLOAD_DIR=relative/dl\nXDG_DOWNLOAD_DIR=\"~/x\"\n",
       "Downloads/Quornale"},
      {"env first", "@ABS@/env", "XDG_DOWNLOAD_DIR=\"$HOME/T\"\n", "abs/env/Quornale"},
  };
  for (const auto& c : cases) {
    Env env;
    auto fill = [&](std::string s) {
      // Absolute paths can be filled in only after Env exists. The 5 is the length of the marker.
      for (size_t p; (p = s.find("@ABS@")) != std::string::npos;) s.replace(p, 5, env.home / "abs");
      return s;
    };
    std::string envValue = fill(c.envValue);
    ScopedEnv d("XDG_DOWNLOAD_DIR", envValue.empty() ? nullptr : envValue.c_str());
    if (!c.userDirs.empty()) WriteText(env.home / ".config/user-dirs.dirs", fill(c.userDirs));
    auto dir = DefaultReceiveDir("Quornale");
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().Text();
    EXPECT_EQ(*dir, env.home / c.wantRel) << c.name;
    // Unlike the 0700 configuration folder, the receive folder is open to other users for reading.
    EXPECT_EQ(ModeOf(*dir), 0755u) << c.name;
  }
}

TEST(DefaultReceiveDir, ReadsUserDirsFromXdgConfigHome) {
  Env env;
  std::string cfg = env.home / "cfg";
  ScopedEnv x("XDG_CONFIG_HOME", cfg.c_str());
  WriteText(cfg + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Hentet\"\n");
  auto dir = DefaultReceiveDir("Quornale");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, env.home / "Hentet/Quornale");
}

TEST(HomeDir, PrefersHomeVariable) {
  Env env;
  auto h = HomeDir();
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, env.home.path());
  // An empty HOME counts as unset. The answer then depends on the account running the test, so it
  // is checked only for not being empty.
  ScopedEnv empty("HOME", "");
  auto fromDb = HomeDir();
  ASSERT_TRUE(fromDb);  // the password database answers
  EXPECT_FALSE(fromDb->empty());
}

}  // namespace
}  // namespace quornale::storage
