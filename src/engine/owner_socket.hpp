#pragma once
// Local-socket details shared by the owner's server and its clients. Internal to the engine.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "engine/owner.hpp"

namespace quornale::engine::owner_detail {

// A filesystem socket address. A path longer than sockaddr_un holds is reached through an open
// handle of its folder ("/proc/self/fd/N/name"), which binds and connects the same file.
class UnixAddress {
 public:
  static Result<UnixAddress> For(const std::string& path);
  UnixAddress(UnixAddress&& other) noexcept;
  UnixAddress& operator=(UnixAddress&&) = delete;
  ~UnixAddress();
  const sockaddr* Addr() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t Len() const { return len_; }

 private:
  UnixAddress() = default;
  sockaddr_un addr_{};
  socklen_t len_ = 0;
  int dirFd_ = -1;
};

// The uid of the process at the other end of a connected local socket.
Result<uid_t> PeerUid(int fd);

// Writes everything (blocking socket), without SIGPIPE.
Status WriteAll(int fd, std::string_view data);

// Connects to an owner's socket, greets it and returns the client. `refused` is set when the
// owner answered and turned this program away (retrying would not help).
Result<std::unique_ptr<OwnerClient>> ConnectClient(const std::string& socketPath,
                                                   const ClientOptions& options, bool* refused);

}  // namespace quornale::engine::owner_detail
