#pragma once
// Helpers shared by the discovery tests: temp folders, fake programs, waiting for conditions.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace quornale::discovery::testing {

// A temporary folder for one test (tests/support).
using TempDir = ::quornale::testing::TempDir;

// Puts a folder in front of PATH for the lifetime of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& dir) {
    const char* old = getenv("PATH");
    had_ = old != nullptr;
    if (old) old_ = old;
    std::string next = dir + (old ? ":" + old_ : std::string());
    setenv("PATH", next.c_str(), 1);
  }
  ~PathPrefix() {
    if (had_) {
      setenv("PATH", old_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Polls cond until it holds or the (generous) limit passes.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quornale::discovery::testing
