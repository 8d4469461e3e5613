#pragma once
// Queued items (DraftItem) and their preparation into a transfer manifest with content digests.
// Preparation reads every item once to hash it and keeps, per item, a way to open the same bytes
// again for streaming.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "protocol/manifest.hpp"
#include "sender/context.hpp"

namespace quornale::sender {

inline constexpr char kDraftKindFile[] = "file";
inline constexpr char kDraftKindFolder[] = "folder";
inline constexpr char kDraftKindText[] = "text";
inline constexpr char kSharedTextName[] = "Shared text";

inline constexpr char kErrSymlinkNotPermitted[] = "symbolic links are not permitted";
inline constexpr char kErrUnsupportedSpecialFile[] = "unsupported special file";
inline constexpr char kErrTextNotUtf8[] = "text must be valid UTF-8";
inline constexpr char kErrTextSize[] = "text must be between 1 byte and 64 KiB";
inline constexpr char kErrInvalidTextItem[] = "invalid text item";

// Size of the buffer through which preparation hashes content.
inline constexpr size_t kCopyBufferSize = 65536;

// One queued item.
struct DraftItem {
  std::string ID;         // random UUID, identifies the queue entry only
  std::string Kind;       // "file", "folder" or "text"
  std::string Name;       // file or folder name; "Shared text" for a text
  std::string LocalPath;  // as given (files and folders); empty for a text
  std::string TextBody;   // the text itself; empty otherwise
  int64_t SizeBytes = 0;  // size when queued

  bool operator==(const DraftItem&) const = default;
};

// A path the user picked: a regular file or a folder walked without following links.
Result<DraftItem> PrepareDraftItem(std::string_view localPath);
// A text the user typed or dropped: valid UTF-8 of 1 to 65,536 bytes.
Result<DraftItem> PrepareTextDraftItem(std::string_view text);

// A readable, closeable byte stream. Read returns the number of bytes placed in buf; 0 means the end
// of the data (never returned for an empty buf).
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Status Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// Opens path for reading. A path that is not a regular file (for example a pipe put in its place
// since it was queued) is refused with "unsupported special file" instead of blocking the send.
Result<std::unique_ptr<ReadCloser>> OpenFileReader(const std::string& path);

// The concatenated content of several files, opened one at a time as reading reaches them.
class multiFileReadCloser : public ReadCloser {
 public:
  explicit multiFileReadCloser(std::vector<std::string> paths) : paths(std::move(paths)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // Closes the current file, if any; files not reached are never opened.
  Status Close() override;

  std::vector<std::string> paths;
  size_t idx = 0;
  std::unique_ptr<ReadCloser> cur;
};

struct CopyResult {
  int64_t copied = 0;
  Status status;
};

// Copies src to dst through a 64 KiB buffer until src ends. The context is checked before every
// read; when it has ended the count so far comes back with the context's error.
CopyResult copyWithContext(const ContextPtr& ctx, Writer& dst, ReadCloser& src);

// One item ready to stream: its manifest (with its content digest) and a way to open its bytes again.
struct PreparedItem {
  protocol::Manifest manifest;
  std::function<Result<std::unique_ptr<ReadCloser>>()> open;
};

struct PreparedManifest {
  std::vector<PreparedItem> items;  // queue order
  std::string digest;               // canonical manifest digest ("manifestSha256")
  protocol::Manifest manifest;      // the single item's manifest, or the batch
};

// Reads every draft item once into its own SHA-256 and the batch SHA-256 and builds the transfer
// manifest: one item as it is, several as a batch named "<n> items". Fails at the first item that
// cannot be read or does not validate, or with the context's error once it has ended.
Result<PreparedManifest> buildPreparedManifest(const ContextPtr& ctx, const std::vector<DraftItem>& items);

}  // namespace quornale::sender
