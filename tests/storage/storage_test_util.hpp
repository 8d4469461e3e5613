#pragma once
// Temporary folders and small file helpers for the storage tests, on top of tests/support.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/fsatomic.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quornale::storage::testing {

// The shared temporary folder (tests/support), with paths below it as strings, which is what
// the storage functions take.
class TempDir : public ::quornale::testing::TempDir {
 public:
  explicit TempDir(const std::string& base = "") : ::quornale::testing::TempDir("storage", base) {}
  std::string operator/(const std::string& rel) const { return join(rel); }
};

using ::quornale::testing::ModeOf;

// The whole content of a file (the storage library has a ReadFile of its own, hence the name).
inline std::string ReadText(const std::string& path) {
  return ::quornale::testing::ReadFile(path);
}

// Writes a file with the given permission bits, making its parent folders 0755 first.
inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  (void)MkdirAll(DirName(path), 0755);
  ::quornale::testing::WriteFile(path, text);
  ::chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
  struct stat sb {};
  return ::lstat(path.c_str(), &sb) == 0;
}

// The names in a folder, sorted.
inline std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Sets an environment variable for the lifetime of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace quornale::storage::testing
