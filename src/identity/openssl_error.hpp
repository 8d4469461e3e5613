#pragma once
// OpenSSL failures as text, for the identity library's own error values.
#include <string>
#include <string_view>

namespace quornale::identity::detail {

// The most recent OpenSSL error after `what`, clearing the queue.
std::string OpensslError(std::string_view what);

}  // namespace quornale::identity::detail
