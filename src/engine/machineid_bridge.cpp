/*
 * Answers every request for a machine identifier with an error.
 */
#include "engine/machineid_bridge.hpp"

namespace quornale::engine {
Result<std::string> machineProtectedID(const std::string&) {
  return Fail("machine identifier unavailable");
}
}  // namespace quornale::engine
