// The folder lock, the lock file's description of its owner, and the way a program becomes the
// owner or a client.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/fd_io.hpp"
#include "common/json.hpp"
#include "common/sha256.hpp"
#include "engine/owner.hpp"
#include "engine/owner_socket.hpp"
#include "engine/platform.hpp"

namespace quornale::engine {

// Builds a lock from an open, already locked descriptor, which the new object then owns and
// closes.
struct LockAccess {
  static std::shared_ptr<FolderLock> Make(std::string dir, int fd) {
    std::shared_ptr<FolderLock> l(new FolderLock());
    l->dir_ = std::move(dir);
    l->fd_ = fd;
    return l;
  }
};

namespace {

// A description never needs more; a larger file is not one.
constexpr size_t kMaxDescription = 16384;

std::string lockPath(const std::string& dir) {
  return (std::filesystem::path(dir) / kOwnerLockFileName).string();
}

// A length of 0 reaches to the end of the file however long it grows, so even the empty, just
// created file is covered. The zeroed structure also leaves l_pid at 0, which the F_OFD_ commands
// require.
flock wholeFile(short type) {
  flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

// Gives an empty description instead of an error when there is nothing readable. Whether the
// folder is owned is told by the lock, never by this text.
OwnerInfo readDescription(int fd) {
  OwnerInfo info;
  // A text longer than this is cut off by the read, and the cut text then fails to parse.
  std::string text(kMaxDescription, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  if (n <= 0) return info;
  text.resize(static_cast<size_t>(n));
  // The owner may be rewriting it right now: a torn text reads as "not described yet".
  auto j = ParseJson(text);
  if (!j || !j->is_object()) return info;
  info.pid = static_cast<int>(JsonIntOr(*j, "pid"));
  info.program = JsonStringOr(*j, "program");
  info.socketPath = JsonStringOr(*j, "socket");
  info.transient = JsonBoolOr(*j, "transient");
  return info;
}

// Asks whether a write lock could be had, without taking it, so a read-only descriptor is enough.
// The kernel answers F_UNLCK when nobody stands in the way. A query that fails counts as not held.
bool lockHeldBy(int fd, OwnerInfo* info) {
  flock q = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_GETLK, &q) != 0) return false;
  if (q.l_type == F_UNLCK) return false;
  if (info) *info = readDescription(fd);
  return true;
}

// Brings different spellings of one folder to the same text, since OwnerSocketPath() hashes it.
// Links are resolved as far as the path exists; when that fails, the path is only tidied, and at
// worst it is used as given.
std::string absoluteFolder(const std::string& dir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dir, ec);
  if (ec) return dir;
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

}  // namespace

std::string DescribeOwner(const OwnerInfo& owner) {
  // An owner that holds the lock but has not described itself yet has no pid to show.
  if (owner.pid <= 0) return "another program";
  return fmt::format("{} (pid {})", owner.program.empty() ? std::string("another program") : owner.program,
                     owner.pid);
}

FolderLock::~FolderLock() {
  Release();
}

// May be called more than once: the descriptor is set to -1, and the destructor then finds nothing
// to do. The lock file itself stays in the folder, as only the lock on it counts.
void FolderLock::Release() {
  if (fd_ < 0) return;
  // Closing the only handle of the open file description drops its lock.
  ::close(fd_);
  fd_ = -1;
}

bool FolderLock::Held() const {
  return fd_ >= 0;
}

Status FolderLock::Describe(const OwnerInfo& info) {
  if (fd_ < 0) return Fail("the folder lock is released");
  OrderedJson j = OrderedJson::object();
  // The pid comes from this process and not from the argument, whose pid is ignored.
  j["pid"] = static_cast<int>(::getpid());
  j["program"] = info.program;
  j["socket"] = info.socketPath;
  j["transient"] = info.transient;
  const std::string text = DumpJson(j) + "\n";
  // Readers take a torn text for "not described yet" and look again.
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return Fail(Error::Os(errno, "describe the folder's owner"));
  }
  if (::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) {
    return Fail(Error::Os(errno, "describe the folder's owner"));
  }
  return Ok();
}

// Tries once, without waiting. The result holds either the lock or a description of the present
// holder, which may be empty; an error means that neither could be found out.
Result<LockAttempt> TryLockFolder(const std::string& configDir) {
  if (auto st = makePrivateDirs(configDir); !st) return Fail(st.error());
  const std::string path = lockPath(configDir);
  // Creates the file on first use, readable and writable by its user alone. O_NOFOLLOW makes the
  // open fail if the name is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EACCES) {
    // Another user's folder: its lock can still be looked at.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail(Error::Os(errno, "open " + path));
    OwnerInfo holder;
    const bool held = lockHeldBy(fd, &holder);
    ::close(fd);
    if (held) return LockAttempt{nullptr, holder};
    // The lock is free but cannot be taken without write access, so this is an error and not a
    // missing owner.
    return Fail(Error::Os(EACCES, "lock " + path));
  }
  if (fd < 0) return Fail(Error::Os(errno, "open " + path));
  flock fl = wholeFile(F_WRLCK);
  // The lock belongs to the open file description, so a second attempt within this same process is
  // turned down as well.
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    return LockAttempt{LockAccess::Make(configDir, fd), std::nullopt};
  }
  // Kept aside because close() may change errno. EAGAIN and EACCES both mean that another holder
  // has the lock.
  const int err = errno;
  if (err != EAGAIN && err != EACCES) {
    ::close(fd);
    return Fail(Error::Os(err, "lock " + path));
  }
  OwnerInfo holder = readDescription(fd);
  ::close(fd);
  return LockAttempt{nullptr, holder};
}

// Only looks, and creates nothing. A description left by a program that died is not reported,
// because its lock went with it. A file that cannot be opened also counts as no owner.
std::optional<OwnerInfo> FindOwner(const std::string& configDir) {
  const int fd = ::open(lockPath(configDir).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  OwnerInfo info;
  const bool held = lockHeldBy(fd, &info);
  ::close(fd);
  if (!held) return std::nullopt;
  return info;
}

// The same folder leads to the same name in the owner and in its clients. The 16 hex digits keep
// the name short and let the sockets of several folders share one directory. A given socketDir
// takes precedence over the runtime folder.
std::string OwnerSocketPath(const std::string& configDir, const std::string& socketDir) {
  const std::string folder = absoluteFolder(configDir);
  Sha256 h;
  h.Update(folder);
  const std::string name = "quornale-" + h.FinishHex().substr(0, 16) + ".sock";
  std::string base = socketDir;
  if (base.empty()) {
    // The per-user runtime folder is private and emptied at logout; without one the socket sits
    // beside the lock it belongs to.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // The variable counts only as an absolute path to an existing directory.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
      base = runtime;
    } else {
      base = folder;
    }
  }
  return (std::filesystem::path(base) / name).string();
}

// Makes a single attempt and never takes the lock; a folder nobody owns is an error here, while
// OwnOrConnect() would become its owner.
Result<std::unique_ptr<OwnerClient>> ConnectToOwner(const std::string& configDir, ClientOptions options) {
  auto owner = FindOwner(configDir);
  if (!owner) return Fail("no program owns the configuration folder " + configDir);
  if (owner->socketPath.empty()) {
    return Fail(fmt::format("{} owns the configuration folder {} and serves no other programs",
                            DescribeOwner(*owner), configDir));
  }
  bool refused = false;
  return owner_detail::ConnectClient(owner->socketPath, options, &refused);
}

// Alternates between taking the lock and connecting to whoever holds it, until one of them works.
// On success exactly one of the two pointers in the result is set.
Result<FolderAccess> OwnOrConnect(const std::string& configDir, OwnOrConnectOptions options) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options.wait;
  bool noted = false;
  for (;;) {
    auto attempt = TryLockFolder(configDir);
    if (!attempt) return Fail(attempt.error());
    if (attempt->lock) return FolderAccess{std::move(attempt->lock), nullptr};
    // Always present at this point: TryLockFolder() gives a holder whenever it gives no lock.
    const OwnerInfo holder = *attempt->holder;
    Error lastError = Error::Plain("it does not answer");
    if (!holder.socketPath.empty()) {
      bool refused = false;
      auto client = owner_detail::ConnectClient(holder.socketPath, options.client, &refused);
      if (client) return FolderAccess{nullptr, std::move(*client)};
      // A refusal is final, unlike a connection that fails, which the next round tries again.
      if (refused) {
        return Fail(fmt::format("{} owns the configuration folder {} and refused this program: {}",
                                DescribeOwner(holder), configDir, client.error().Text()));
      }
      lastError = client.error();
    }
    // An offline command holds the folder for milliseconds; an owner that is starting or stopping
    // does not answer yet or any more. Either way the folder is free again soon.
    if (options.cancelled && options.cancelled()) return Fail(Error::Cancelled());
    const auto now = std::chrono::steady_clock::now();
    // Tested after the attempt, so even a wait of zero tries the lock and the socket once.
    if (now >= deadline) {
      return Fail(fmt::format("the configuration folder {} is in use by {}: {}", configDir,
                              DescribeOwner(holder), lastError.Text()));
    }
    // With a wait of two seconds the caller hears of the holder once, after about half a second;
    // shorter waits pass silently.
    if (!noted && options.onWait && now - start >= std::chrono::milliseconds(500)) {
      noted = true;
      options.onWait(holder);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// ---------------------------------------------------------------------------------------------
// Socket helpers

namespace owner_detail {

// Builds a socket address even for a path that does not fit sun_path, which has 108 bytes on
// Linux. The parent directory is then opened and the name goes through /proc: with descriptor 9, a
// 30-character name makes 46 characters. The directory stays open as long as the address object,
// which must therefore outlive the bind() or connect().
Result<UnixAddress> UnixAddress::For(const std::string& path) {
  UnixAddress a;
  a.addr_.sun_family = AF_UNIX;
  std::string target = path;
  // Equal length is already too long, since the closing zero needs a byte too.
  if (target.size() >= sizeof(a.addr_.sun_path)) {
    const auto p = std::filesystem::path(path);
    a.dirFd_ = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a.dirFd_ < 0) return Fail(Error::Os(errno, "open " + p.parent_path().string()));
    target = fmt::format("/proc/self/fd/{}/{}", a.dirFd_, p.filename().string());
    if (target.size() >= sizeof(a.addr_.sun_path)) return Fail("socket name too long: " + path);
  }
  std::memcpy(a.addr_.sun_path, target.data(), target.size());
  a.len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size() + 1);
  return a;
}

UnixAddress::UnixAddress(UnixAddress&& other) noexcept
    : addr_(other.addr_), len_(other.len_), dirFd_(other.dirFd_) {
  // The copied path may name the directory by its descriptor number, so the number moves along and
  // the old object must not close it.
  other.dirFd_ = -1;
}

UnixAddress::~UnixAddress() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

// The kernel recorded these credentials when the peer connected or, for the listening side, when
// it called listen(); the peer cannot choose what is reported.
Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::Os(errno, "read the peer's credentials"));
  }
  return cred.uid;
}

Status WriteAll(int fd, std::string_view data) {
  if (int err = SendFully(fd, data); err != 0) return Fail(Error::Os(err, "write to the owner"));
  return Ok();
}

}  // namespace owner_detail

}  // namespace quornale::engine
