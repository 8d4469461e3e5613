/*
 * Puts the calling thread's earliest queued OpenSSL error, if there is one, behind a label and
 * empties the queue.
 */
#include "identity/openssl_error.hpp"

#include <openssl/err.h>

namespace quornale::identity::detail {

std::string OpensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace quornale::identity::detail
