#include "engine/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "discovery/mdns.hpp"
#include "engine/platform.hpp"

namespace quornale::engine {

namespace {

constexpr size_t kMaxInstanceNameBytes = 63;

// Length of the UTF-8 sequence that ends at the end of s (at least 1).
size_t lastCharLength(std::string_view s) {
  size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[s.size() - n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A decoded settings file; nullopt members were missing (or null).
struct FileSettings {
  std::optional<std::string> deviceId, deviceName, receiveDir, themeMode;
  std::optional<bool> trustedAutoSave, closeToTray;
  std::vector<TrustedPeer> trustedPeers;
};

bool readString(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readBool(const Json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Strict typed decoding: a member of the wrong type makes the whole file unusable.
std::optional<FileSettings> decodeFile(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  FileSettings f;
  if (!readString(j, "deviceId", f.deviceId) || !readString(j, "deviceName", f.deviceName) ||
      !readString(j, "receiveDir", f.receiveDir) || !readString(j, "themeMode", f.themeMode) ||
      !readBool(j, "trustedAutoSave", f.trustedAutoSave) ||
      !readBool(j, "closeToTray", f.closeToTray)) {
    return std::nullopt;
  }
  auto it = j.find("trustedPeers");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      if (e.is_null()) {
        f.trustedPeers.push_back({});
        continue;
      }
      if (!e.is_object()) return std::nullopt;
      std::optional<std::string> fp, name, platform;
      if (!readString(e, "certSha256", fp) || !readString(e, "name", name) ||
          !readString(e, "platform", platform)) {
        return std::nullopt;
      }
      TrustedPeer p{fp.value_or(""), name.value_or(""), platform.value_or(""), 0};
      auto at = e.find("addedAtMilli");
      if (at != e.end() && !at->is_null()) {
        if (at->is_number_integer()) {
          p.AddedAtMilli = at->get<int64_t>();
        } else if (at->is_number_unsigned()) {
          return std::nullopt;  // beyond the signed 64-bit range
        } else {
          return std::nullopt;
        }
      }
      f.trustedPeers.push_back(std::move(p));
    }
  }
  return f;
}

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
  std::string_view t = TrimSpace(name);
  std::string kept;
  kept.reserve(t.size());
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '.' || c == '\\') continue;
    kept.push_back(c);
  }
  std::string out = trimmed(kept);
  while (out.size() > kMaxInstanceNameBytes) {
    out.resize(out.size() - lastCharLength(out));
    out = trimmed(out);
  }
  return out;
}

std::string sanitizeInstanceName(std::string_view name, std::string_view fallback) {
  return discovery::SanitizeInstanceName(name, fallback);
}

std::optional<std::string> normalizeFingerprint(std::string_view fp) {
  std::string n = AsciiLower(TrimSpace(fp));
  if (!IsLowerHex(n, 64)) return std::nullopt;
  return n;
}

bool isValidThemeMode(std::string_view mode) {
  return mode == "system" || mode == "light" || mode == "dark";
}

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
  const std::string fp = AsciiLower(TrimSpace(fingerprint));
  std::erase_if(s.TrustedPeers, [&](const TrustedPeer& p) { return p.CertSHA256 == fp; });
}

bool isTrustedIn(const Settings& s, std::string_view fingerprint) {
  auto fp = normalizeFingerprint(fingerprint);
  if (!fp) return false;
  for (const auto& p : s.TrustedPeers) {
    if (p.CertSHA256 == *fp) return true;
  }
  return false;
}

Result<std::string> deviceNameForSetter(std::string_view name) {
  std::string cleaned = cleanInstanceName(name);
  if (cleaned.empty()) return Fail("device name cannot be empty");
  return cleaned;
}

std::string defaultDeviceName(std::string_view hostName, std::string_view osName) {
  std::string name(hostName);
  if (name.size() >= 6 && name.ends_with(".local")) name.resize(name.size() - 6);
  if (TrimSpace(name).empty()) {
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

std::string encodeSettings(const Settings& s) { return DumpJson(SettingsToJson(s), 2); }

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
  const std::string data = encodeSettings(s);
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Os(errno, "open " + tmp));
  // A stale temporary file keeps its old mode through O_CREAT; the settings are private.
  if (::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Os(e, "chmod " + tmp));
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::Os(e, "write " + tmp));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Os(e, "sync " + tmp));
  }
  if (::close(fd) != 0) return Fail(Error::Os(errno, "close " + tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(Error::Os(errno, "rename " + tmp));
  return Ok();
}

Settings loadOrInitSettings(const std::string& path, bool useMachineID,
                            const SettingsEnvironment& env) {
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
      if (machineID.empty() && f->deviceId && !f->deviceId->empty()) s.DeviceID = *f->deviceId;
      if (f->deviceName && !TrimSpace(*f->deviceName).empty()) {
        s.DeviceName = sanitizeInstanceName(*f->deviceName, defName);
      }
      if (f->receiveDir && !TrimSpace(*f->receiveDir).empty()) s.ReceiveDir = *f->receiveDir;
      if (f->trustedAutoSave) s.TrustedAutoSave = *f->trustedAutoSave;
      for (const auto& p : f->trustedPeers) {
        auto fp = normalizeFingerprint(p.CertSHA256);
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
      if (f->themeMode && isValidThemeMode(*f->themeMode)) s.ThemeMode = *f->themeMode;
    }
  }
  // 6. Repair the file on every start; a failing write only costs the repair.
  (void)saveSettingsFile(path, s);
  return s;
}

}  // namespace quornale::engine
