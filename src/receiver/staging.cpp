#include "receiver/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "common/encoding.hpp"
#include "common/fd_io.hpp"
#include "common/log.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::receiver {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Splits a listing path into its segments, refusing anything that could name another place.
bool splitSegments(const std::string& rel, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string::npos) {
      return false;
    }
    out.push_back(std::move(seg));
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Opens the directory holding the last segment, walking from rootFd without following links.
Result<Fd> openParentBeneath(int rootFd, const std::vector<std::string>& segs) {
  Fd cur(::dup(rootFd));
  if (cur.get() < 0) return Fail(Error::Os(errno, "dup"));
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    Fd next(::openat(cur.get(), segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(Error::Os(errno, "open " + segs[i]));
    cur = std::move(next);
  }
  return cur;
}

// A failure with the close reason the peer is told, wrapping the local cause.
std::unexpected<Error> failAs(const char* reason, const Error& cause) {
  return Fail(cause.WithCause(reason));
}
std::unexpected<Error> failAs(const char* reason, int err, std::string_view context) {
  return failAs(reason, Error::Os(err, context));
}

// Where a sync that cannot change the outcome any more fails: the item is verified and committed
// anyway, so it is only reported.
void syncOrLog(int fd, bool dataOnly, const std::string& what) {
  if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
    log::Warn("receiver", "sync of staged {} failed: {}", what, std::strerror(errno));
  }
}

Status closeFile(int& fd, bool sync) {
  if (fd < 0) return Ok();
  int err = 0;
  if (sync && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  fd = -1;
  if (err != 0) return Fail(Error::Os(err, "close"));
  return Ok();
}

}  // namespace

Status MkdirBeneath(int rootFd, const std::string& relPath) {
  std::vector<std::string> segs;
  if (!splitSegments(relPath, segs)) return Fail("invalid folder segment");
  auto parent = openParentBeneath(rootFd, segs);
  if (!parent) return Fail(parent.error());
  if (::mkdirat(parent->get(), segs.back().c_str(), 0755) != 0) {
    return Fail(Error::Os(errno, "mkdir " + relPath));
  }
  Fd dir(::openat(parent->get(), segs.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || ::fchmod(dir.get(), 0755) != 0) {
    return Fail(Error::Os(errno, "chmod " + relPath));
  }
  return Ok();
}

Result<int> CreateFileBeneath(int rootFd, const std::string& relPath) {
  std::vector<std::string> segs;
  if (!splitSegments(relPath, segs)) return Fail("invalid folder segment");
  auto parent = openParentBeneath(rootFd, segs);
  if (!parent) return Fail(parent.error());
  Fd f(::openat(parent->get(), segs.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                0644));
  if (f.get() < 0) return Fail(Error::Os(errno, "create " + relPath));
  if (::fchmod(f.get(), 0644) != 0) return Fail(Error::Os(errno, "chmod " + relPath));
  return f.release();
}

// What an item holds open: a file item its staging file and a folder item its folder and the one
// file being written, only while the stream is inside that item. Items arrive one after the other,
// so a batch of a thousand files or a folder of five thousand entries needs no more descriptors
// than a single file.
struct StagingArea::Sink {
  const protocol::Manifest* entry = nullptr;
  int64_t written = 0;
  Sha256 hasher;
  std::string text;
  // A file item: its staging file, named inside the staging folder.
  std::string fileName;
  std::string filePath;
  int fd = -1;
  // A folder item: its staging folder and the files with content, by the paths actually created.
  std::string folderName;
  std::string folderStage;
  int folderFd = -1;
  std::vector<std::pair<std::string, int64_t>> folderFiles;
  size_t folderIdx = 0;
  int folderFile = -1;
  int64_t folderFileRem = 0;
};

StagingArea::StagingArea(const std::vector<protocol::Manifest>& items, bool syncFiles)
    : singleItem_(items.size() == 1), syncFiles_(syncFiles) {
  for (const auto& item : items) {
    auto s = std::make_unique<Sink>();
    s->entry = &item;
    sinks_.push_back(std::move(s));
  }
}

StagingArea::~StagingArea() {
  closeHandles();
  if (rootFd_ >= 0) ::close(rootFd_);
  if (!dir_.empty()) {
    // Left behind, the folder is removed by the next leftover sweep of the receive folder.
    if (auto st = storage::RemoveAll(dir_); !st) {
      log::Warn("receiver", "staging folder not removed: {}", st.error());
    }
  }
}

// The handles of items that are being thrown away: their close cannot fail in a way that matters.
void StagingArea::closeHandles() {
  for (auto& s : sinks_) {
    for (int* fd : {&s->fd, &s->folderFile, &s->folderFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
}

namespace {

// Lays out one folder item's listing below dirFd. A listing names a parent by its comparison key
// (Unicode NFC, lower case), so "A" may hold "a/x.txt" and a folder named in composed form may
// hold children written in decomposed form: every path is resolved through the key of its parent
// to the directory actually created, whatever the file system's own rules about case and form.
// Fills files with the resolved paths of the files that carry content.
Status layOutFolder(int dirFd, const std::vector<protocol::FolderEntry>& entries,
                    std::vector<std::pair<std::string, int64_t>>& files) {
  std::unordered_map<std::string, std::string> created;  // directory key -> path as created
  for (const auto& fe : entries) {
    std::string key = protocol::FolderPathKey(fe.path);
    std::string path = fe.path;
    const size_t keySlash = key.rfind('/');
    const size_t pathSlash = fe.path.rfind('/');
    if (keySlash != std::string::npos && pathSlash != std::string::npos) {
      if (auto parent = created.find(key.substr(0, keySlash)); parent != created.end()) {
        path = parent->second + fe.path.substr(pathSlash);
      }
    }
    if (fe.directory) {
      if (auto st = MkdirBeneath(dirFd, path); !st) return failAs("folder subdir failed", st.error());
      created.emplace(std::move(key), std::move(path));
    } else if (fe.sizeBytes == 0) {
      auto f = CreateFileBeneath(dirFd, path);
      if (!f) return failAs("empty file create failed", f.error());
      ::close(*f);
    } else {
      files.emplace_back(std::move(path), fe.sizeBytes);
    }
  }
  return Ok();
}

}  // namespace

Status StagingArea::Create(const std::string& stagingDir) {
  dir_ = stagingDir;
  rootFd_ = ::open(stagingDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd_ < 0) return failAs("could not create staging directory", errno, "open " + stagingDir);
  for (size_t i = 0; i < sinks_.size(); ++i) {
    Sink& s = *sinks_[i];
    const protocol::Manifest& e = *s.entry;
    if (e.kind == protocol::kKindFile) {
      s.fileName = "item-" + std::to_string(i) + ".part";
      Fd f(::openat(rootFd_, s.fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (f.get() < 0 || ::fchmod(f.get(), 0600) != 0) {
        return failAs("staging open failed", errno, "create " + s.fileName);
      }
      s.filePath = storage::JoinPath(stagingDir, s.fileName);
    } else if (e.kind == protocol::kKindFolder) {
      s.folderName = "folder-" + std::to_string(i);
      if (::mkdirat(rootFd_, s.folderName.c_str(), 0755) != 0) {
        return failAs("folder staging failed", errno, "mkdir " + s.folderName);
      }
      Fd folder(::openat(rootFd_, s.folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (folder.get() < 0 || ::fchmod(folder.get(), 0755) != 0) {
        return failAs("folder staging failed", errno, "open " + s.folderName);
      }
      s.folderStage = storage::JoinPath(stagingDir, s.folderName);
      if (e.folderEntries) {
        if (auto st = layOutFolder(folder.get(), *e.folderEntries, s.folderFiles); !st) return st;
      }
    }
  }
  return Ok();
}

Status StagingArea::writeFolder(Sink& s, std::span<const uint8_t> bytes) {
  constexpr const char* kReason = "folder write error";
  if (s.folderFd < 0) {
    s.folderFd = ::openat(rootFd_, s.folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (s.folderFd < 0) return failAs(kReason, errno, "open " + s.folderName);
  }
  while (!bytes.empty()) {
    if (s.folderFile < 0) {
      if (s.folderIdx >= s.folderFiles.size())
        return failAs(kReason, Error::Plain("more bytes than its files"));
      const auto& [path, size] = s.folderFiles[s.folderIdx];
      auto f = CreateFileBeneath(s.folderFd, path);
      if (!f) return failAs(kReason, f.error());
      s.folderFile = *f;
      s.folderFileRem = size;
    }
    const size_t take =
        static_cast<size_t>(std::min<int64_t>(s.folderFileRem, static_cast<int64_t>(bytes.size())));
    if (int err = WriteFully(s.folderFile, bytes.first(take)); err != 0) {
      return failAs(kReason, err, "write " + s.folderName);
    }
    s.folderFileRem -= static_cast<int64_t>(take);
    bytes = bytes.subspan(take);
    if (s.folderFileRem == 0) {
      if (auto st = closeFile(s.folderFile, syncFiles_); !st) return failAs(kReason, st.error());
      ++s.folderIdx;
    }
  }
  return Ok();
}

Status StagingArea::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    while (current_ < sinks_.size() && sinks_[current_]->written >= sinks_[current_]->entry->sizeBytes) {
      ++current_;
    }
    if (current_ >= sinks_.size()) return Fail("unexpected extra payload");
    Sink& s = *sinks_[current_];
    const int64_t lacks = s.entry->sizeBytes - s.written;
    const size_t take = static_cast<size_t>(std::min<int64_t>(lacks, static_cast<int64_t>(bytes.size())));
    const auto chunk = bytes.first(take);
    if (!singleItem_) s.hasher.Update(chunk);
    if (s.entry->kind == protocol::kKindFile) {
      if (s.fd < 0) {
        s.fd = ::openat(rootFd_, s.fileName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (s.fd < 0) return failAs("disk write error", errno, "open " + s.fileName);
      }
      if (int err = WriteFully(s.fd, chunk); err != 0) {
        return failAs("disk write error", err, "write " + s.fileName);
      }
    } else if (s.entry->kind == protocol::kKindText) {
      s.text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    } else if (s.entry->kind == protocol::kKindFolder) {
      if (auto st = writeFolder(s, chunk); !st) return st;
    } else {
      return Fail("unexpected extra payload");
    }
    s.written += static_cast<int64_t>(take);
    bytes = bytes.subspan(take);
    if (s.written == s.entry->sizeBytes) {
      // The item is complete: flush and close what it held before the stream moves on.
      if (auto st = closeFile(s.fd, syncFiles_); !st) return failAs("disk write error", st.error());
      if (auto st = closeFile(s.folderFile, syncFiles_); !st) return failAs("folder write error", st.error());
      if (s.folderFd >= 0) {
        if (syncFiles_) syncOrLog(s.folderFd, false, s.folderName);
        ::close(s.folderFd);
        s.folderFd = -1;
      }
    }
  }
  return Ok();
}

Status StagingArea::Finish(const std::string& rootHex) {
  for (auto& sp : sinks_) {
    Sink& s = *sp;
    // Items are closed as they complete; anything still open belongs to an incomplete item.
    if (auto st = closeFile(s.fd, syncFiles_); !st) return failAs("disk write error", st.error());
    if (auto st = closeFile(s.folderFile, syncFiles_); !st) return failAs("folder write error", st.error());
    if (s.folderFd >= 0) {
      ::close(s.folderFd);
      s.folderFd = -1;
    }
    const std::string digest = singleItem_ ? rootHex : s.hasher.FinishHex();
    if (s.written != s.entry->sizeBytes || digest != s.entry->sha256) {
      return Fail("item SHA-256 mismatch");
    }
    if (s.entry->kind == protocol::kKindText && !IsValidUtf8(s.text)) {
      return Fail("invalid UTF-8 text payload");
    }
    if (syncFiles_ && s.entry->sizeBytes == 0) {
      // Items without content were only created; their entries still have to reach the disk.
      if (!s.fileName.empty()) {
        Fd f(::openat(rootFd_, s.fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (f.get() >= 0) syncOrLog(f.get(), true, s.fileName);
      }
      if (!s.folderName.empty()) {
        Fd d(::openat(rootFd_, s.folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (d.get() >= 0) syncOrLog(d.get(), false, s.folderName);
      }
    }
  }
  return Ok();
}

std::vector<StagedItem> StagingArea::Staged() const {
  std::vector<StagedItem> out;
  for (const auto& s : sinks_) {
    StagedItem item;
    item.entry = s->entry;
    if (s->entry->kind == protocol::kKindFile) item.stagedPath = s->filePath;
    if (s->entry->kind == protocol::kKindFolder) item.stagedPath = s->folderStage;
    item.text = s->text;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quornale::receiver
