#pragma once
// What the tests that run the real programs inside a lab share: a folder for their configuration
// and files, file helpers, and reading the programs' --json output (one object per line with an
// "event" member), including bounded waits for a background program's events.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "netlab/netlab.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quornale::netlab::program {

// A folder for the programs' configurations and files (tests/support).
using ProgramDir = ::quornale::testing::TempDir;

// File helpers (tests/support).
using ::quornale::testing::ReadFile;
using ::quornale::testing::WriteFile;

// The JSON events of a program's output; only those named `name` unless it is empty.
inline std::vector<Json> Events(const std::string& output, const std::string& name = "") {
  std::vector<Json> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != '{') continue;
    auto j = ParseJson(line);
    if (j && j->is_object() && (name.empty() || j->value("event", "") == name)) out.push_back(*j);
  }
  return out;
}

// The nth event named `name`, if printed.
inline std::optional<Json> FindEvent(const std::string& output, const std::string& name, size_t nth = 0) {
  auto all = Events(output, name);
  if (all.size() <= nth) return std::nullopt;
  return all[nth];
}

// Waits (bounded) until a background program has printed `count` events named `name`, or has
// ended; returns those printed.
inline std::vector<Json> WaitForEvents(Process& p, const std::string& name, size_t count = 1,
                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto found = Events(p.Output(), name);
    if (found.size() >= count || !p.Running() || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits (bounded) for a background program's nth event named `name`.
inline std::optional<Json> WaitForEvent(Process& p, const std::string& name, size_t nth = 0,
                                        std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto found = WaitForEvents(p, name, nth + 1, limit);
  if (found.size() <= nth) return std::nullopt;
  return found[nth];
}

}  // namespace quornale::netlab::program
