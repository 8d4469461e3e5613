/*
 * Answers the engine's questions about its host through gethostname, uname and the discovery and
 * storage helpers, and builds private folder chains. No state is kept here between calls.
 */
#include "engine/platform.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <unistd.h>
#include <cerrno>

#include "common/encoding.hpp"
#include "discovery/machineid.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::engine {

std::string platformHostName() {
  char buf[256] = {};
  // One byte is held back, so a cut-off name still ends in zero.
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

std::string platformOSName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  return AsciiLower(u.sysname);
}

Result<std::string> platformProtectedID(const std::string& appID) {
  return discovery::ProtectedID(appID);
}

Result<std::string> platformDefaultReceiveDir() {
  return storage::DefaultReceiveDir("Quornale");
}

Status makePrivateDirs(const std::string& dir) {
  if (dir.empty()) return Fail(Error::Os(ENOENT, "create configuration folder"));
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = dir.find('/', pos + 1);
    // For "/a/b" the prefixes are "/a", then "/a/b"; the last has no slash after it, so next is
    // npos and the loop ends.
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), 0700) == 0) continue;
    // Kept before stat can overwrite errno.
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Fail(Error::Os(err == EEXIST ? ENOTDIR : err, "create " + path));
  }
  return Ok();
}

Result<std::string> platformAppConfigDir() {
  return storage::AppConfigDir("Quornale");
}

}  // namespace quornale::engine
