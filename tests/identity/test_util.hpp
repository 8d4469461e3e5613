#pragma once
// Helpers for the identity tests: the shared temporary folder and file helpers, and a way to run
// the openssl command-line tool.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quornale::identity::testing {

// A temporary folder and file helpers (tests/support).
using ::quornale::testing::ModeOf;
using ::quornale::testing::ReadFile;
using ::quornale::testing::TempDir;
using ::quornale::testing::WriteFile;

struct CommandResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

// Runs a shell command line (arguments are written by the tests themselves, never outside input).
inline CommandResult RunShell(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool HaveOpenSSLTool() {
  return RunShell("openssl version").exitCode == 0;
}

}  // namespace quornale::identity::testing
