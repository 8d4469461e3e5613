// The identity and the settings survive a power cut once written: each is renamed into place and
// then its folder is flushed, so that the rename itself reaches the disk. A lost identity would
// cost the device every peer's trust. This binary watches every fsync of the process.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/settings.hpp"
#include "engine/temp_dir.hpp"
#include "identity/tls.hpp"

namespace {

// One flush of a folder: the folder and the names it held at that moment.
struct FolderFlush {
  std::string dir;
  std::set<std::string> names;
};

std::mutex flushMu;
std::vector<FolderFlush> flushes;

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) out.insert(e->d_name);
    ::closedir(d);
  }
  return out;
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat sb {};
  if (::fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0) {
      const std::string dir(buf, static_cast<size_t>(n));
      std::lock_guard lock(flushMu);
      flushes.push_back({dir, namesIn(dir)});
    }
  }
  return real(fd);
}

namespace quornale::engine {
namespace {

// True when the folder was flushed while it held every one of the names.
bool FlushedWith(const std::string& dir, const std::set<std::string>& want) {
  const std::string real = std::filesystem::canonical(dir).string();
  std::lock_guard lock(flushMu);
  for (const auto& f : flushes) {
    if (f.dir != real) continue;
    bool all = true;
    for (const auto& n : want) all = all && f.names.contains(n);
    if (all) return true;
  }
  return false;
}

TEST(Durability, NewIdentityIsFlushedWithItsFolder) {
  testing::TempDir dir;
  const std::string config = dir.join("config");
  auto id = identity::LoadOrCreateTLSIdentity(config);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_TRUE(FlushedWith(config, {"didizevuvavez-cert.pem", "didizevuvavez-key.pem"}));
  // What was flushed is what the next start loads.
  auto again = identity::LoadOrCreateTLSIdentity(config);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->CertSHA256Hex, id->CertSHA256Hex);
}

TEST(Durability, SettingsWriteIsFlushedWithItsFolder) {
  testing::TempDir dir;
  const std::string path = dir.join(kSettingsFileName);
  Settings s;
  s.DeviceName = "Flushed";
  ASSERT_TRUE(saveSettingsFile(path, s).has_value());
  EXPECT_TRUE(FlushedWith(dir.path(), {kSettingsFileName}));
  EXPECT_EQ(testing::ReadFile(path), encodeSettings(s));
}

}  // namespace
}  // namespace quornale::engine
