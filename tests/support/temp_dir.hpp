#pragma once
// A fresh folder for one test, removed with everything in it when the test ends. Its name carries
// a tag and the process id, so parallel test processes (ctest -j) never meet.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/files.hpp"

namespace quornale::testing {

class TempDir {
 public:
  // Under `base` when given (a particular file system, say), else the system temporary folder.
  explicit TempDir(std::string_view tag = "test", const std::string& base = "") {
    const std::filesystem::path parent =
        base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string templ =
        (parent / ("quornale-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr)
      throw std::runtime_error("cannot make a folder in " + parent.string());
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    // Folders a test left without write permission must not keep their content.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return std::filesystem::path(path_) / rel; }
  std::string join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes a file (making its parent folders) and returns its full path.
  std::string Write(std::string_view rel, std::string_view content, bool executable = false) const {
    const std::string full = join(rel);
    WriteFile(full, content);
    if (executable) ::chmod(full.c_str(), 0755);
    return full;
  }
  std::string Read(std::string_view rel) const { return ReadFile(join(rel)); }
  std::string Mkdir(std::string_view rel) const {
    const std::string full = join(rel);
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  std::string path_;
};

}  // namespace quornale::testing
