// Moving a file or folder to another place, also across file systems, where a rename cannot do it
// and the content is copied (without following links) and then deleted at the source.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/log.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::storage {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

Status copyTree(const std::string& source, const std::string& target, const std::string& rel);

// Copies the entry at source to target (which does not exist yet) without following links.
Status copyEntry(const std::string& source, const std::string& target, const std::string& rel) {
  struct stat sb {};
  if (::lstat(source.c_str(), &sb) != 0) return Fail(Error::Os(errno, "lstat " + source));
  if (S_ISDIR(sb.st_mode)) {
    if (auto r = MkdirAll(target, 0755); !r) return r;
    return copyTree(source, target, rel);
  }
  if (S_ISLNK(sb.st_mode)) {
    // A link is moved as the link it is, never as the content it points to.
    std::string dest(static_cast<size_t>(sb.st_size > 0 ? sb.st_size : 0) + 1, '\0');
    for (;;) {
      ssize_t n = ::readlink(source.c_str(), dest.data(), dest.size());
      if (n < 0) return Fail(Error::Os(errno, "readlink " + source));
      if (static_cast<size_t>(n) < dest.size()) {
        dest.resize(static_cast<size_t>(n));
        break;
      }
      dest.resize(dest.size() * 2);
    }
    if (::symlink(dest.c_str(), target.c_str()) != 0) return Fail(Error::Os(errno, "symlink " + target));
    return Ok();
  }
  if (!S_ISREG(sb.st_mode)) return Fail(std::string(kErrSpecialFilePrefix) + (rel.empty() ? source : rel));
  return copySingleFile(source, target, sb.st_mode);
}

Status copyTree(const std::string& source, const std::string& target, const std::string& rel) {
  auto names = ListNames(source);
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    if (auto r = copyEntry(source + "/" + n, target + "/" + n, rel.empty() ? n : rel + "/" + n); !r) return r;
  }
  return Ok();
}

}  // namespace

MoveOutcome moveFileOrDirEx(const std::string& source, const std::string& target) {
  MoveOutcome out;
  // A no-replace rename: the targets of the store are fresh names, and something that appeared
  // there meanwhile belongs to the user.
  auto r = RenameNoReplace(source, target);
  if (r) {
    out.landed = true;
    return out;
  }
  if (r.error().FindOsError() != EXDEV) {
    out.status = r;
    return out;
  }
  struct stat sb {};
  if (::lstat(source.c_str(), &sb) != 0) {
    out.status = Fail(Error::Os(errno, "lstat " + source));
    return out;
  }
  // Copy under a temporary name beside the target, so a half-done copy never shows at the target
  // and can be removed without touching anything that was there before.
  std::string tmp = JoinPath(DirName(target), ".quornale-move-" + randomHexToken(6));
  Status copied = copyEntry(source, tmp, "");
  if (copied) copied = SyncDir(DirName(tmp));
  if (copied) copied = RenameNoReplace(tmp, target);
  if (!copied) {
    if (auto st = RemoveAll(tmp); !st) log::Warn("storage", "partial copy left: {}", st.error());
    out.status = copied;
    return out;
  }
  // The copy has landed; a folder sync that fails now only weakens its durability.
  if (auto st = SyncDir(DirName(target)); !st) log::Warn("storage", "move not synced: {}", st.error());
  out.landed = true;
  out.status = RemoveAll(source);
  return out;
}

Status copySingleFile(const std::string& source, const std::string& target, mode_t perm) {
  // O_NONBLOCK keeps a pipe that appeared at the source from blocking the open.
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (in < 0) return Fail(Error::Os(errno, "open " + source));
  struct stat sb {};
  if (::fstat(in, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    int err = errno;
    ::close(in);
    if (!S_ISREG(sb.st_mode)) return Fail(std::string(kErrSpecialFilePrefix) + source);
    return Fail(Error::Os(err, "stat " + source));
  }
  // Back to blocking reads. A regular file never blocks, so a failure here changes nothing.
  ::fcntl(in, F_SETFL, 0);
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, perm & 0777);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Fail(Error::Os(err, "open " + target));
  }
  auto fail = [&](int err, std::string_view op, const std::string& path) {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    return Fail(Error::Os(err, std::string(op) + " " + path));
  };
  // The mode given to open was narrowed by the umask; the copy keeps the source's.
  if (::fchmod(out, perm & 0777) != 0) {
    log::Info("storage", "copy of {} keeps mode narrowed by the umask: {}", source, std::strerror(errno));
  }
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "read", source);
    }
    if (n == 0) break;
    const char* p = buf.data();
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno, "write", target);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (::fsync(out) != 0) return fail(errno, "sync", target);
  ::close(in);
  if (::close(out) != 0) return Fail(Error::Os(errno, "close " + target));
  return Ok();
}

Status moveFileOrDir(const std::string& source, const std::string& target) {
  return moveFileOrDirEx(source, target).status;
}

}  // namespace quornale::storage
