// Folder listing rules on raw paths (arbitrary bytes, so Unicode normalisation and case folding
// see invalid and unusual text). Input: one entry per line, first byte of a line "d" for a
// directory; the expected total is the sum of the file line lengths.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "protocol/manifest.hpp"

using namespace quornale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<FolderEntry> entries;
  int64_t total = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    bool dir = !line.empty() && line[0] == 'd';
    if (!line.empty()) line.remove_prefix(1);
    int64_t sz = dir ? 0 : static_cast<int64_t>(line.size());
    entries.push_back({std::string(line), dir, sz});
    total += sz;
  }
  auto ok = ValidateFolderEntries(entries, total);
  for (const FolderEntry& e : entries) {
    (void)FolderPathKey(e.path);
    (void)validateFolderSegment(e.path);
    (void)validateManifestItemName(e.path);
  }
  if (ok) {
    // A valid listing is a valid folder manifest.
    Manifest m{"00000000-0000-4000-8000-000000000000",
               "item",
               "folder",
               "F",
               total,
               std::string(64, '0'),
               {},
               entries};
    FUZZ_CHECK(m.Digest().has_value());
  }
  return 0;
}
