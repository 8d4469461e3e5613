// Self-test of the network lab: hosts reach each other over the lab bridge, multicast stays
// inside it, and nothing is left behind.
#include "netlab/netlab.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

namespace quornale::netlab {
namespace {

bool NamespaceExists(const std::string& ns) {
  struct stat st {};
  return stat(("/run/netns/" + ns).c_str(), &st) == 0;
}

// A UDP socket bound to port on all addresses, with a 10-second receive limit.
int BoundUdp(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(NetLab, UnicastAndMulticastDatagramsCrossTheBridge) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  NetLab& l = **lab;

  // The receiver socket is made in host 1 and used from this thread: it stays in host 1.
  auto rx = l.RunIn(1, [] {
    int fd = BoundUdp(5353);
    if (fd >= 0) {
      ip_mreqn mreq{};
      inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
      mreq.imr_ifindex = static_cast<int>(if_nametoindex("eth0"));
      if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        close(fd);
        return -1;
      }
    }
    return fd;
  });
  ASSERT_TRUE(rx) << rx.error().Text();
  ASSERT_GE(*rx, 0);

  auto sent = l.RunIn(0, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, l.Address(1).c_str(), &to.sin_addr);
    bool ok = sendto(fd, "unicast", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 7;
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ok = ok && sendto(fd, "multicast", 9, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 9;
    close(fd);
    return ok;
  });
  ASSERT_TRUE(sent && *sent);

  for (const char* want : {"unicast", "multicast"}) {
    char buf[64] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(*rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_GT(n, 0) << "no datagram within 10 s";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
    char src[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    EXPECT_EQ(std::string(src), l.Address(0));
  }
  close(*rx);
}

TEST(NetLab, NamespacesAndSpawnedProcessesGoAwayWithTheLab) {
  QUORNALE_NETLAB_REQUIRE();
  std::vector<std::string> names;
  Process sleeper;
  {
    std::vector<HostOptions> hosts(2);
    hosts[0].ifname = "en0";
    hosts[1].address = "100.72.0.5/24";
    auto lab = NetLab::Create(hosts);
    ASSERT_TRUE(lab) << lab.error().Text();
    names = {(*lab)->Namespace(0), (*lab)->Namespace(1)};
    for (const auto& n : names) EXPECT_TRUE(NamespaceExists(n)) << n;
    EXPECT_EQ((*lab)->Address(1), "100.72.0.5");
    auto shown = (*lab)->Exec(0, {"ip", "-4", "addr", "show", "dev", "en0"});
    ASSERT_TRUE(shown);
    EXPECT_NE(shown->output.find((*lab)->Address(0)), std::string::npos) << shown->output;

    auto p = (*lab)->Spawn(1, {"sleep", "600"});
    ASSERT_TRUE(p) << p.error().Text();
    sleeper = std::move(*p);
    EXPECT_TRUE(sleeper.Running());
  }
  for (const auto& n : names) EXPECT_FALSE(NamespaceExists(n)) << n;
  // Killed by the lab, the sleeper ends by SIGKILL at once; had it outlived the lab, Wait would
  // time out instead (an error too, so the reason is what tells the two apart).
  auto code = sleeper.Wait(std::chrono::seconds(10));
  ASSERT_FALSE(code) << "the spawned program exited by itself with " << *code;
  EXPECT_EQ(code.error().Text(), "process ended by signal " + std::to_string(SIGKILL))
      << "the spawned program outlived its lab";
}

TEST(NetLab, RunInPropagatesResultsAndExceptions) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(1);
  ASSERT_TRUE(lab) << lab.error().Text();
  auto index = (*lab)->RunIn(0, [] { return if_nametoindex("eth0"); });
  ASSERT_TRUE(index);
  EXPECT_NE(*index, 0u);
  EXPECT_THROW((void)(*lab)->RunIn(0, [] { throw std::runtime_error("boom"); }), std::runtime_error);
}

// Builds a lab in a child process, which then dies by `sig`; returns the lab's namespaces.
std::vector<std::string> LabOfDyingChild(int sig) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    auto lab = NetLab::Create(1);
    if (lab) {
      std::string names = (*lab)->Namespace(0) + "\n";
      if (write(fds[1], names.data(), names.size()) < 0) _exit(3);
    }
    close(fds[1]);
    raise(sig);
    _exit(2);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out.empty()) return {};
  return {out.substr(0, out.find('\n'))};
}

TEST(NetLab, AKilledProcessLeavesNothingBehind) {
  QUORNALE_NETLAB_REQUIRE();
  // SIGTERM runs the signal path in the dying process itself.
  auto names = LabOfDyingChild(SIGTERM);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(NamespaceExists(names[0]));

  // SIGKILL cannot be caught: the next lab sweeps what the dead process left.
  names = LabOfDyingChild(SIGKILL);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(NamespaceExists(names[0]));
  auto lab = NetLab::Create(1);
  ASSERT_TRUE(lab) << lab.error().Text();
  EXPECT_FALSE(NamespaceExists(names[0]));
}

}  // namespace
}  // namespace quornale::netlab
