#pragma once
// The sender tests' names for the shared temporary folder, file helpers and content (tests/support).
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace quornale::sender::testing {

using ::quornale::testing::Pattern;
using ::quornale::testing::ReadFile;
using ::quornale::testing::TempDir;

}  // namespace quornale::sender::testing
