#pragma once
// Whole-buffer writes to a file descriptor. write(2) and send(2) may write less than asked and may be
// interrupted by a signal; every caller that means "all of it or an error" uses these.
#include <cstdint>
#include <span>
#include <string_view>

namespace quornale {

// Writes all of `bytes` to `fd`. Returns 0, or the errno of the failing write (EIO when the kernel
// accepts nothing without saying why, which would otherwise loop forever).
int WriteFully(int fd, std::string_view bytes);
int WriteFully(int fd, std::span<const uint8_t> bytes);

// The same over a socket with send(2) and MSG_NOSIGNAL: a peer that went away is an EPIPE result,
// not a SIGPIPE that ends the process.
int SendFully(int fd, std::string_view bytes);

}  // namespace quornale
