#pragma once
// The transfer manifest: what one offer contains (a file, a text, a folder with its listing, or a
// batch), its validation and its canonical digest, which names the offer in every later step.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/random.hpp"

namespace quornale::protocol {

using ::quornale::NewUUIDv4;

inline constexpr char kKindFile[] = "file";
inline constexpr char kKindText[] = "text";
inline constexpr char kKindFolder[] = "folder";
inline constexpr char kKindBatch[] = "batch";
inline constexpr char kBatchItemId[] = "batch";

// Size limits.
inline constexpr int64_t kMaxSizeBytes = 8796093022208;  // 8 TiB: any size and any running sum
inline constexpr int64_t kMaxTextBytes = 65536;
inline constexpr size_t kMaxBatchItems = 1000;
inline constexpr int64_t kMaxBatchTexts = 8;
inline constexpr int64_t kMaxBatchTextBytes = 262144;
inline constexpr size_t kMaxFolderEntries = 5000;
inline constexpr size_t kMaxFolderPathBytes = 1024;
inline constexpr size_t kMaxFolderDepth = 32;
// Bound on the sum of all listing path lengths. The message below says 24 KiB for historical
// reasons; peers compare against 512 KiB, and so do we, so that every listing they accept passes.
inline constexpr size_t kMaxFolderPathTotal = 524288;
inline constexpr size_t kMaxNameBytes = 255;

// Digest headers (including their terminating zero byte).
inline constexpr std::string_view kManifestHeader{"Quornale Guest Manifest v1\0", 27};
inline constexpr std::string_view kBatchManifestHeader{"Quornale Guest Batch Manifest v1\0", 33};

struct FolderEntry {
  std::string path;  // relative, "/"-separated, without the folder's own name
  bool directory = false;
  int64_t sizeBytes = 0;

  bool operator==(const FolderEntry&) const = default;
};

struct Manifest {
  std::string transferId;
  std::string itemId;
  std::string kind;
  std::string name;
  int64_t sizeBytes = 0;
  std::string sha256;
  std::vector<Manifest> items;
  // nullopt when the member was missing or null; an empty list read from JSON is present.
  std::optional<std::vector<FolderEntry>> folderEntries;

  // Validates the whole manifest (children included) and returns its canonical digest as 64
  // lowercase hex digits, or the first validation error.
  Result<std::string> Digest() const;

  bool operator==(const Manifest&) const = default;
};

inline Result<std::string> Digest(const Manifest& m) {
  return m.Digest();
}

Status ValidateFolderEntries(const std::vector<FolderEntry>& entries, int64_t expectedTotal);
Status validateManifestItemName(std::string_view name);
Status validateFolderSegment(std::string_view segment);

// Identifier forms (whole-text matches).
bool IsItemIdentifier(std::string_view s);  // ^[A-Za-z0-9_-]{1,64}$
bool IsCanonicalUUID(std::string_view s);   // lowercase 8-4-4-4-12
bool IsContentDigest(std::string_view s);   // ^[a-f0-9]{64}$
// True when stem (the part of a segment before its first "."), upper-cased, is CON, PRN, AUX, NUL,
// COM1..COM9 or LPT1..LPT9.
bool IsReservedDeviceName(std::string_view stem);
// The comparison key of a listing path: Unicode NFC, then lower case (simple case mapping).
// Invalid UTF-8 is returned unchanged.
std::string FolderPathKey(std::string_view path);

// JSON forms. Writers put members in declared order and leave "items" and "folderEntries" out when
// empty. The reader ignores unknown members, treats missing or null members as empty, and fails on
// any member of the wrong type, non-integer or out-of-range numbers, and non-object input.
OrderedJson ManifestToJson(const Manifest& m);
OrderedJson FolderEntryToJson(const FolderEntry& e);
std::string EncodeManifest(const Manifest& m);
Result<Manifest> ManifestFromJson(const Json& j);
Result<Manifest> ParseManifest(std::string_view text);

}  // namespace quornale::protocol
