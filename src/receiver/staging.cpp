#include "receiver/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/encoding.hpp"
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

bool writeAll(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

// Splits a listing path into its segments, refusing anything that could name another place.
bool splitSegments(const std::string& rel, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    std::string seg = rel.substr(start, slash == std::string::npos ? std::string::npos
                                                                   : slash - start);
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
    Fd next(::openat(cur.get(), segs[i].c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(Error::Os(errno, "open " + segs[i]));
    cur = std::move(next);
  }
  return cur;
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
  Fd dir(::openat(parent->get(), segs.back().c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  Fd f(::openat(parent->get(), segs.back().c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (f.get() < 0) return Fail(Error::Os(errno, "create " + relPath));
  if (::fchmod(f.get(), 0644) != 0) return Fail(Error::Os(errno, "chmod " + relPath));
  return f.release();
}

struct StagingArea::Sink {
  const protocol::Manifest* entry = nullptr;
  int64_t written = 0;
  Sha256 hasher;
  std::string text;
  // A file item.
  int fd = -1;
  std::string filePath;
  // A folder item.
  std::string folderStage;
  int folderFd = -1;
  std::vector<const protocol::FolderEntry*> folderFiles;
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
  if (!dir_.empty()) (void)storage::RemoveAll(dir_);
}

void StagingArea::closeHandles() {
  for (auto& s : sinks_) {
    (void)closeFile(s->fd, false);
    (void)closeFile(s->folderFile, false);
    if (s->folderFd >= 0) ::close(s->folderFd);
    s->folderFd = -1;
  }
}

const char* StagingArea::Create(const std::string& stagingDir) {
  dir_ = stagingDir;
  Fd root(::open(stagingDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return "could not create staging directory";
  for (size_t i = 0; i < sinks_.size(); ++i) {
    Sink& s = *sinks_[i];
    const protocol::Manifest& e = *s.entry;
    if (e.kind == protocol::kKindFile) {
      const std::string name = "item-" + std::to_string(i) + ".part";
      s.fd = ::openat(root.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (s.fd < 0 || ::fchmod(s.fd, 0600) != 0) return "staging open failed";
      s.filePath = storage::JoinPath(stagingDir, name);
    } else if (e.kind == protocol::kKindFolder) {
      const std::string name = "folder-" + std::to_string(i);
      if (::mkdirat(root.get(), name.c_str(), 0755) != 0) return "folder staging failed";
      s.folderFd = ::openat(root.get(), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (s.folderFd < 0 || ::fchmod(s.folderFd, 0755) != 0) return "folder staging failed";
      s.folderStage = storage::JoinPath(stagingDir, name);
      if (e.folderEntries) {
        for (const auto& fe : *e.folderEntries) {
          if (fe.directory) {
            if (!MkdirBeneath(s.folderFd, fe.path)) return "folder subdir failed";
          } else if (fe.sizeBytes == 0) {
            auto f = CreateFileBeneath(s.folderFd, fe.path);
            if (!f) return "empty file create failed";
            ::close(*f);
          } else {
            s.folderFiles.push_back(&fe);
          }
        }
      }
    }
  }
  return nullptr;
}

const char* StagingArea::writeFolder(Sink& s, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (s.folderFile < 0) {
      if (s.folderIdx >= s.folderFiles.size()) return "folder write error";
      const auto* fe = s.folderFiles[s.folderIdx];
      auto f = CreateFileBeneath(s.folderFd, fe->path);
      if (!f) return "folder write error";
      s.folderFile = *f;
      s.folderFileRem = fe->sizeBytes;
    }
    const size_t take =
        static_cast<size_t>(std::min<int64_t>(s.folderFileRem, static_cast<int64_t>(bytes.size())));
    if (!writeAll(s.folderFile, bytes.first(take))) return "folder write error";
    s.folderFileRem -= static_cast<int64_t>(take);
    bytes = bytes.subspan(take);
    if (s.folderFileRem == 0) {
      if (!closeFile(s.folderFile, syncFiles_)) return "folder write error";
      ++s.folderIdx;
    }
  }
  return nullptr;
}

const char* StagingArea::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    while (current_ < sinks_.size() && sinks_[current_]->written >= sinks_[current_]->entry->sizeBytes) {
      ++current_;
    }
    if (current_ >= sinks_.size()) return "unexpected extra payload";
    Sink& s = *sinks_[current_];
    const int64_t lacks = s.entry->sizeBytes - s.written;
    const size_t take =
        static_cast<size_t>(std::min<int64_t>(lacks, static_cast<int64_t>(bytes.size())));
    const auto chunk = bytes.first(take);
    if (!singleItem_) s.hasher.Update(chunk);
    if (s.entry->kind == protocol::kKindFile) {
      if (!writeAll(s.fd, chunk)) return "disk write error";
    } else if (s.entry->kind == protocol::kKindText) {
      s.text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    } else if (s.entry->kind == protocol::kKindFolder) {
      if (const char* reason = writeFolder(s, chunk)) return reason;
    } else {
      return "unexpected extra payload";
    }
    s.written += static_cast<int64_t>(take);
    bytes = bytes.subspan(take);
  }
  return nullptr;
}

const char* StagingArea::Finish(const std::string& rootHex) {
  for (auto& sp : sinks_) {
    Sink& s = *sp;
    if (!closeFile(s.fd, syncFiles_)) return "disk write error";
    if (!closeFile(s.folderFile, syncFiles_)) return "folder write error";
    if (s.folderFd >= 0) {
      if (syncFiles_) (void)::fsync(s.folderFd);
      ::close(s.folderFd);
      s.folderFd = -1;
    }
    const std::string digest = singleItem_ ? rootHex : s.hasher.FinishHex();
    if (s.written != s.entry->sizeBytes || digest != s.entry->sha256) {
      return "item SHA-256 mismatch";
    }
    if (s.entry->kind == protocol::kKindText && !IsValidUtf8(s.text)) {
      return "invalid UTF-8 text payload";
    }
  }
  return nullptr;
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
