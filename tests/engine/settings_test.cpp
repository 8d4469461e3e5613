/*
 * Checks how desktop settings are created, repaired and saved, how the trusted peers inside them
 * are changed, and which values the setters accept. The loading tests pass loadOrInitSettings a
 * path in a fresh TempDir and an environment from fixedEnv, so host name, machine id and default
 * folder do not depend on the computer. Loading also writes, so the file left on disk is compared
 * with the settings returned. The trust functions get a Settings in memory and no path, while the
 * setter functions return the value to store or an error. Folder and mode checks go to the real
 * file system.
 */
#include "engine/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "engine/temp_dir.hpp"

namespace quornale::engine {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Both are valid fingerprints of 64 hex digits. The first eight of kFpB, 01234567, are easy to
// recognise where they stand in for a blank name.
const std::string kFpA = std::string(64, 'a');
const std::string kFpB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Builds an environment of fixed answers, which a test may override field by field afterwards. An
// empty machineID makes protectedID fail instead of returning an empty id, which is how the
// fallback to the stored id is reached.
SettingsEnvironment fixedEnv(std::string host = "studio.local", std::string machineID = "") {
  SettingsEnvironment env;
  // The lambdas outlive this function's parameters, so they capture host and machineID by value.
  env.hostName = [host] { return host; };
  env.osName = [] { return std::string("darwin"); };
  env.protectedID = [machineID](const std::string&) -> Result<std::string> {
    if (machineID.empty()) return Fail("no machine id");
    return machineID;
  };
  env.defaultReceiveDir = [] { return Result<std::string>("/home/u/Downloads/Quornale"); };
  return env;
}

// No file exists yet, so the values come from the environment: "studio.local" without its ".local"
// becomes the device name, and the receive folder is the one fixedEnv supplies.
TEST(Settings, FirstStartWritesEveryKeyButTrustedPeers) {
  TempDir dir;
  const std::string path = dir.join(kSettingsFileName);
  Settings s = loadOrInitSettings(path, false, fixedEnv());

  EXPECT_EQ(s.DeviceName, "studio");
  EXPECT_EQ(s.ReceiveDir, "/home/u/Downloads/Quornale");
  EXPECT_TRUE(s.TrustedAutoSave);
  EXPECT_TRUE(s.CloseToTray);
  EXPECT_EQ(s.ThemeMode, "system");
  EXPECT_TRUE(s.TrustedPeers.empty());
  // The id is generated, so only its length can be checked: a UUID in text form has 32 hex digits
  // and 4 hyphens.
  EXPECT_EQ(s.DeviceID.size(), 36u);

  const std::string raw = ReadFile(path);
  // The comparison is byte for byte, with the generated id spliced in. It fixes the key order, the
  // indent of two spaces and the absence of a newline at the end.
  const std::string expected = "{\n  \"deviceId\": \"" + s.DeviceID +
                               "\",\n  \"deviceName\": \"studio\",\n"
                               "  \"receiveDir\": \"/home/u/Downloads/Quornale\",\n"
                               "  \"trustedAutoSave\": true,\n  \"closeToTray\": true,\n"
                               "  \"themeMode\": \"system\"\n}";
  EXPECT_EQ(raw, expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// Alice has no platform and Bob has one, which shows that an empty platform leaves its key out,
// while switches that are false are still written.
TEST(Settings, EncodingKeepsDeclaredOrderWithTrustedPeers) {
  Settings s;
  s.DeviceID = "id";
  s.DeviceName = "n";
  s.ReceiveDir = "/r";
  s.TrustedAutoSave = false;
  s.TrustedPeers = {{kFpA, "Alice", "", 5}, {kFpB, "Bob", "macOS", 6}};
  s.CloseToTray = false;
  s.ThemeMode = "dark";
  const std::string expected =
      "{\n  \"deviceId\": \"id\",\n  \"deviceName\": \"n\",\n  \"receiveDir\": \"/r\",\n"
      "  \"trustedAutoSave\": false,\n  \"trustedPeers\": [\n    {\n      \"certSha256\": \"" +
      kFpA +
      "\",\n      \"name\": \"Alice\",\n      \"addedAtMilli\": 5\n    },\n    {\n"
      "      \"certSha256\": \"" +
      kFpB +
      "\",\n      \"name\": \"Bob\",\n      \"platform\": \"macOS\",\n      \"addedAtMilli\": 6\n"
      "    }\n  ],\n  \"closeToTray\": false,\n  \"themeMode\": \"dark\"\n}";
  EXPECT_EQ(encodeSettings(s), expected);
}

// One stored file and what loading it must give. A case states the expected defaults too, even for
// keys its file does not mention. The device id is left out because it is generated when the file
// has none.
struct LoadCase {
  const char* name;
  std::string file;
  bool autoSave;
  bool closeToTray;
  std::string theme;
  std::string deviceName;
  std::string receiveDir;
  std::vector<TrustedPeer> peers;
};

// Damage is repaired at different scopes. An unknown theme or a blank name is replaced alone, and
// a bad peer just drops out of the list, but a key of the wrong JSON type discards the whole file:
// "trustedAutoSave":"no" also costs the valid name "Other" and the theme "dark" beside it.
TEST(Settings, LoadRepairsAndKeepsValuesTable) {
  // Holds the lower-case form, which is what loading has to store. The upper-case spelling that
  // goes into the file is upperFp.
  const std::string upper = AsciiLower(kFpB);
  std::string upperFp = kFpB;
  // std::toupper is only defined for values of unsigned char and EOF, hence the inner cast.
  for (auto& c : upperFp) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The largest time kept is 9223372036854775807, the top of the signed 64-bit range. The case
  // with 18446744073709551615 is beyond it and counts as a wrong type, so the name "Desk" in the
  // same file is lost as well.
  const std::vector<LoadCase> cases = {
      {"missing keys mean true",
       R"({"deviceName":"Desk"})",
       true,
       true,
       "system",
       "Desk",
       "/home/u/Downloads/Quornale",
       {}},
      {"explicit false stays false",
       R"({"trustedAutoSave":false,"closeToTray":false})",
       false,
       false,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"theme with another case is repaired",
       R"({"themeMode":"Dark"})",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"valid theme kept",
       R"({"themeMode":"light"})",
       true,
       true,
       "light",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"not JSON keeps defaults", "{nope", true, true, "system", "studio", "/home/u/Downloads/Quornale", {}},
      {"wrong type keeps defaults entirely",
       R"({"deviceName":"Other","trustedAutoSave":"no","themeMode":"dark"})",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"blank name and folder keep defaults",
       R"({"deviceName":"   ","receiveDir":"  "})",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"stored name is cleaned",
       R"({"deviceName":" My.Mac\\ ","receiveDir":"/data/in "})",
       true,
       true,
       "system",
       "MyMac",
       "/data/in ",
       {}},
      {"name cleaning to nothing takes the default name",
       R"({"deviceName":"..."})",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"unknown keys ignored",
       R"({"future":[1,2],"closeToTray":false})",
       true,
       false,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"trusted peers normalised, bad ones dropped",
       R"({"trustedPeers":[{"certSha256":" )" + upperFp +
           R"( ","name":"  ","platform":" macOS ","addedAtMilli":42},)"
           R"({"certSha256":")" +
           std::string(63, 'a') + R"(","name":"short"},{"certSha256":")" + kFpA +
           R"(","name":"A","addedAtMilli":7},{"certSha256":")" + kFpA +
           R"(","name":"A again","addedAtMilli":8}]})",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {{upper, upper.substr(0, 8), "macOS", 42}, {kFpA, "A", "", 7}, {kFpA, "A again", "", 8}}},
      {"a time beyond the signed range is a wrong type",
       R"({"deviceName":"Desk","trustedPeers":[{"certSha256":")" + kFpA +
           R"(","name":"A","addedAtMilli":18446744073709551615}]})",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {}},
      {"the largest signed time is kept",
       R"({"trustedPeers":[{"certSha256":")" + kFpA + R"(","name":"A","addedAtMilli":9223372036854775807}]})",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {{kFpA, "A", "", INT64_MAX}}},
      {"Unicode white space is trimmed from names and blank values",
       "{\"deviceName\":\"\u3000\",\"receiveDir\":\"\u00a0\",\"trustedPeers\":[{\"certSha256\":\"\u3000" +
           kFpA + "\",\"name\":\"\u3000A\u00a0\",\"platform\":\"\u2002iOS\"}]}",
       true,
       true,
       "system",
       "studio",
       "/home/u/Downloads/Quornale",
       {{kFpA, "A", "iOS", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join(kSettingsFileName);
    WriteFile(path, c.file);
    Settings s = loadOrInitSettings(path, false, fixedEnv());
    EXPECT_EQ(s.TrustedAutoSave, c.autoSave);
    EXPECT_EQ(s.CloseToTray, c.closeToTray);
    EXPECT_EQ(s.ThemeMode, c.theme);
    EXPECT_EQ(s.DeviceName, c.deviceName);
    // A blank folder gives way to the default, but any other is kept as written: "/data/in " keeps
    // its trailing space, unlike a device name.
    EXPECT_EQ(s.ReceiveDir, c.receiveDir);
    // In the mixed list the upper-case kFpB is stored in lower case and its blank name becomes
    // "01234567", while the entry with 63 digits is dropped. Both entries for kFpA stay in file
    // order, so loading does not merge duplicates.
    EXPECT_EQ(s.TrustedPeers, c.peers);
    // The repaired settings are what the file holds now.
    EXPECT_EQ(ReadFile(path), encodeSettings(s));
  }
}

// The id comes from the machine if that is asked for and works, then from the file, and is made up
// only when both give nothing.
TEST(Settings, DeviceIdentifierSources) {
  const std::string machine = "0a1b2c3d-0000-1111-2222-333344445555";
  struct Case {
    const char* name;
    std::string file;
    bool useMachine;
    std::string machineID;
    std::string want;  // empty: a fresh UUID
  } cases[] = {
      {"machine value wins over the file", R"({"deviceId":"from-file"})", true, machine, machine},
      {"file value without machine id", R"({"deviceId":"from-file"})", false, machine, "from-file"},
      {"machine id failure falls back to the file", R"({"deviceId":"from-file"})", true, "", "from-file"},
      {"nothing stored gives a fresh UUID", "{}", false, machine, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.join(kSettingsFileName);
    WriteFile(path, c.file);
    bool asked = false;
    auto env = fixedEnv("h", c.machineID);
    // The original function is copied out before the field is replaced. A wrapper that called
    // env.protectedID would call itself.
    auto inner = env.protectedID;
    env.protectedID = [&](const std::string& app) {
      asked = true;
      return inner(app);
    };
    Settings s = loadOrInitSettings(path, c.useMachine, env);
    // With the switch off the machine id must not even be requested, and with it on it is
    // requested although the file already holds an id.
    EXPECT_EQ(asked, c.useMachine);
    if (c.want.empty()) {
      EXPECT_EQ(s.DeviceID.size(), 36u);
      // A machine id was available in this case but not allowed, so the fresh id must not be that
      // value.
      EXPECT_NE(s.DeviceID, machine);
    } else {
      EXPECT_EQ(s.DeviceID, c.want);
    }
  }
}

// When the default folder cannot be found, TMPDIR is used, and an empty TMPDIR counts as unset and
// gives "/tmp". The two loads use different files because the first one saves "/var/tmp/x", which
// the second would otherwise read back.
TEST(Settings, ReceiveDirFallsBackToTmpdir) {
  TempDir dir;
  auto env = fixedEnv();
  env.defaultReceiveDir = [] { return Result<std::string>(Fail("no home")); };
  const char* old = std::getenv("TMPDIR");
  // setenv may invalidate the pointer from getenv, so the text is copied first. Afterwards `old`
  // only tells whether the variable was set at all.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(loadOrInitSettings(dir.join("a.json"), false, env).ReceiveDir, "/var/tmp/x");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(loadOrInitSettings(dir.join("b.json"), false, env).ReceiveDir, "/tmp");
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// Only a lower-case ".local" ending is removed as a whole; "studio.LOCAL" just loses its dot. If
// nothing is left, as with ".local" alone, the name is built from the system's name, and a long
// one is cut at 63 bytes.
TEST(Settings, DefaultDeviceNameTable) {
  struct Case {
    std::string host, os, want;
  } cases[] = {
      {"studio.local", "darwin", "studio"},
      {"   ", "darwin", "Quornale Darwin"},
      {"", "linux", "Quornale Linux"},
      {".local", "darwin", "Quornale Darwin"},
      {"studio.LOCAL", "darwin", "studioLOCAL"},
      {"box.lan", "linux", "boxlan"},
      {std::string(70, 'x'), "linux", std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(defaultDeviceName(c.host, c.os), c.want);
  }
}

// Saving does not create a missing parent folder. It fails, and the system's error number can
// still be found in the error.
TEST(Settings, SaveReportsTheSystemError) {
  Settings s;
  auto st = saveSettingsFile("/nonexistent-dir-qeng/desktop-settings.json", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().FindOsError(), ENOENT);
}

// The mode passed when opening a file applies only if the file is created, so a leftover temporary
// file with mode 0644 could pass that mode on to the settings.
TEST(Settings, SaveKeepsModeStrictOverAStaleTemporaryFile) {
  TempDir dir;
  const std::string path = dir.join(kSettingsFileName);
  WriteFile(path + ".tmp", "old");
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_TRUE(saveSettingsFile(path, Settings{}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One Settings runs through all the steps, so their order matters: later checks rely on kFpB being
// at index 0 and kFpA at index 1.
TEST(TrustList, TrustRulesTable) {
  Settings s;
  // Invalid fingerprints change nothing.
  for (std::string bad : {std::string(), std::string(63, 'a'), std::string(64, 'g'), std::string(65, 'a')}) {
    auto st = trustPeerIn(s, bad, "x", "", 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "invalid peer certificate SHA-256");
  }
  EXPECT_TRUE(s.TrustedPeers.empty());

  ASSERT_TRUE(trustPeerIn(s, "  " + kFpB + "\n", "  ", " iOS ", 100));
  ASSERT_EQ(s.TrustedPeers.size(), 1u);
  // The fingerprint and platform are trimmed before they are stored, and the blank name is
  // replaced by the first eight digits.
  EXPECT_EQ(s.TrustedPeers[0], (TrustedPeer{kFpB, "01234567", "iOS", 100}));

  // Trusting again renames, keeps the platform when none is given, keeps the time.
  std::string upperB = kFpB;
  for (auto& c : upperB) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(trustPeerIn(s, upperB, "Phone", "", 999));
  // The upper-case spelling has to find the stored lower-case entry. Otherwise a second entry
  // would appear and this one would still be called "01234567".
  EXPECT_EQ(s.TrustedPeers[0], (TrustedPeer{kFpB, "Phone", "iOS", 100}));
  ASSERT_TRUE(trustPeerIn(s, kFpB, "Phone", "iPadOS", 999));
  EXPECT_EQ(s.TrustedPeers[0].Platform, "iPadOS");

  ASSERT_TRUE(trustPeerIn(s, kFpA, "A", "", 200));
  ASSERT_EQ(s.TrustedPeers.size(), 2u);
  // A name of ideographic spaces is blank: the fingerprint's first digits stand in for it.
  ASSERT_TRUE(trustPeerIn(s, kFpA, "\u3000\u3000", "\u00a0", 300));
  // A platform of one no-break space counts as none given, and the time stays 200 although 300 was
  // passed.
  EXPECT_EQ(s.TrustedPeers[1], (TrustedPeer{kFpA, "aaaaaaaa", "", 200}));
  ASSERT_TRUE(trustPeerIn(s, kFpA, "A", "", 200));

  // Lookups ignore case and surrounding white space but need the whole fingerprint: kFpA without
  // its first digit does not match.
  struct Check {
    std::string fp;
    bool trusted;
  } checks[] = {{kFpB, true},
                {upperB, true},
                {" " + kFpA + "\t", true},
                {"", false},
                {std::string(64, 'c'), false},
                {kFpA.substr(1), false}};
  for (const auto& c : checks) {
    SCOPED_TRACE(c.fp);
    EXPECT_EQ(isTrustedIn(s, c.fp), c.trusted);
  }

  // Untrust removes every entry with the fingerprint and keeps the others in order.
  s.TrustedPeers.push_back({kFpB, "dup", "", 300});
  // The duplicate was pushed in directly because trustPeerIn would have updated the existing entry
  // instead of adding one.
  untrustPeerIn(s, " " + upperB + " ");
  ASSERT_EQ(s.TrustedPeers.size(), 1u);
  EXPECT_EQ(s.TrustedPeers[0].CertSHA256, kFpA);
  // Text that is no fingerprint is not an error here; the list just stays as it is.
  untrustPeerIn(s, "not-there");
  EXPECT_EQ(s.TrustedPeers.size(), 1u);
}

TEST(TrustList, DeviceNameForSetterTable) {
  struct Case {
    std::string in;
    std::string want;  // empty: fails
  } cases[] = {
      {"My.Mac\\", "MyMac"},
      {"  Desk  ", "Desk"},
      {"   ", ""},
      {"...", ""},
      {" . \\ ", ""},
      {"Quornale", "Quornale"},
      {"Tab\there", "Tabhere"},
      {std::string(62, 'x') + "é", std::string(62, 'x')},
      {"\u3000", ""},
      {"\u3000\u00a0.\u2009", ""},
      {"\u3000Desk\u00a0", "Desk"},
      {"\u3000My.\u3000Mac\u202f", "My\u3000Mac"},
      {std::string(60, 'x') + " \u3000", std::string(60, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = deviceNameForSetter(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "device name cannot be empty");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
      // The stored name is what the advertisement announces, never its fallback.
      EXPECT_EQ(sanitizeInstanceName(c.in, "Fallback"), c.want);
    }
  }
}

// The setter does more than check the text: it creates missing folders and tries whether a file
// can be made there. An accepted path therefore has to exist afterwards and be empty.
TEST(Settings, ReceiveDirForSetterNeedsAFolderThatTakesFiles) {
  TempDir dir;
  testing::WriteFile(dir.join("file"), "x");
  struct Case {
    std::string path;
    std::string want;  // the stored path; empty: refused
  } cases[] = {
      {dir.join("new/in/here"), dir.join("new/in/here")},
      {dir.join("a/./b/../c/"), dir.join("a/c")},
      {dir.join("file") + "/sub", ""},  // a file where a folder should be
      {"/proc/1", ""},                  // exists, but no file can be made there, not even by root
      {"/proc/self/new", ""},
      {"  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = receiveDirForSetter(c.path);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // The stored path is the normalised one: "a/./b/../c/" is kept as "a/c", without the trailing
    // slash.
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(std::filesystem::is_directory(*r));
    EXPECT_TRUE(std::filesystem::is_empty(*r)) << "the probe file stays behind";
  }
  auto proc = receiveDirForSetter("/proc/1");
  ASSERT_FALSE(proc.has_value());
  EXPECT_TRUE(proc.error().Text().starts_with("receive folder /proc/1 is not writable: "))
      << proc.error().Text();
  // The working directory belongs to the whole process. It is put back before the assertions,
  // because a failing ASSERT leaves the test at once and later tests would then start in a folder
  // that TempDir cleans up.
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  auto rel = receiveDirForSetter("relative/in");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  // A relative path is stored as an absolute one, resolved when it is set, so a later change of
  // working directory does not move the receive folder.
  EXPECT_EQ(*rel, dir.join("relative/in"));
}

}  // namespace
}  // namespace quornale::engine

#include "engine/platform.hpp"

namespace quornale::engine {
namespace {

TEST(Settings, PrivateDirsAreMadeOnlyWhereMissing) {
  testing::TempDir dir;
  const std::string existing = dir.join("shared");
  // The umask takes part in the mode of a new directory, so the chmod that follows sets 0755
  // explicitly for the comparison below.
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(makePrivateDirs(existing + "/a/b"));
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // left as its owner set it
  ASSERT_EQ(::stat((existing + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(makePrivateDirs(existing + "/a/b"));  // again: nothing to do
  testing::WriteFile(dir.join("file"), "x");
  auto bad = makePrivateDirs(dir.join("file") + "/sub");
  ASSERT_FALSE(bad);
  // A regular file stands where a folder is needed, so the system reports ENOTDIR, and that number
  // has to stay readable in the error.
  EXPECT_EQ(bad.error().FindOsError(), ENOTDIR);
}

}  // namespace
}  // namespace quornale::engine
