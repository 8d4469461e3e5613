/*
 * Carries bytes between clients and a target port on loopback, with one accept thread and one
 * relay thread per connection. The accept loop dials the target, puts both sockets in a Link and
 * starts relay() on it. The public calls steer a running relay through that Link: its atomics, its
 * sockets and its wake pipe. The link list and the silence plan are shared under mu_. Sockets
 * close only after their thread is joined, so a relay cannot end up using a reused descriptor.
 */
#include "proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace quornale::reliability {

struct FaultProxy::Link {
  int client = -1;
  int server = -1;
  std::atomic<uint64_t> up{0};
  // With this default the test up <= silenceAfter holds for any count, so nothing is silenced.
  std::atomic<uint64_t> silenceAfter{UINT64_MAX};
  std::atomic<bool> cut{false};
  // The relay polls without a timeout; a byte written here makes it look at cut.
  int wake[2] = {-1, -1};
};

namespace {

// send may take part of the buffer, so this loops over the rest. MSG_NOSIGNAL turns a vanished
// peer into a false result instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

FaultProxy::FaultProxy(uint16_t targetPort) : target_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  socklen_t len = sizeof a;
  // The bind port is still zero, so the kernel picks a free one; getsockname then writes it into a
  // for Port().
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    throw std::runtime_error("proxy listen failed");
  }
  port_ = ntohs(a.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  (void)!::write(wakeFd_[1], "x", 1);
  // Joined first, so that links_ and threads_ can no longer grow while they are walked below.
  acceptThread_.join();
  {
    std::lock_guard lock(mu_);
    for (auto& l : links_) {
      l->cut = true;
      (void)!::write(l->wake[1], "x", 1);
    }
  }
  for (auto& t : threads_) t.join();
  for (auto& l : links_) {
    ::close(l->client);
    ::close(l->server);
    ::close(l->wake[0]);
    ::close(l->wake[1]);
  }
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void FaultProxy::acceptLoop() {
  while (!stop_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(target_);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(c);
      if (s >= 0) ::close(s);
      continue;
    }
    auto link = std::make_shared<Link>();
    link->client = c;
    link->server = s;
    if (::pipe2(link->wake, O_CLOEXEC) != 0) {
      ::close(c);
      ::close(s);
      continue;
    }
    // Held from the plan lookup to the push: a concurrent SilenceServerAfter either finds the link
    // or has its plan found here. links_.size() is the number this connection is about to get;
    // failed dials use up none.
    std::lock_guard lock(mu_);
    if (auto it = silencePlan_.find(links_.size()); it != silencePlan_.end()) {
      link->silenceAfter = it->second;
    }
    links_.push_back(link);
    threads_.emplace_back([this, link] { relay(link); });
  }
}

void FaultProxy::relay(const std::shared_ptr<Link>& l) {
  char buf[65536];
  bool clientOpen = true, serverOpen = true;
  while (!l->cut && (clientOpen || serverOpen)) {
    // poll skips a negative descriptor, so a side that has ended does not wake the loop again and
    // again.
    pollfd p[3] = {{clientOpen ? l->client : -1, POLLIN, 0},
                   {serverOpen ? l->server : -1, POLLIN, 0},
                   {l->wake[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents || l->cut) break;
    if (p[0].revents) {
      const ssize_t n = ::recv(l->client, buf, sizeof buf, 0);
      if (n <= 0) {
        // Only this direction ends: the half-close passes the end on, and replies still flow until
        // the server closes too.
        clientOpen = false;
        ::shutdown(l->server, SHUT_WR);
      } else {
        l->up += static_cast<uint64_t>(n);
        if (!SendAll(l->server, buf, static_cast<size_t>(n))) break;
      }
    }
    // Silenced bytes are still read, so the server does not block on a full socket. With
    // afterUpBytes 100, replies pass at up 100 and are dropped from 101.
    if (p[1].revents) {
      const ssize_t n = ::recv(l->server, buf, sizeof buf, 0);
      if (n <= 0) {
        serverOpen = false;
        ::shutdown(l->client, SHUT_WR);
      } else if (l->up <= l->silenceAfter) {
        if (!SendAll(l->client, buf, static_cast<size_t>(n))) break;
      }
    }
  }
  ::shutdown(l->client, SHUT_RDWR);
  ::shutdown(l->server, SHUT_RDWR);
}

void FaultProxy::SilenceServerAfter(size_t conn, uint64_t afterUpBytes) {
  std::lock_guard lock(mu_);
  silencePlan_[conn] = afterUpBytes;
  if (conn < links_.size()) links_[conn]->silenceAfter = afterUpBytes;
}

void FaultProxy::Cut(size_t conn) {
  std::lock_guard lock(mu_);
  if (conn >= links_.size()) return;
  // Set before the wake-ups, so the relay sees it when it runs. The shutdowns free a relay blocked
  // in send, the pipe byte one blocked in poll.
  links_[conn]->cut = true;
  ::shutdown(links_[conn]->client, SHUT_RDWR);
  ::shutdown(links_[conn]->server, SHUT_RDWR);
  (void)!::write(links_[conn]->wake[1], "x", 1);
}

uint64_t FaultProxy::UpBytes(size_t conn) const {
  std::lock_guard lock(mu_);
  return conn < links_.size() ? links_[conn]->up.load() : 0;
}

size_t FaultProxy::Connections() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

}  // namespace quornale::reliability
