// The settings file as found on disk. Loading never fails and repairs what it reads; loading the
// repaired file again gives the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "engine/settings.hpp"
#include "fuzz_check.hpp"

using namespace quornale;
using namespace quornale::engine;

namespace {

// A private folder for this process, removed at exit. Kept in a plain array so that it is still
// readable when the exit handler runs.
char gDir[64];

std::string Dir() {
  if (gDir[0] == 0) {
    // tmpfs when there is one: the store flushes every write.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(gDir, sizeof gDir, "%s/quornale-fuzz-settings-XXXXXX", base);
    if (::mkdtemp(gDir) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(gDir, ec);
    });
  }
  return gDir;
}

SettingsEnvironment Env() {
  SettingsEnvironment env;
  env.hostName = [] { return std::string("fuzz-host.local"); };
  env.osName = [] { return std::string("linux"); };
  env.protectedID = [](const std::string&) -> Result<std::string> { return std::string("machine-id"); };
  env.defaultReceiveDir = [] { return Result<std::string>(Dir() + "/Downloads/Quornale"); };
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Dir() + "/settings.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Settings first = loadOrInitSettings(path, false, Env());
  (void)encodeSettings(first);
  Settings second = loadOrInitSettings(path, false, Env());
  FUZZ_CHECK(first == second);
  return 0;
}
