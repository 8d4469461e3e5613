#pragma once
// The engine tests' names for the shared temporary folder and file helpers (tests/support).
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quornale::engine::testing {

using ::quornale::testing::ReadFile;
using ::quornale::testing::TempDir;
using ::quornale::testing::WriteFile;

}  // namespace quornale::engine::testing
