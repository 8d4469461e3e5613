// Replacement of an existing file with an undo record: the previous file is moved aside beside the
// target, so both renames stay on one volume and no content is ever copied.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/log.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::storage {

namespace {

// Moves target aside (when it exists) and source onto target. On a failed second rename the
// backup is put back; that attempt's own outcome cannot be reported better than the first error.
Status platformSafeReplace(BackupHandle& handle, const std::string& source, const std::string& target,
                           bool targetExists) {
  if (targetExists) {
    std::string backup =
        JoinPath(DirName(target), std::string(kBackupPrefix) + randomHexToken(6) + "-" + BaseName(target));
    if (auto r = RenameNoReplace(target, backup); !r) return r;
    handle.BackupPath = backup;
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    int err = errno;
    if (!handle.BackupPath.empty()) {
      if (::rename(handle.BackupPath.c_str(), target.c_str()) != 0) {
        log::Warn("storage", "previous file left as {}: {}", handle.BackupPath, std::strerror(errno));
      }
      handle.BackupPath.clear();
    }
    return Fail(Error::Os(err, "rename " + source + " " + target));
  }
  return Ok();
}

}  // namespace

Result<BackupHandle> SafeReplaceFile(std::string_view source, std::string_view target) {
  std::string src(source);
  std::string dst(target);
  struct stat sb {};
  bool exists = false;
  if (::lstat(dst.c_str(), &sb) == 0) {
    exists = true;
    if (S_ISLNK(sb.st_mode)) return Fail(kErrSymlink);
    if (!S_ISREG(sb.st_mode)) return Fail(kErrReplaceDirectory);
  } else if (errno != ENOENT) {
    return Fail(Error::Os(errno, "lstat " + dst));
  }
  BackupHandle handle;
  handle.TargetPath = dst;
  if (auto r = platformSafeReplace(handle, src, dst, exists); !r) return Fail(r.error());
  return handle;
}

Status BackupHandle::Restore() {
  if (BackupPath.empty()) return Ok();
  // Only a file or an empty folder is removed here: whatever now sits at the target is never
  // deleted recursively on the strength of an undo.
  // A failure (a folder that is not empty) shows in the rename that follows.
  ::remove(TargetPath.c_str());
  if (::rename(BackupPath.c_str(), TargetPath.c_str()) != 0) {
    return Fail(Error::Os(errno, "rename " + BackupPath + " " + TargetPath));
  }
  BackupPath.clear();
  return Ok();
}

Status BackupHandle::Cleanup() {
  if (BackupPath.empty()) return Ok();
  if (::unlink(BackupPath.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Os(errno, "remove " + BackupPath));
  }
  BackupPath.clear();
  return Ok();
}

}  // namespace quornale::storage
