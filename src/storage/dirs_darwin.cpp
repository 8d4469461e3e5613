// Folder locations on macOS: the user's Library/Application Support and Downloads folders.
#include "storage/fsatomic.hpp"

namespace quornale::storage {

// Builds per-app folder paths under the home folder and creates them before returning; a failed
// home lookup or creation returns the error instead of a path.
Result<std::string> AppConfigDir(std::string_view appName) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string dir = JoinPath(JoinPath(JoinPath(*home, "Library"), "Application Support"), appName);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  return dir;
}

Result<std::string> DefaultReceiveDir(std::string_view appName) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string dir = JoinPath(JoinPath(*home, "Downloads"), appName);
  // The mode applies only to folders created here; an existing one keeps its bits.
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(r.error());
  return dir;
}

}  // namespace quornale::storage
