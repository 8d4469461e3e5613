#pragma once
// The Boost.Asio side of IoRuntime, for units that run their work on it.
#include <boost/asio/io_context.hpp>

#include "common/io_runtime.hpp"

namespace quornale {

boost::asio::io_context& IoContextOf(IoRuntime& runtime);

}  // namespace quornale
