#pragma once
// The persisted settings of one device ("desktop-settings.json") and the trust list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace quornale::engine {

inline constexpr const char* kSettingsFileName = "desktop-settings.json";
// Reverse-domain application identifier fed to the machine identifier.
inline constexpr const char* kApplicationID = "app.quornale.didizevuvavez";

struct TrustedPeer {
  std::string CertSHA256;
  std::string Name;
  std::string Platform;
  int64_t AddedAtMilli = 0;

  bool operator==(const TrustedPeer&) const = default;
};

struct Settings {
  std::string DeviceID;
  std::string DeviceName;
  std::string ReceiveDir;
  bool TrustedAutoSave = true;
  std::vector<TrustedPeer> TrustedPeers;
  bool CloseToTray = true;
  std::string ThemeMode = "system";

  bool operator==(const Settings&) const = default;
};

// Where loadOrInitSettings gets its defaults from. Every member left empty uses the real system
// (host name, operating system name, machine identifier, the user's download folder); tests
// replace them.
struct SettingsEnvironment {
  std::function<std::string()> hostName;
  std::function<std::string()> osName;  // lower case, e.g. "linux", "darwin"
  std::function<Result<std::string>(const std::string& appID)> protectedID;
  std::function<Result<std::string>()> defaultReceiveDir;
};

// Never fails: missing, unreadable or malformed files yield the defaults, and the repaired
// settings are written back (a failing write is ignored).
Settings loadOrInitSettings(const std::string& path, bool useMachineID, const SettingsEnvironment& env = {});
// Writes the file whole through "<path>.tmp" (0600) and a rename.
Status saveSettingsFile(const std::string& path, const Settings& s);
// The exact bytes of the settings file: declared key order, two-space indentation, no newline at
// the end, "trustedPeers" left out when empty.
std::string encodeSettings(const Settings& s);
// The settings as the file holds them, and back through the file's checked reader (members that
// are missing keep the defaults of Settings; nullopt for a value the file reader would refuse).
// Other programs of the configuration folder receive settings in this form.
nlohmann::ordered_json SettingsToJson(const Settings& s);
std::optional<Settings> SettingsFromJson(const nlohmann::json& value);

// The default device name for a host name (see loadOrInitSettings), given the OS name.
std::string defaultDeviceName(std::string_view hostName, std::string_view osName);

// Trims and lower-cases; nullopt unless exactly 64 hexadecimal digits remain.
std::optional<std::string> normalizeFingerprint(std::string_view fp);

// The cleaning steps of instance names without any fallback: may return an empty text.
std::string cleanInstanceName(std::string_view name);
// Instance-name cleaning with a fallback; never empty.
std::string sanitizeInstanceName(std::string_view name, std::string_view fallback);

bool isValidThemeMode(std::string_view mode);

// The trust-list rules on a settings value; the engine applies them under its lock.
// trustPeerIn fails with "invalid peer certificate SHA-256" and then changes nothing.
Status trustPeerIn(Settings& s, std::string_view fingerprint, std::string_view name,
                   std::string_view platform, int64_t nowMilli);
void untrustPeerIn(Settings& s, std::string_view fingerprint);
bool isTrustedIn(const Settings& s, std::string_view fingerprint);
// The name stored by SetDeviceName, or "device name cannot be empty".
Result<std::string> deviceNameForSetter(std::string_view name);
// The receive folder a setter stores: the path made absolute and normalised, created with its
// missing parents (0755), and proven writable by creating and removing a probe file in it. Every
// front end checks a new receive folder here before storing it, so that a folder where no
// transfer could land is refused with the reason at once instead of at the first receive.
Result<std::string> receiveDirForSetter(std::string_view path);

}  // namespace quornale::engine
