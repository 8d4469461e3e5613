/*
 * Turns the kernel's routing notifications into change callbacks. StartLANWatch opens a netlink
 * socket and an eventfd and hands both to a NetlinkWatch, whose thread polls the pair: the socket
 * wakes it for changes, the eventfd for shutdown. The destructor signals the eventfd, joins the
 * thread and only then closes both descriptors.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/wake.hpp"
#include "engine/event_hub.hpp"
#include "engine/lan_watch.hpp"

namespace quornale::engine {

namespace {

class NetlinkWatch : public LANWatch {
 public:
  NetlinkWatch(int sock, int stop, std::function<void()> onChange)
      : sock_(sock), stop_(stop), onChange_(std::move(onChange)) {
    thread_ = std::thread([this] { run(); });
  }
  ~NetlinkWatch() override {
    WakeEventFd(stop_);
    // The join comes before the closes so that run() cannot poll a closed or reused descriptor. It
    // also means the watch must not be destroyed from inside onChange, which runs on this thread.
    if (thread_.joinable()) thread_.join();
    ::close(sock_);
    ::close(stop_);
  }

 private:
  void run() {
    EngineThreadMark mark;
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // Drain the whole burst (an address change comes with several messages), then report
      // once. An overrun (ENOBUFS) also means "something changed".
      bool any = false;
      for (;;) {
        // MSG_DONTWAIT ends the loop once the queue is empty. The messages are not parsed; their
        // arrival is all that counts.
        ssize_t n = ::recv(sock_, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
          any = true;
          continue;
        }
        break;
      }
      if (any) onChange_();
    }
  }

  int sock_;
  int stop_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<LANWatch>> StartLANWatch(std::function<void()> onChange) {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return Fail(Error::Os(errno, "netlink socket"));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0) {
    int err = errno;
    ::close(sock);
    return Fail(Error::Os(err, "netlink bind"));
  }
  int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(sock);
    return Fail(Error::Os(err, "eventfd"));
  }
  return std::unique_ptr<LANWatch>(new NetlinkWatch(sock, stop, std::move(onChange)));
}

}  // namespace quornale::engine
