/*
 * Repeats a write or send until the whole buffer has gone out or a call fails, and returns 0 or an
 * errno value. The public functions differ in the system call they hand to loopFully.
 */
#include "common/fd_io.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace quornale {

namespace {

template <typename Op>
int loopFully(const char* p, size_t left, Op op) {
  while (left > 0) {
    const ssize_t n = op(p, left);
    if (n < 0) {
      // A signal arrived before any byte moved, so the same range is tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int WriteFully(int fd, std::string_view bytes) {
  return loopFully(bytes.data(), bytes.size(), [fd](const char* p, size_t n) { return ::write(fd, p, n); });
}

int WriteFully(int fd, std::span<const uint8_t> bytes) {
  return WriteFully(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

int SendFully(int fd, std::string_view bytes) {
  return loopFully(bytes.data(), bytes.size(),
                   [fd](const char* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); });
}

}  // namespace quornale
