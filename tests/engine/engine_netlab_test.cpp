// The engine in a network namespace of the test's own: where discovery cannot run, the engine
// still starts and receives; only the nearby list is missing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/engine.hpp"
#include "engine/temp_dir.hpp"
#include "netlab/netlab.hpp"

namespace quornale::engine {
namespace {

using netlab::NetLab;
using testing::TempDir;

TEST(EngineLab, DiscoveryThatCannotStartIsTolerated) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(1);
  ASSERT_TRUE(lab) << lab.error().Text();
  // Another program holds the mDNS port without sharing it, so discovery cannot bind.
  auto blocker = (*lab)->RunIn(0, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
  ASSERT_TRUE(blocker && *blocker >= 0);
  TempDir dir;
  auto started = (*lab)->RunIn(0, [&] {
    EngineOptions o;
    o.configDir = dir.path();
    o.listenAddress = "0.0.0.0:0";
    o.enableDiscovery = true;
    o.enablePinResponder = false;
    o.serveClients = false;
    o.settingsEnv.hostName = [] { return std::string("lab"); };
    o.settingsEnv.osName = [] { return std::string("linux"); };
    o.settingsEnv.defaultReceiveDir = [&] { return Result<std::string>(dir.join("inbox")); };
    return StartEngine(o);
  });
  ASSERT_TRUE(started) << started.error().Text();
  ASSERT_TRUE(*started) << started->error().Text();
  auto& e = **started;
  EXPECT_FALSE(e->DiscoveryRunning());
  EXPECT_GT(e->LANStatus().port, 0);  // the receiver runs all the same
  auto again = (*lab)->RunIn(0, [&] { return e->StartDiscovery(); });
  ASSERT_TRUE(again);
  ASSERT_FALSE(*again) << "discovery started after all";
  EXPECT_EQ(again->error().Text(), "bind 0.0.0.0:5353: Address already in use");
  e->Close();
  ::close(*blocker);
}

}  // namespace
}  // namespace quornale::engine
