#pragma once
#include <string>

#include "common/error.hpp"

namespace quornale::engine {
// The discovery layer's machine identifier (kept in one file so the seam is obvious).
Result<std::string> machineProtectedID(const std::string& appID);
}  // namespace quornale::engine
