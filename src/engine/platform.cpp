#include "engine/platform.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include "common/encoding.hpp"
#include "storage/fsatomic.hpp"
#include "discovery/machineid.hpp"

namespace quornale::engine {

std::string platformHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return buf;
}

std::string platformOSName() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux";
  return AsciiLower(u.sysname);
}

Result<std::string> platformProtectedID(const std::string& appID) { return discovery::ProtectedID(appID); }

Result<std::string> platformDefaultReceiveDir() { return storage::DefaultReceiveDir("Quornale"); }

Result<std::string> platformAppConfigDir() { return storage::AppConfigDir("Quornale"); }

}  // namespace quornale::engine
