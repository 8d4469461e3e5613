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
#include "support/wait.hpp"

namespace quornale::discovery::testing {

// A temporary folder for one test and bounded waits (tests/support).
using ::quornale::testing::TempDir;
using ::quornale::testing::WaitUntil;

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

}  // namespace quornale::discovery::testing
