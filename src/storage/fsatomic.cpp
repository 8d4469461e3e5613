// Names, inspection, keep-both naming, the folder walk and the small POSIX helpers of the unit.
#include "storage/fsatomic.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/encoding.hpp"
#include "common/fd_io.hpp"
#include "common/random.hpp"
#include "common/text.hpp"

namespace quornale::storage {

namespace {

// Checks names, finds free paths, lists folder trees and performs flushed writes and renames
// through direct POSIX calls, reporting failures as OS errors with the operation and path. Paths
// pass through CleanPath, mostly by way of JoinPath, so equal locations get equal spelling.
// ValidateSingleName runs before a caller's name is joined to a folder, because joining resolves
// ".." and could leave that folder. Existence checks mostly use lstat, so a link counts as itself
// and not as what it points to. Functions share no mutable state; the folder walk passes its own
// accumulator down the recursion.
constexpr size_t kMaxNameBytes = 255;

// The code arrives by value, so building the text here cannot disturb it. An "open" failure on
// /a/b gets the context "open /a/b".
Error osError(int err, std::string_view op, std::string_view path) {
  std::string ctx(op);
  ctx += " ";
  ctx += path;
  return Error::Os(err, ctx);
}

// Seconds are widened before multiplying, and the sub-millisecond part is dropped: 1 s and
// 500,999,999 ns give 1500.
int64_t mtimeMilli(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// One instance serves a whole walk; a failure at any depth discards what was gathered.
struct WalkState {
  std::string rootFull;
  FolderSnapshot out;
};

// Recurses with two parallel paths: dirFull for system calls and dirRel for the snapshot, empty at
// the root so that relative paths get no leading slash.
Status walkDir(WalkState& st, const std::string& dirFull, const std::string& dirRel) {
  auto names = ListNames(dirFull);
  if (!names) return Fail(names.error());
  // readdir order depends on the file system; sorting by bytes makes the snapshot order
  // repeatable.
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    std::string full = dirFull == "/" ? "/" + name : dirFull + "/" + name;
    std::string rel = dirRel.empty() ? name : dirRel + "/" + name;
    struct stat sb {};
    if (::lstat(full.c_str(), &sb) != 0) return Fail(osError(errno, "lstat", full));
    if (S_ISLNK(sb.st_mode)) return Fail(kErrSymlink);
    if (S_ISDIR(sb.st_mode)) {
      // Recorded before descending, so a reader of the list meets each folder before its contents,
      // and empty folders appear too.
      st.out.Entries.push_back({rel, full, true, 0});
      if (auto r = walkDir(st, full, rel); !r) return r;
      continue;
    }
    if (!S_ISREG(sb.st_mode)) return Fail(std::string(kErrSpecialFilePrefix) + rel);
    st.out.Entries.push_back({rel, full, false, static_cast<int64_t>(sb.st_size)});
    st.out.TotalBytes += static_cast<int64_t>(sb.st_size);
  }
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Status ValidateSingleName(std::string_view name) {
  // The empty test must come first, since back() below needs at least one character.
  if (name.empty() || name == "." || name == "..") return Fail(kErrInvalidName);
  if (name.size() > kMaxNameBytes) return Fail(kErrInvalidName);
  if (!IsValidUtf8(name)) return Fail(kErrInvalidName);
  if (name.back() == '.' || name.back() == ' ') return Fail(kErrInvalidName);
  for (char c : name) {
    // Where char is signed, bytes of multi-byte characters are negative and would count as control
    // characters: 0xC3 would be -61, below 32. As unsigned it is 195 and passes.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 32 || u == 127) return Fail(kErrInvalidName);
  }
  return Ok();
}

Result<TargetInfo> InspectTarget(std::string_view folder, std::string_view name) {
  if (auto v = ValidateSingleName(name); !v) return Fail(v.error());
  TargetInfo info;
  info.Path = JoinPath(folder, name);
  info.Name = std::string(name);
  struct stat sb {};
  if (::lstat(info.Path.c_str(), &sb) != 0) {
    // A missing target is a successful answer: Path and Name are filled and Exists stays false.
    // Other lstat errors fail, because they leave existence unknown.
    if (errno == ENOENT) return info;
    return Fail(osError(errno, "lstat", info.Path));
  }
  info.Exists = true;
  info.IsDir = S_ISDIR(sb.st_mode);
  info.IsSymlink = S_ISLNK(sb.st_mode);
  info.SizeBytes = static_cast<int64_t>(sb.st_size);
  info.ModifiedAtMilli = mtimeMilli(sb);
  info.Regular = S_ISREG(sb.st_mode);
  return info;
}

Result<std::string> KeepBothPath(std::string_view folder, std::string_view name) {
  static const std::set<std::string> kEmpty;
  return KeepBothPath(folder, name, kEmpty);
}

// Tries the plain name, then numbered ones, and returns the first free path. Nothing is created,
// so the answer describes only the moment of the check.
Result<std::string> KeepBothPath(std::string_view folder, std::string_view name,
                                 const std::set<std::string>& reserved) {
  if (auto v = ValidateSingleName(name); !v) return Fail(v.error());
  auto taken = [&](const std::string& candidate) -> Result<bool> {
    // Compared as whole strings, so reserved paths must have the cleaned form that JoinPath
    // returns.
    if (reserved.contains(candidate)) return true;
    struct stat sb {};
    if (::lstat(candidate.c_str(), &sb) == 0) return true;
    if (errno == ENOENT) return false;
    return Fail(osError(errno, "lstat", candidate));
  };
  std::string first = JoinPath(folder, name);
  auto t = taken(first);
  if (!t) return Fail(t.error());
  if (!*t) return first;

  std::string_view stem = name;
  std::string_view ext;
  // Only the last dot splits, and a leading dot does not: "a.tar.gz" becomes "a.tar (1).gz", while
  // ".profile" has no extension and becomes ".profile (1)".
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos && dot >= 1) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 1; n <= 999; ++n) {
    std::string suffix = " (" + std::to_string(n) + ")" + std::string(ext);
    // Only the stem is shortened, so number and extension survive. For " (1).txt", 8 bytes, the
    // stem may keep 255 - 8 = 247 bytes; " (10).txt" leaves 246, which is why the cut is redone
    // for each number.
    std::string candidateName = std::string(CutUtf8(stem, static_cast<int64_t>(kMaxNameBytes) -
                                                              static_cast<int64_t>(suffix.size()))) +
                                suffix;
    std::string candidate = JoinPath(folder, candidateName);
    auto tk = taken(candidate);
    if (!tk) return Fail(tk.error());
    if (!*tk) return candidate;
  }
  return Fail(kErrTooManyConflicts);
}

std::string randomHexToken(size_t nBytes) {
  return RandomHex(nBytes);
}

Result<FolderSnapshot> WalkFolderNoSymlinks(std::string_view root) {
  // Cleaning also drops a trailing slash; with it, lstat would follow a link to a folder and the
  // link check below would miss it.
  std::string cleaned = CleanPath(root);
  struct stat sb {};
  if (::lstat(cleaned.c_str(), &sb) != 0) return Fail(osError(errno, "lstat", cleaned));
  if (S_ISLNK(sb.st_mode)) return Fail(kErrSymlink);
  if (!S_ISDIR(sb.st_mode)) return Fail(kErrNotDirectory);
  std::string rootName = BaseName(cleaned);
  // Rejects roots without a usable name of their own, such as "/", "." or "..", even though they
  // are folders.
  if (auto v = ValidateSingleName(rootName); !v) return Fail(v.error());
  WalkState st;
  if (!cleaned.starts_with('/')) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(Error::Os(errno, "getwd"));
    // Entries promise absolute paths, so a relative root is anchored to the working directory
    // before the walk.
    cleaned = JoinPath(buf, cleaned);
  }
  st.rootFull = cleaned;
  st.out.RootName = rootName;
  if (auto r = walkDir(st, cleaned, ""); !r) return Fail(r.error());
  // The move is needed because a member of a local is not moved implicitly; without it the whole
  // entry list would be copied.
  return std::move(st.out);
}

// ---------------------------------------------------------------------------------------------
// Durable writes

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(osError(errno, "open", dir));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno; it has meaning only when rc is nonzero.
  int err = errno;
  ::close(fd);
  // Some file systems cannot flush a directory; the rename itself has still happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Fail(osError(err, "sync", dir));
  return Ok();
}

// The order is write, flush, close, rename, flush folder. The content must be on disk before the
// name points to it, or a crash could leave path naming incomplete data.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, bool syncFolder) {
  // Being in the same folder keeps the temporary file on the same file system, which rename
  // requires.
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears leftovers of an interrupted write. O_NOFOLLOW makes the open fail on a link
  // instead of truncating the file behind it.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(osError(errno, "open", tmp));
  auto failWith = [&](int err, std::string_view op) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(osError(err, op, tmp));
  };
  // The file may have existed with other permission bits; the umask may also have narrowed them.
  if (::fchmod(fd, mode) != 0) return failWith(errno, "chmod");
  int err = WriteFully(fd, bytes);
  if (err != 0) return failWith(err, "write");
  if (::fsync(fd) != 0) return failWith(errno, "sync");
  int rc = ::close(fd);
  // Marks the descriptor as gone even if close failed, so failWith does not close a number that
  // another thread may have reused.
  fd = -1;
  if (rc != 0) return failWith(errno, "close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::Os(err, "rename " + tmp + " " + path));
  }
  // An error from SyncDir is returned although path already holds the new content.
  return syncFolder ? SyncDir(DirName(path)) : Ok();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  int err = errno;
  // Only these codes mean that the flag is unsupported; others, EEXIST included, are final answers
  // and must not reach the fallback.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
    return Fail(Error::Os(err, "rename " + from + " " + to));
  }
  // The file system does not know RENAME_NOREPLACE. A hard link refuses an existing target
  // atomically for files; folders fall back to a check before the rename.
  struct stat sb {};
  if (::lstat(from.c_str(), &sb) != 0) return Fail(osError(errno, "lstat", from));
  if (!S_ISDIR(sb.st_mode)) {
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return Ok();
    }
    // Other link errors, for example on a file system without hard links, continue to the check
    // and plain rename below.
    if (errno == EEXIST) return Fail(Error::Os(EEXIST, "rename " + from + " " + to));
  }
  if (::lstat(to.c_str(), &sb) == 0) return Fail(Error::Os(EEXIST, "rename " + from + " " + to));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Error::Os(errno, "rename " + from + " " + to));
  return Ok();
}

bool IsExistsError(const Error& err) {
  return err.FindOsError() == EEXIST;
}
bool IsNotExistError(const Error& err) {
  return err.FindOsError() == ENOENT;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError(errno, "open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before data arrived, so the read is repeated.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(osError(err, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Paths and trees

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the preceding real element. With none left it is kept in a relative path
      // and dropped at the root: "a/../../b" gives "../b", "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

// A trailing slash counts as the last separator: "a/b/" gives "a/b", whereas BaseName strips it
// first and gives "b".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat sb {};
  // stat follows links here, so a link to a folder is accepted as an existing folder.
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return Ok();
    return Fail(osError(ENOTDIR, "mkdir", path));
  }
  std::string parent = DirName(path);
  // These cases end the recursion: DirName yields "." for a bare name and "/" for a top-level one.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another thread or process may have created the folder since the first check; that counts as
    // success.
    if (::lstat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return Ok();
    return Fail(osError(err, "mkdir", path));
  }
  return Ok();
}

Status RemoveAll(const std::string& path) {
  struct stat sb {};
  if (::lstat(path.c_str(), &sb) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(osError(errno, "lstat", path));
  }
  if (!S_ISDIR(sb.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(osError(errno, "unlinkat", path));
    return Ok();
  }
  // Deletion continues past a failing child to remove as much as possible, and the first error is
  // the one returned.
  Status first = Ok();
  if (auto names = ListNames(path)) {
    for (const auto& n : *names) {
      auto r = RemoveAll(path + "/" + n);
      if (!r && first) first = r;
    }
  } else if (names.error().FindOsError() != ENOENT) {
    first = Fail(names.error());
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    // After a child failed, rmdir fails merely because the folder is not empty; the child's error
    // tells more and is kept.
    if (first) return Fail(osError(errno, "unlinkat", path));
  }
  return first;
}

Result<std::vector<std::string>> ListNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(osError(errno, "open", dir));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error. Only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const struct dirent* de = ::readdir(d);
    if (de == nullptr) break;
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(osError(err, "readdirent", dir));
  return names;
}

Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res);
  if (rc != 0) return Fail(Error::Os(rc, "user: lookup home folder"));
  // A lookup can succeed without finding an entry: rc is 0 and res is null.
  if (res == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
    return Fail("$HOME is not defined");
  }
  // pw_dir points into buf, so the path is copied out before buf is released.
  return std::string(pw.pw_dir);
}

}  // namespace quornale::storage
