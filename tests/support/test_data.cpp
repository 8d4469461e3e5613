/*
 * Builds manifests whose size and sha256 are computed from content the test supplies, with a new
 * transfer id per call, and reads folder trees back from disk for comparison. Folder and batch
 * manifests describe one joined byte stream, so the order of the entries affects the digest. The
 * disk readers walk with error codes, so a folder that cannot be opened gives an empty result.
 */
#include "test_data.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "common/random.hpp"
#include "common/sha256.hpp"
#include "files.hpp"

namespace quornale::testing {

namespace fs = std::filesystem;

protocol::Manifest FileManifest(const std::string& name, std::string_view content) {
  protocol::Manifest m;
  m.transferId = NewUUIDv4();
  m.itemId = "i" + RandomHex(4);
  m.kind = protocol::kKindFile;
  m.name = name;
  m.sizeBytes = static_cast<int64_t>(content.size());
  m.sha256 = Sha256Hex(content);
  return m;
}

protocol::Manifest TextManifest(std::string_view content) {
  auto m = FileManifest("note", content);
  m.kind = protocol::kKindText;
  return m;
}

protocol::Manifest FolderManifest(const std::string& name, const std::vector<FolderFile>& files,
                                  std::string* stream) {
  protocol::Manifest m;
  m.transferId = NewUUIDv4();
  m.itemId = "f" + RandomHex(4);
  m.kind = protocol::kKindFolder;
  m.name = name;
  std::string all;
  // The list is made present even for a folder without files, which then has size 0 and the digest
  // of no bytes.
  m.folderEntries.emplace();
  for (const auto& f : files) {
    m.folderEntries->push_back({f.path, f.directory, static_cast<int64_t>(f.content.size())});
    all += f.content;
  }
  m.sizeBytes = static_cast<int64_t>(all.size());
  m.sha256 = Sha256Hex(all);
  if (stream) *stream = all;
  return m;
}

protocol::Manifest BatchManifest(std::vector<protocol::Manifest> items, std::string_view stream) {
  protocol::Manifest m;
  m.transferId = NewUUIDv4();
  m.itemId = "batch";
  m.kind = protocol::kKindBatch;
  m.name = "Batch";
  // The sizes are summed before items is moved away below. Items of 3 and 5 bytes give 8, which
  // stream has to match, as nothing here compares them.
  for (const auto& i : items) m.sizeBytes += i.sizeBytes;
  m.sha256 = Sha256Hex(stream);
  m.items = std::move(items);
  return m;
}

std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = fs::relative(it->path(), dir).string();
    struct stat sb {};
    if (::lstat(it->path().c_str(), &sb) != 0) continue;
    if (S_ISLNK(sb.st_mode)) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(sb.st_mode)) {
      // to_string prints the mode bits in decimal: a folder with 0755 is recorded as d493, and a
      // file with 0644 starts with 420.
      out[rel] = "d" + std::to_string(sb.st_mode & 07777);
    } else {
      out[rel] = std::to_string(sb.st_mode & 07777) + ":" + Sha256Hex(ReadFile(it->path()));
    }
  }
  return out;
}

std::vector<std::string> StagingLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    // rfind limited to position 0 can match only at the start of the name, so this is a prefix
    // test.
    if (name.rfind(".quornale-staging-", 0) == 0) out.push_back(name);
  }
  return out;
}

}  // namespace quornale::testing
