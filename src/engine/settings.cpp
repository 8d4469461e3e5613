/*
 * Turns the settings file into a usable Settings value and back, and holds the rules for changing
 * one. At start loadOrInitSettings computes defaults, lays the decoded file over them member by
 * member and writes the result back. Later changes pass through the setter checks and the trust
 * functions, and encodeSettings and saveSettingsFile store them. Fingerprints are compared as
 * plain strings, so they have to be stored in the form normalizeFingerprint gives. The functions
 * work on the value they are handed and take no lock, so callers must keep concurrent changes
 * apart.
 */
#include "engine/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "discovery/mdns.hpp"
#include "engine/platform.hpp"
#include "storage/fsatomic.hpp"

namespace quornale::engine {

namespace {

// White space is trimmed as Unicode defines it everywhere a name or label is taken in, as the
// receiver and the advertisement do: a name of ideographic spaces is blank, not a name.
std::string trimmed(std::string_view s) {
  return std::string(TrimUnicodeSpace(s));
}

// A decoded settings file; nullopt members were missing (or null).
struct FileSettings {
  std::optional<std::string> deviceId, deviceName, receiveDir, themeMode;
  // Optional, so that a missing member can be told from false and leaves the default in place.
  std::optional<bool> trustedAutoSave, closeToTray;
  std::vector<TrustedPeer> trustedPeers;
};

// Strict typed decoding: a member of the wrong type makes the whole file unusable.
std::optional<FileSettings> decodeFile(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  FileSettings f;
  constexpr std::string_view kWhat = "settings";
  if (!ReadJsonString(j, "deviceId", f.deviceId, kWhat) ||
      !ReadJsonString(j, "deviceName", f.deviceName, kWhat) ||
      !ReadJsonString(j, "receiveDir", f.receiveDir, kWhat) ||
      !ReadJsonString(j, "themeMode", f.themeMode, kWhat) ||
      !ReadJsonBool(j, "trustedAutoSave", f.trustedAutoSave, kWhat) ||
      !ReadJsonBool(j, "closeToTray", f.closeToTray, kWhat)) {
    return std::nullopt;
  }
  auto it = j.find("trustedPeers");
  // A missing or null list means no trusted peers; any other type than an array refuses the file.
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      // A null entry becomes a blank peer and does not refuse the file. loadOrInitSettings drops
      // it later, as its empty fingerprint does not normalize.
      if (e.is_null()) {
        f.trustedPeers.push_back({});
        continue;
      }
      if (!e.is_object()) return std::nullopt;
      TrustedPeer p;
      if (!ReadJsonString(e, "certSha256", p.CertSHA256, kWhat) ||
          !ReadJsonString(e, "name", p.Name, kWhat) || !ReadJsonString(e, "platform", p.Platform, kWhat) ||
          !ReadJsonInt(e, "addedAtMilli", p.AddedAtMilli, kWhat)) {
        return std::nullopt;
      }
      f.trustedPeers.push_back(std::move(p));
    }
  }
  return f;
}

// ok tells only whether the file could be opened. An empty file gives ok with an empty string,
// which loadOrInitSettings treats like a missing one.
std::string readWholeFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string cleanInstanceName(std::string_view name) {
  return discovery::CleanInstanceName(name);
}

std::string sanitizeInstanceName(std::string_view name, std::string_view fallback) {
  return discovery::SanitizeInstanceName(name, fallback);
}

// Gives the one form in which fingerprints are stored and compared: trimmed, lower case, exactly
// 64 hexadecimal digits. Anything else, separators between the digits included, is nullopt.
std::optional<std::string> normalizeFingerprint(std::string_view fp) {
  std::string n = AsciiLower(TrimUnicodeSpace(fp));
  if (!IsLowerHex(n, 64)) return std::nullopt;
  return n;
}

bool isValidThemeMode(std::string_view mode) {
  return mode == "system" || mode == "light" || mode == "dark";
}

// Adds the peer or updates the entry with the same fingerprint, so trusting a device twice does
// not list it twice. An update keeps the original AddedAtMilli, and keeps the known platform when
// the new one is blank. The name is replaced in any case: a blank one becomes the first 8 digits
// of the fingerprint, such as "3fa90b17".
Status trustPeerIn(Settings& s, std::string_view fingerprint, std::string_view name,
                   std::string_view platform, int64_t nowMilli) {
  auto fp = normalizeFingerprint(fingerprint);
  if (!fp) return Fail("invalid peer certificate SHA-256");
  std::string n = trimmed(name);
  if (n.empty()) n = fp->substr(0, 8);
  std::string plat = trimmed(platform);
  for (auto& p : s.TrustedPeers) {
    if (p.CertSHA256 == *fp) {
      p.Name = n;
      if (!plat.empty()) p.Platform = plat;
      return Ok();
    }
  }
  s.TrustedPeers.push_back(TrustedPeer{*fp, n, plat, nowMilli});
  return Ok();
}

void untrustPeerIn(Settings& s, std::string_view fingerprint) {
  // Not checked for length or digits: a malformed fingerprint just matches no normalized entry,
  // and removing an unknown peer is no error.
  const std::string fp = AsciiLower(TrimUnicodeSpace(fingerprint));
  std::erase_if(s.TrustedPeers, [&](const TrustedPeer& p) { return p.CertSHA256 == fp; });
}

// A malformed fingerprint is untrusted. The stored side is compared as it stands, so an entry in
// upper case would not match.
bool isTrustedIn(const Settings& s, std::string_view fingerprint) {
  auto fp = normalizeFingerprint(fingerprint);
  if (!fp) return false;
  for (const auto& p : s.TrustedPeers) {
    if (p.CertSHA256 == *fp) return true;
  }
  return false;
}

// Returns the absolute, normalized path to store, after creating the folder and proving that a
// file can be made in it. A relative path is resolved against the current directory now, so the
// stored one does not change its meaning with a later start.
Result<std::string> receiveDirForSetter(std::string_view path) {
  if (IsBlank(path)) return Fail("receive folder cannot be empty");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Error::Os(ec.value(), "cannot use " + std::string(path)));
  abs = abs.lexically_normal();
  // Normalizing keeps a trailing slash, which leaves an empty file name: "/data/in/" becomes
  // "/data/in" here. The root "/" has no file name either and must stay as it is.
  if (!abs.has_filename() && abs.has_parent_path() && abs != abs.root_path()) abs = abs.parent_path();
  const std::string dir = abs.string();
  if (auto st = storage::MkdirAll(dir, 0755); !st) {
    return Fail(st.error().Wrap("cannot create receive folder " + dir));
  }
  // A folder can exist and still refuse new files (another owner, a read-only mount, a system
  // folder such as /proc/1): only a file actually created there shows that receives can land.
  const std::string probe = storage::JoinPath(dir, ".quornale-write-test-" + RandomHex(8));
  // O_EXCL makes the open fail if the name already exists, so the unlink below removes only a file
  // created here.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Error::Os(errno, "receive folder " + dir + " is not writable"));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return dir;
}

Result<std::string> deviceNameForSetter(std::string_view name) {
  // Cleaned before the test, so a name of which cleaning leaves nothing is refused as well.
  std::string cleaned = cleanInstanceName(name);
  if (cleaned.empty()) return Fail("device name cannot be empty");
  return cleaned;
}

// Examples: "studio.local" gives "studio"; an empty host name, or just ".local", with the system
// "linux" gives "Quornale Linux". The last fallback applies when sanitizing leaves nothing usable.
std::string defaultDeviceName(std::string_view hostName, std::string_view osName) {
  std::string name(hostName);
  if (name.size() >= 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  if (IsBlank(name)) {
    std::string os(osName);
    if (!os.empty() && os[0] >= 'a' && os[0] <= 'z') os[0] = static_cast<char>(os[0] - 'a' + 'A');
    name = "Quornale " + os;
  }
  return sanitizeInstanceName(name, "Quornale Desktop");
}

OrderedJson SettingsToJson(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  j["deviceId"] = s.DeviceID;
  j["deviceName"] = s.DeviceName;
  j["receiveDir"] = s.ReceiveDir;
  j["trustedAutoSave"] = s.TrustedAutoSave;
  // Left out when empty; decodeFile reads a missing list as an empty one, so the value survives
  // the round trip.
  if (!s.TrustedPeers.empty()) {
    OrderedJson arr = OrderedJson::array();
    for (const auto& p : s.TrustedPeers) {
      OrderedJson e = OrderedJson::object();
      e["certSha256"] = p.CertSHA256;
      e["name"] = p.Name;
      PutIfNotEmpty(e, "platform", p.Platform);
      e["addedAtMilli"] = p.AddedAtMilli;
      arr.push_back(std::move(e));
    }
    j["trustedPeers"] = std::move(arr);
  }
  j["closeToTray"] = s.CloseToTray;
  j["themeMode"] = s.ThemeMode;
  return j;
}

std::string encodeSettings(const Settings& s) {
  return DumpJson(SettingsToJson(s), 2);
}

// Takes the values as they are: unlike loadOrInitSettings it neither normalizes fingerprints nor
// replaces blank names or unknown theme modes. Missing members keep the defaults of Settings; one
// of the wrong type refuses the whole value.
std::optional<Settings> SettingsFromJson(const Json& value) {
  auto f = decodeFile(value);
  if (!f) return std::nullopt;
  Settings s;
  if (f->deviceId) s.DeviceID = *f->deviceId;
  if (f->deviceName) s.DeviceName = *f->deviceName;
  if (f->receiveDir) s.ReceiveDir = *f->receiveDir;
  if (f->trustedAutoSave) s.TrustedAutoSave = *f->trustedAutoSave;
  s.TrustedPeers = std::move(f->trustedPeers);
  if (f->closeToTray) s.CloseToTray = *f->closeToTray;
  if (f->themeMode) s.ThemeMode = *f->themeMode;
  return s;
}

Status saveSettingsFile(const std::string& path, const Settings& s) {
  // Through "<path>.tmp" (0600), a flush, the rename and a flush of the folder, so that a crash
  // leaves the old settings or the new ones and a finished write survives a power cut.
  return storage::WriteFileAtomic(path, encodeSettings(s), 0600);
}

// Does not report failure: each source that fails has a fallback, and the caller gets usable
// settings even when the file can be neither read nor written. A hook that is set in env replaces
// the matching platform call. A file that does not decode counts as absent, so step 6 writes the
// defaults in its place.
Settings loadOrInitSettings(const std::string& path, bool useMachineID, const SettingsEnvironment& env) {
  // 1. Default receive folder.
  std::string receiveDir;
  {
    auto dir = env.defaultReceiveDir ? env.defaultReceiveDir() : platformDefaultReceiveDir();
    if (dir && !dir->empty()) {
      receiveDir = *dir;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      receiveDir = (tmp && *tmp) ? tmp : "/tmp";
    }
  }
  // 2. Default device name.
  const std::string host = env.hostName ? env.hostName() : platformHostName();
  const std::string os = env.osName ? env.osName() : platformOSName();
  const std::string defName = defaultDeviceName(host, os);
  // 3. Device identifier.
  std::string machineID;
  if (useMachineID) {
    auto id = env.protectedID ? env.protectedID(kApplicationID) : platformProtectedID(kApplicationID);
    if (id) machineID = *id;
  }
  // 4. Defaults.
  Settings s;
  // Without a machine identifier this is a new random one on each start, until the file's own
  // replaces it below.
  s.DeviceID = machineID.empty() ? NewUUIDv4() : machineID;
  s.DeviceName = defName;
  s.ReceiveDir = receiveDir;

  // 5. The file.
  bool readOk = false;
  std::string raw = readWholeFile(path, readOk);
  if (readOk && !raw.empty()) {
    auto generic = ParseJson(raw);
    std::optional<FileSettings> f;
    if (generic) f = decodeFile(*generic);
    if (f) {
      // The machine's identifier wins over the file's, so a settings file copied to another
      // computer does not bring the old identity along. Only without one does the stored
      // identifier count, which keeps it the same from start to start.
      if (machineID.empty() && f->deviceId && !f->deviceId->empty()) s.DeviceID = *f->deviceId;
      if (f->deviceName && !IsBlank(*f->deviceName)) {
        s.DeviceName = sanitizeInstanceName(*f->deviceName, defName);
      }
      // Taken as stored: the folder is neither created nor probed here, as receiveDirForSetter
      // would do.
      if (f->receiveDir && !IsBlank(*f->receiveDir)) s.ReceiveDir = *f->receiveDir;
      if (f->trustedAutoSave) s.TrustedAutoSave = *f->trustedAutoSave;
      for (const auto& p : f->trustedPeers) {
        auto fp = normalizeFingerprint(p.CertSHA256);
        // An entry without a valid fingerprint could never match a peer; it is skipped, and step 6
        // removes it from the file too.
        if (!fp) continue;
        TrustedPeer n;
        n.CertSHA256 = *fp;
        n.Name = trimmed(p.Name);
        if (n.Name.empty()) n.Name = fp->substr(0, 8);
        n.Platform = trimmed(p.Platform);
        n.AddedAtMilli = p.AddedAtMilli;
        s.TrustedPeers.push_back(std::move(n));
      }
      if (f->closeToTray) s.CloseToTray = *f->closeToTray;
      // An unknown mode is ignored, not an error, and the default is written back in its place.
      if (f->themeMode && isValidThemeMode(*f->themeMode)) s.ThemeMode = *f->themeMode;
    }
  }
  // 6. Repair the file on every start; a failing write only costs the repair.
  if (auto st = saveSettingsFile(path, s); !st) log::Warn("settings", "not repaired: {}", st.error());
  return s;
}

}  // namespace quornale::engine
