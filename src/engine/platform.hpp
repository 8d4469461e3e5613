#pragma once
// The few system facts the engine reads directly, behind one small seam so tests can replace them.
#include <string>

#include "common/error.hpp"

namespace quornale::engine {

// The host name as the operating system reports it; empty on error.
std::string platformHostName();
// The operating system's name in lower case ("linux", "darwin").
std::string platformOSName();
// The machine-derived identifier for an application identifier.
Result<std::string> platformProtectedID(const std::string& appID);
// The user's default receive folder (created when missing).
Result<std::string> platformDefaultReceiveDir();
// The per-user configuration folder (created when missing, 0700).
Result<std::string> platformAppConfigDir();

// Creates dir with every missing parent; folders it creates get mode 0700, existing ones keep
// theirs. Fails with the system's error (also when a component is not a folder).
Status makePrivateDirs(const std::string& dir);

}  // namespace quornale::engine
