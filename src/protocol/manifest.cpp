/*
 * Validates transfer manifests, computes their digest and converts them to and from JSON. DigestOf
 * checks and hashes in one pass; for a batch it calls itself on the children and hashes their
 * digests into the parent's. Folder listings go through ValidateFolderEntries, which depends on
 * the order of the entries. Reading JSON checks the types of members but not the manifest's own
 * rules, so a parsed manifest still has to pass Digest before its values are relied on.
 */
#include "protocol/manifest.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/encoding.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "protocol/text.hpp"

namespace quornale::protocol {
namespace {

bool IsIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Characters refused in names and segments: C0 controls, DEL and the C1 range.
bool IsControl(int32_t cp) {
  return cp < 32 || (cp >= 127 && cp <= 159);
}

// Canonical digest input: a header, then each field as a 4-byte little-endian length and its bytes.
class DigestWriter {
 public:
  // The header goes in without a length prefix. Batches use a different one, so their digest input
  // differs from the first bytes on.
  explicit DigestWriter(std::string_view header) { hash_.Update(header); }
  // The length prefix keeps field boundaries in the hash: "ab", "c" and "a", "bc" join to the same
  // text but give different input.
  void Field(std::string_view f) {
    auto n = static_cast<uint32_t>(f.size());
    std::array<uint8_t, 4> len{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
    hash_.Update(std::span<const uint8_t>(len));
    hash_.Update(f);
  }
  // Numbers are hashed as decimal text, so 1024 becomes length 4 followed by the digits "1024".
  void Field(int64_t n) { Field(std::to_string(n)); }
  void Field(size_t n) { Field(std::to_string(n)); }
  std::string Finish() { return hash_.FinishHex(); }

 private:
  Sha256 hash_;
};

// The order of the Field calls is part of the digest format: moving, adding or dropping one
// changes the result, and peers would no longer agree on it. A failed check returns at once and
// the partly filled hash is discarded.
Result<std::string> DigestOf(const Manifest& m) {
  if (!IsItemIdentifier(m.transferId) || !IsItemIdentifier(m.itemId))
    return Fail("invalid transfer identity");
  const bool isBatch = m.kind == kKindBatch;
  const bool isFolder = m.kind == kKindFolder;
  const bool isText = m.kind == kKindText;
  if (!isBatch && !isFolder && !isText && m.kind != kKindFile) {
    return Fail("unsupported transfer kind " + Quote(m.kind));
  }
  if (auto s = validateManifestItemName(m.name); !s) return Fail(s.error());
  // Texts have a tighter limit than other kinds: 65537 bytes is refused for a text but allowed for
  // a file.
  if (m.sizeBytes < 0 || m.sizeBytes > kMaxSizeBytes || (isText && m.sizeBytes > kMaxTextBytes)) {
    return Fail("invalid item size");
  }
  if (!IsContentDigest(m.sha256)) return Fail("invalid content sha256");

  DigestWriter w(isBatch ? kBatchManifestHeader : kManifestHeader);
  w.Field(m.transferId);
  w.Field(m.itemId);
  w.Field(m.kind);
  w.Field(m.name);
  w.Field(m.sizeBytes);
  w.Field(m.sha256);

  if (isBatch) {
    if (m.itemId != kBatchItemId || m.items.empty() || m.items.size() > kMaxBatchItems) {
      return Fail("invalid batch header or item count");
    }
    if (!IsCanonicalUUID(m.transferId)) return Fail("batch transferId must be canonical UUID");
    w.Field(m.items.size());
    // Both sets hold views into m's strings, which stay unchanged for the whole call.
    std::unordered_set<std::string_view> transferIds;
    std::unordered_set<std::string_view> itemIds;
    transferIds.reserve(m.items.size() + 1);
    itemIds.reserve(m.items.size());
    // The batch's own id goes in first, so a child that reuses it is reported as a duplicate.
    transferIds.insert(m.transferId);
    int64_t sum = 0;
    int64_t texts = 0;
    int64_t textBytes = 0;
    for (const Manifest& child : m.items) {
      // Refusing nested batches before the recursive call keeps the recursion one level deep.
      if (child.kind == kKindBatch) return Fail("nested batches are not permitted");
      if (!IsCanonicalUUID(child.transferId)) return Fail("batch child transferId must be canonical UUID");
      if (!transferIds.insert(child.transferId).second) return Fail("duplicate transferId in batch");
      if (!itemIds.insert(child.itemId).second) return Fail("duplicate itemId in batch");
      // This validates the child completely, including the range of its size, so it must run
      // before that size enters the sums below.
      auto childDigest = DigestOf(child);
      if (!childDigest) return Fail(childDigest.error());
      w.Field(*childDigest);
      // Both values lie in [0, kMaxSizeBytes], so the subtraction cannot overflow.
      if (child.sizeBytes > kMaxSizeBytes - sum) return Fail("batch size overflow");
      sum += child.sizeBytes;
      if (child.kind == kKindText) {
        ++texts;
        textBytes += child.sizeBytes;
      }
    }
    // The declared size must equal the children's sum. Count and bytes of texts are limited
    // separately: four texts of 65536 bytes reach 262144 exactly and pass, while a fifth nonempty
    // one fails although eight texts are allowed.
    if (m.sizeBytes != sum || texts > kMaxBatchTexts || textBytes > kMaxBatchTextBytes) {
      return Fail("batch totals or text limits violated");
    }
  } else if (!m.items.empty()) {
    return Fail("non-batch manifest must not include items");
  }

  if (isFolder) {
    // The folder's own name must also meet the stricter segment rules, so it is checked as a
    // listing with one directory. "docs." passes as an item name but fails here.
    if (auto s = ValidateFolderEntries({FolderEntry{m.name, true, 0}}, 0); !s) return Fail(s.error());
    // A missing listing fails, while an empty one passes if sizeBytes is 0.
    if (!m.folderEntries) return Fail("folder manifest requires folderEntries");
    if (auto s = ValidateFolderEntries(*m.folderEntries, m.sizeBytes); !s) return Fail(s.error());
    w.Field(m.folderEntries->size());
    for (const FolderEntry& e : *m.folderEntries) {
      w.Field(e.path);
      w.Field(std::string_view(e.directory ? "directory" : "file"));
      w.Field(e.sizeBytes);
    }
  } else if (m.folderEntries) {
    // Presence alone is refused here, so even an empty listing fails for a file, text or batch.
    return Fail("non-folder manifest must not include folderEntries");
  }
  return w.Finish();
}

constexpr char kWhat[] = "manifest";

Result<FolderEntry> FolderEntryFromJson(const Json& j) {
  FolderEntry e;
  // A null element becomes a default entry; its empty path is later refused by
  // ValidateFolderEntries.
  if (j.is_null()) return e;
  if (!j.is_object()) return Fail("manifest: folder entry must be an object");
  if (auto s = ReadJsonString(j, "path", e.path, kWhat); !s) return Fail(s.error());
  if (auto s = ReadJsonBool(j, "directory", e.directory, kWhat); !s) return Fail(s.error());
  if (auto s = ReadJsonInt(j, "sizeBytes", e.sizeBytes, kWhat); !s) return Fail(s.error());
  return e;
}

}  // namespace

bool IsItemIdentifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!IsIdChar(c)) return false;
  }
  return true;
}

bool IsCanonicalUUID(std::string_view s) {
  // The length is 32 hex digits plus four hyphens. Upper case is refused, so an id has one
  // spelling and the byte comparison in DigestOf finds duplicates. Version and variant digits are
  // not checked.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool IsContentDigest(std::string_view s) {
  return IsLowerHex(s, 64);
}

// Only ASCII letters are folded. "com1" matches, but "COM10" does not, because the numbered names
// must be exactly four bytes long.
bool IsReservedDeviceName(std::string_view stem) {
  std::string up(stem);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9')
    return true;
  return false;
}

// Uses the same mapping as the duplicate check in ValidateFolderEntries, so paths that count as
// one there share a key here.
std::string FolderPathKey(std::string_view path) {
  if (!IsValidUtf8(path)) return std::string(path);
  return detail::NfcLower(path);
}

Status validateManifestItemName(std::string_view name) {
  if (!IsValidUtf8(name) || IsBlank(name) || name.size() > kMaxNameBytes || name == "." || name == "..") {
    return Fail("invalid item name");
  }
  size_t i = 0;
  while (i < name.size()) {
    // NextCodePoint moves i forward, which is what ends the loop; the UTF-8 check above has to
    // come before it.
    int32_t cp = NextCodePoint(name, i);
    if (IsControl(cp) || cp == '/' || cp == ':' || cp == '\\') return Fail("invalid character in item name");
  }
  return Ok();
}

Status validateFolderSegment(std::string_view seg) {
  if (!IsValidUtf8(seg) || IsBlank(seg) || seg == "." || seg == ".." || seg.size() > kMaxNameBytes) {
    return Fail("invalid folder segment");
  }
  // Windows drops trailing dots and spaces, so "a." and "a" would name the same file there.
  if (seg.back() == '.' || seg.back() == ' ') return Fail("folder segment must not end with dot or space");
  size_t i = 0;
  while (i < seg.size()) {
    int32_t cp = NextCodePoint(seg, i);
    if (IsControl(cp) || cp == ':' || cp == '\\') return Fail("forbidden character in folder segment");
  }
  // The name is cut at its first dot, so "con.txt" is refused and "console.txt" passes. Without a
  // dot, find returns npos and the whole segment is tested.
  if (IsReservedDeviceName(seg.substr(0, seg.find('.')))) return Fail("reserved device name " + Quote(seg));
  return Ok();
}

// Works in one pass over the listing, so a directory must come before its contents: "a"
// (directory), then "a/b.txt" with 5 bytes passes for expectedTotal 5, and the reverse order
// fails.
Status ValidateFolderEntries(const std::vector<FolderEntry>& entries, int64_t expectedTotal) {
  if (entries.size() > kMaxFolderEntries) return Fail("folder exceeds 5000 entries");
  // Key -> whether that entry is a directory.
  std::unordered_map<std::string, bool> seen;
  seen.reserve(entries.size());
  int64_t total = 0;
  size_t pathTotal = 0;
  for (const FolderEntry& e : entries) {
    const std::string_view path = e.path;
    if (path.empty() || path.size() > kMaxFolderPathBytes || !IsValidUtf8(path)) {
      return Fail("invalid folder entry path length");
    }
    // Segments are slashes plus one, so a path with 31 slashes is the deepest accepted.
    size_t segments = 1;
    for (char c : path) segments += c == '/';
    if (segments > kMaxFolderDepth) return Fail("folder depth out of bounds");
    for (size_t start = 0;;) {
      size_t slash = path.find('/', start);
      // For the last segment slash is npos, so the count runs past the end and substr cuts it to
      // the rest of the path.
      if (auto s = validateFolderSegment(path.substr(start, slash - start)); !s) return Fail(s.error());
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // Paths are compared by key, so "Docs/A.txt" and "docs/a.txt" collide, as do composed and
    // decomposed forms of the same letter.
    std::string key = detail::NfcLower(path);
    if (seen.contains(key)) return Fail("case-insensitive duplicate folder path: " + e.path);
    // Looking up the parent by key finds it even when its case differs. Checking the direct parent
    // is enough, since that entry passed the same test earlier. A path without a slash needs no
    // parent.
    if (auto slash = key.rfind('/'); slash != std::string::npos) {
      auto parent = seen.find(key.substr(0, slash));
      if (parent == seen.end() || !parent->second) {
        return Fail("folder entry " + e.path + " missing preceding directory parent");
      }
    }
    seen.emplace(std::move(key), e.directory);
    if (e.sizeBytes < 0 || e.sizeBytes > kMaxSizeBytes || (e.directory && e.sizeBytes != 0)) {
      return Fail("invalid folder entry size");
    }
    // Comparing with the room left, rather than adding first, keeps total within kMaxSizeBytes and
    // free of overflow.
    if (e.sizeBytes > kMaxSizeBytes - total) return Fail("folder size overflow");
    total += e.sizeBytes;
    pathTotal += path.size();
    if (pathTotal > kMaxFolderPathTotal) return Fail("folder path metadata exceeds 24 KiB");
  }
  if (total != expectedTotal) {
    return Fail("folder size mismatch: sum=" + std::to_string(total) +
                " want=" + std::to_string(expectedTotal));
  }
  return Ok();
}

Result<std::string> Manifest::Digest() const {
  return DigestOf(*this);
}

OrderedJson FolderEntryToJson(const FolderEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["path"] = e.path;
  j["directory"] = e.directory;
  j["sizeBytes"] = e.sizeBytes;
  return j;
}

OrderedJson ManifestToJson(const Manifest& m) {
  OrderedJson j = OrderedJson::object();
  j["transferId"] = m.transferId;
  j["itemId"] = m.itemId;
  j["kind"] = m.kind;
  j["name"] = m.name;
  j["sizeBytes"] = m.sizeBytes;
  j["sha256"] = m.sha256;
  // An omitted list reads back as an empty vector, so nothing is lost by leaving it out.
  if (!m.items.empty()) {
    OrderedJson items = OrderedJson::array();
    for (const Manifest& c : m.items) items.push_back(ManifestToJson(c));
    j["items"] = std::move(items);
  }
  // A folder's listing is written even when empty: readers refuse a folder offer without one, so
  // leaving it out would make an empty folder impossible to send.
  if (m.folderEntries && (!m.folderEntries->empty() || m.kind == "folder")) {
    OrderedJson entries = OrderedJson::array();
    for (const FolderEntry& e : *m.folderEntries) entries.push_back(FolderEntryToJson(e));
    j["folderEntries"] = std::move(entries);
  }
  return j;
}

std::string EncodeManifest(const Manifest& m) {
  return DumpJson(ManifestToJson(m));
}

Result<Manifest> ManifestFromJson(const Json& j) {
  Manifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return Fail("manifest: expected a JSON object");
  // Pairing each key with a pointer into m lets one loop fill the five string members.
  for (auto [key, out] :
       {std::pair{"transferId", &m.transferId}, std::pair{"itemId", &m.itemId}, std::pair{"kind", &m.kind},
        std::pair{"name", &m.name}, std::pair{"sha256", &m.sha256}}) {
    if (auto s = ReadJsonString(j, key, *out, kWhat); !s) return Fail(s.error());
  }
  if (auto s = ReadJsonInt(j, "sizeBytes", m.sizeBytes, kWhat); !s) return Fail(s.error());
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("manifest: member \"items\" must be an array");
    m.items.reserve(it->size());
    for (const Json& c : *it) {
      // Nested batches are accepted at this stage; DigestOf is what refuses them.
      auto child = ManifestFromJson(c);
      if (!child) return Fail(child.error());
      m.items.push_back(std::move(*child));
    }
  }
  if (auto it = j.find("folderEntries"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("manifest: member \"folderEntries\" must be an array");
    std::vector<FolderEntry> entries;
    entries.reserve(it->size());
    for (const Json& e : *it) {
      auto entry = FolderEntryFromJson(e);
      if (!entry) return Fail(entry.error());
      entries.push_back(std::move(*entry));
    }
    // Assigned even when the array is empty, because DigestOf tells an empty listing from a
    // missing one.
    m.folderEntries = std::move(entries);
  }
  return m;
}

Result<Manifest> ParseManifest(std::string_view text) {
  auto j = detail::ParseBounded(text);
  if (!j) return Fail(j.error().Wrap(kWhat));
  // ManifestFromJson would turn a null into an empty manifest, which is tolerated for a child but
  // refused here for the whole text.
  if (!j->is_object()) return Fail("manifest: expected a JSON object");
  return ManifestFromJson(*j);
}

}  // namespace quornale::protocol
