// The history file as found on disk (damaged, truncated or edited by hand). The store opens
// from a private temporary folder; the trash age is set far out so that opening never purges
// vault files, whatever paths a damaged record names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "fuzz_check.hpp"
#include "storage/history.hpp"

using namespace quornale;
using namespace quornale::storage;

namespace {

// A private folder for this process, removed at exit. Kept in a plain array so that it is still
// readable when the exit handler runs.
char gDir[64];

std::string Dir() {
  if (gDir[0] == 0) {
    // tmpfs when there is one: the store flushes every write.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::snprintf(gDir, sizeof gDir, "%s/quornale-fuzz-history-XXXXXX", base);
    if (::mkdtemp(gDir) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(gDir, ec);
    });
  }
  return gDir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Dir() + "/" + kHistoryFileName;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  HistoryOptions opts;
  opts.clock = [] { return FromMillis(1'700'000'000'000); };
  opts.trashMaxAge = std::chrono::hours(24 * 365 * 1000);
  auto store = OpenHistoryStore(Dir(), opts);
  FUZZ_CHECK(store != nullptr);
  auto list = store->List();
  auto trashed = store->ListTrashed();
  FUZZ_CHECK(list.size() + trashed.size() <= kMaxHistoryRecords);
  for (const auto& r : list) (void)r.PrimaryName();
  return 0;
}
