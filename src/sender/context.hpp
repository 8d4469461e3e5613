#pragma once
// The send client's names for the core's cancellation context (common/context.hpp).
#include "common/context.hpp"

namespace quornale::sender {

using quornale::Context;
using quornale::ContextPtr;
using quornale::SteadyTime;

}  // namespace quornale::sender
