// Folder locations on Linux, following the XDG base-directory and user-dirs conventions.
#include <cstdlib>
#include <string>

#include "storage/fsatomic.hpp"

namespace quornale::storage {

namespace {

// An environment value that the XDG conventions accept: set and absolute.
std::string xdgEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

std::string configHome(const std::string& home) {
  std::string c = xdgEnv("XDG_CONFIG_HOME");
  return c.empty() ? JoinPath(home, ".config") : c;
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file: a double-quoted "$HOME/..." or
// absolute path; anything else is ignored, as xdg-user-dirs readers do.
std::string downloadDirFromUserDirs(const std::string& file, const std::string& home) {
  auto text = ReadFile(file);
  if (!text) return {};
  std::string found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '"') continue;
    line.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (!closed) continue;
    if (value.starts_with("$HOME")) {
      std::string tail = value.substr(5);
      if (!tail.empty() && tail.front() != '/') continue;
      found = JoinPath(home, tail);
    } else if (value.starts_with('/')) {
      found = CleanPath(value);
    }
    // The last assignment in the file wins, as when the shell sources it.
  }
  return found;
}

}  // namespace

Result<std::string> AppConfigDir(std::string_view appName) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string dir = JoinPath(configHome(*home), appName);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  return dir;
}

Result<std::string> DefaultReceiveDir(std::string_view appName) {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  std::string downloads = xdgEnv("XDG_DOWNLOAD_DIR");
  if (downloads.empty())
    downloads = downloadDirFromUserDirs(JoinPath(configHome(*home), "user-dirs.dirs"), *home);
  if (downloads.empty()) downloads = JoinPath(*home, "Downloads");
  std::string dir = JoinPath(downloads, appName);
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(r.error());
  return dir;
}

}  // namespace quornale::storage
