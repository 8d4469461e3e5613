/*
 * Turns what the user picked or typed into queue entries, and later turns those entries into a
 * manifest whose sizes and SHA-256 values come from the bytes actually read. Files and folders
 * pass through one copy loop into a digest sink, while a text is written to the sink directly.
 * Each prepared item also keeps an open function that yields a fresh stream from the start, in the
 * byte order that was hashed. The batch digest is shared by the items of one call, so they must be
 * hashed one after another in queue order.
 */
#include "sender/drafts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/encoding.hpp"
#include "common/random.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::sender {

namespace {

// Owns the descriptor: Close gives it up, and the destructor closes it only if that has not
// happened yet.
class FileReader : public ReadCloser {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (fd_ < 0) return Fail("read " + path_ + ": file already closed");
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that interrupts the read before any data arrives is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return Fail(Error::Os(errno, "read " + path_));
    }
  }
  Status Close() override {
    if (fd_ < 0) return Fail("close " + path_ + ": file already closed");
    int rc = ::close(fd_);
    // Cleared before the result is examined, so the destructor cannot close the same number again
    // after a failed close; by then it may belong to another open file.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return Fail(Error::Os(errno, "close " + path_));
    return Ok();
  }

 private:
  int fd_;
  std::string path_;
};

class TextReader : public ReadCloser {
 public:
  explicit TextReader(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // pos_ never passes the text's size, so the subtraction cannot wrap; once they are equal n is
    // 0, which signals the end of the data.
    size_t n = std::min(buf.size(), text_->size() - pos_);
    std::copy_n(text_->data() + pos_, n, reinterpret_cast<char*>(buf.data()));
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<const std::string> text_;
  size_t pos_ = 0;
};

// Feeds the item digest and, when the transfer has several items, the batch digest.
class DigestWriter : public Writer {
 public:
  DigestWriter(Sha256& item, Sha256* batch) : item_(item), batch_(batch) {}
  Status Write(std::span<const uint8_t> data) override {
    item_.Update(data);
    if (batch_ != nullptr) batch_->Update(data);
    return Ok();
  }

 private:
  Sha256& item_;
  Sha256* batch_;
};

}  // namespace

Result<std::unique_ptr<ReadCloser>> OpenFileReader(const std::string& path) {
  // O_NONBLOCK only matters for a FIFO, whose open would otherwise wait for a writer; it is cleared
  // again before any read of a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Error::Os(errno, "open " + path));
  struct stat st {};
  // Examines the opened descriptor rather than the path, so the type checked is that of the very
  // object that will be read.
  if (::fstat(fd, &st) != 0) {
    // Saved first because the close below may overwrite errno and hide why fstat failed.
    int err = errno;
    ::close(fd);
    return Fail(Error::Os(err, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(kErrUnsupportedSpecialFile);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::unique_ptr<ReadCloser>(new FileReader(fd, path));
}

Result<DraftItem> PrepareDraftItem(std::string_view localPath) {
  std::string path(localPath);
  struct stat st {};
  // lstat reports on a final link itself; stat would follow it, and the link test below could
  // never be true.
  if (::lstat(path.c_str(), &st) != 0) return Fail(Error::Os(errno, "lstat " + path));
  if (S_ISLNK(st.st_mode)) return Fail(kErrSymlinkNotPermitted);
  DraftItem item;
  item.ID = NewUUIDv4();
  item.LocalPath = path;
  if (S_ISDIR(st.st_mode)) {
    auto walk = storage::WalkFolderNoSymlinks(path);
    if (!walk) return Fail(walk.error());
    item.Kind = kDraftKindFolder;
    item.Name = walk->RootName;
    item.SizeBytes = walk->TotalBytes;
    return item;
  }
  if (S_ISREG(st.st_mode)) {
    std::string name = storage::BaseName(path);
    if (auto ok = storage::ValidateSingleName(name); !ok) return Fail(ok.error());
    item.Kind = kDraftKindFile;
    item.Name = std::move(name);
    item.SizeBytes = static_cast<int64_t>(st.st_size);
    return item;
  }
  return Fail(kErrUnsupportedSpecialFile);
}

Result<DraftItem> PrepareTextDraftItem(std::string_view text) {
  if (!IsValidUtf8(text)) return Fail(kErrTextNotUtf8);
  if (text.empty() || text.size() > static_cast<size_t>(protocol::kMaxTextBytes)) {
    return Fail(kErrTextSize);
  }
  DraftItem item;
  item.ID = NewUUIDv4();
  item.Kind = kDraftKindText;
  item.Name = kSharedTextName;
  item.TextBody = std::string(text);
  item.SizeBytes = static_cast<int64_t>(text.size());
  return item;
}

Result<size_t> multiFileReadCloser::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (!cur) {
      if (idx >= paths.size()) return size_t{0};
      auto f = OpenFileReader(paths[idx]);
      if (!f) return Fail(f.error());
      cur = std::move(*f);
    }
    auto n = cur->Read(buf);
    // An exhausted or empty file is not reported as 0, which would end the whole stream; the loop
    // moves on to the next path instead. With files of 3, 0 and 5 bytes and a large buffer, the
    // calls return 3, 5 and then 0.
    if (n && *n > 0) return *n;
    (void)cur->Close();
    cur.reset();
    ++idx;
    if (!n) return Fail(n.error());
  }
}

Status multiFileReadCloser::Close() {
  if (!cur) return Ok();
  auto st = cur->Close();
  cur.reset();
  return st;
}

CopyResult copyWithContext(const ContextPtr& ctx, Writer& dst, ReadCloser& src) {
  std::vector<uint8_t> buf(kCopyBufferSize);
  CopyResult r;
  for (;;) {
    if (ctx) {
      if (auto err = ctx->Err()) {
        r.status = Fail(*err);
        return r;
      }
    }
    auto n = src.Read(buf);
    if (!n) {
      r.status = Fail(n.error());
      return r;
    }
    if (*n == 0) return r;
    if (auto st = dst.Write(std::span<const uint8_t>(buf.data(), *n)); !st) {
      r.status = st;
      return r;
    }
    r.copied += static_cast<int64_t>(*n);
  }
}

Result<PreparedManifest> buildPreparedManifest(const ContextPtr& ctx, const std::vector<DraftItem>& items) {
  PreparedManifest out;
  out.items.reserve(items.size());
  Sha256 batch;
  // With one item the batch digest is never used, so it is not computed: hashing is the costliest
  // part of preparing a large file.
  Sha256* batchPtr = items.size() > 1 ? &batch : nullptr;
  int64_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (ctx) {
      if (auto err = ctx->Err()) return Fail(*err);
    }
    const DraftItem& d = items[i];
    std::string itemId = "item-" + std::to_string(i);
    PreparedItem p;
    protocol::Manifest& m = p.manifest;
    Sha256 itemHash;
    DigestWriter sink(itemHash, batchPtr);
    if (d.Kind == kDraftKindFile) {
      auto f = OpenFileReader(d.LocalPath);
      if (!f) return Fail(f.error());
      CopyResult c = copyWithContext(ctx, sink, **f);
      (void)(*f)->Close();
      if (!c.status) return Fail(c.status.error());
      m.transferId = NewUUIDv4();
      m.itemId = itemId;
      m.kind = protocol::kKindFile;
      m.name = d.Name;
      // The count of bytes hashed, not d.SizeBytes, so size and digest describe the same content
      // even if the file changed after it was queued.
      m.sizeBytes = c.copied;
      m.sha256 = itemHash.FinishHex();
      p.open = [path = d.LocalPath] { return OpenFileReader(path); };
    } else if (d.Kind == kDraftKindText) {
      if (d.TextBody.empty() || d.TextBody.size() > static_cast<size_t>(protocol::kMaxTextBytes) ||
          !IsValidUtf8(d.TextBody)) {
        return Fail(kErrInvalidTextItem);
      }
      (void)sink.Write(AsBytes(d.TextBody));
      m.transferId = NewUUIDv4();
      m.itemId = itemId;
      m.kind = protocol::kKindText;
      m.name = kSharedTextName;
      m.sizeBytes = static_cast<int64_t>(d.TextBody.size());
      m.sha256 = itemHash.FinishHex();
      // The open function shares ownership of this copy, so it still works once the drafts are
      // gone, and reopening does not copy the text again.
      auto body = std::make_shared<const std::string>(d.TextBody);
      p.open = [body]() -> Result<std::unique_ptr<ReadCloser>> {
        return std::unique_ptr<ReadCloser>(new TextReader(body));
      };
    } else if (d.Kind == kDraftKindFolder) {
      auto walk = storage::WalkFolderNoSymlinks(d.LocalPath);
      if (!walk) return Fail(walk.error());
      std::vector<protocol::FolderEntry> entries;
      entries.reserve(walk->Entries.size());
      auto paths = std::make_shared<std::vector<std::string>>();
      for (const auto& e : walk->Entries) {
        entries.push_back({e.RelPath, e.Directory, e.Directory ? 0 : e.SizeBytes});
        // Directories appear in the entries with size 0 but add nothing to the stream. A directory
        // and two files of 3 and 5 bytes give three entries, two paths and 8 hashed bytes.
        if (!e.Directory) paths->push_back(e.FullPath);
      }
      multiFileReadCloser reader(*paths);
      CopyResult c = copyWithContext(ctx, sink, reader);
      (void)reader.Close();
      if (!c.status) return Fail(c.status.error());
      m.transferId = NewUUIDv4();
      m.itemId = itemId;
      m.kind = protocol::kKindFolder;
      m.name = walk->RootName;
      m.sizeBytes = c.copied;
      m.sha256 = itemHash.FinishHex();
      m.folderEntries = std::move(entries);
      p.open = [paths]() -> Result<std::unique_ptr<ReadCloser>> {
        // Each stream gets its own copy of the path list and starts at the first file, however far
        // an earlier stream got.
        return std::unique_ptr<ReadCloser>(new multiFileReadCloser(*paths));
      };
    } else {
      return Fail("unsupported draft kind " + Quote(d.Kind));
    }
    // Only the success of this digest matters here: an item whose manifest is rejected stops the
    // preparation before it joins the batch.
    if (auto dg = m.Digest(); !dg) return Fail(dg.error());
    total += m.sizeBytes;
    out.items.push_back(std::move(p));
  }
  if (out.items.size() == 1) {
    out.manifest = out.items[0].manifest;
  } else {
    protocol::Manifest& b = out.manifest;
    b.transferId = NewUUIDv4();
    b.itemId = protocol::kBatchItemId;
    b.kind = protocol::kKindBatch;
    b.name = std::to_string(out.items.size()) + " items";
    b.sizeBytes = total;
    // Covers the contents of the items joined in queue order, because each DigestWriter above fed
    // the same batch hash.
    b.sha256 = batch.FinishHex();
    b.items.reserve(out.items.size());
    for (const auto& p : out.items) b.items.push_back(p.manifest);
  }
  auto digest = out.manifest.Digest();
  if (!digest) return Fail(digest.error());
  out.digest = *digest;
  return out;
}

}  // namespace quornale::sender
