#pragma once
// A device identifier that is stable for one machine and one application: an application-keyed
// HMAC-SHA256 of the platform UUID, shaped like a UUID. On Linux the platform UUID is the
// systemd/D-Bus machine id; the macOS ioreg path is kept (and its output parser tested).
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace quornale::discovery {

struct MachineIDOptions {
  // Files holding the platform UUID, tried in order.
  std::vector<std::string> machineIDFiles = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::string ioregPath = "/usr/sbin/ioreg";
};

// UUID-shaped identifier for the application identifier, or the first failure.
Result<std::string> ProtectedID(const std::string& appID, const MachineIDOptions& options = {});

// Trim, lower-case, group the first 32 characters 8-4-4-4-12; fails with
// "unexpected protected machine id length: N" when shorter.
Result<std::string> formatUUIDFromHex(std::string_view hex);

// Lower-case hex HMAC-SHA256 keyed with the machine identifier over the application identifier.
std::string protectCompatible(std::string_view appID, std::string_view machineID);

// The platform UUID from the machine-id files (Linux's machine-id facility).
Result<std::string> linuxMachineID(const std::vector<std::string>& files);

// Runs ioreg and parses its output.
Result<std::string> darwinAbsoluteIoregID(const std::string& ioregPath = "/usr/sbin/ioreg");
// The IOPlatformUUID value of `ioreg -rd1 -c IOPlatformExpertDevice` output.
Result<std::string> parseIoregOutput(std::string_view output);

}  // namespace quornale::discovery
