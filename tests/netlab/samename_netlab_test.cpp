// Devices that share a name on one network, each running the real program in its own namespace
// with its own configuration folder (so its own certificate and device id). Default device names
// come from host names, which repeat on real networks; such devices must still find each other,
// and a send by device id must reach the device meant.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "netlab/lab_program.hpp"
#include "netlab/netlab.hpp"

namespace quornale::netlab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kCli = QUORNALE_CLI_PATH;

using netlab::program::Events;
using netlab::program::FindEvent;
using netlab::program::ProgramDir;
using netlab::program::ReadFile;
using netlab::program::WaitForEvent;
using netlab::program::WaitForEvents;
using netlab::program::WriteFile;

class SameNameLab : public ::testing::Test {
 protected:
  static constexpr int kHosts = 2;

  void SetUp() override {
    QUORNALE_NETLAB_REQUIRE();
    auto lab = NetLab::Create(kHosts);
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
    for (int i = 0; i < kHosts; ++i) {
      config_[i] = tmp_.join("config" + std::to_string(i));
      inbox_[i] = tmp_.join("inbox" + std::to_string(i));
      ASSERT_EQ(Run(i, {"settings", "name", "Studio"}).exitCode, 0);
    }
  }

  std::vector<std::string> Cli(int host, std::vector<std::string> args) {
    std::vector<std::string> argv = {kCli, "--json", "--config", config_[host]};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ExecResult Run(int host, std::vector<std::string> args) {
    auto r = lab_->Exec(host, Cli(host, std::move(args)), 120s);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : ExecResult{};
  }
  Process Spawn(int host, std::vector<std::string> args) {
    auto p = lab_->Spawn(host, Cli(host, std::move(args)));
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : Process();
  }

  ProgramDir tmp_{"same"};
  std::unique_ptr<NetLab> lab_;
  std::string config_[kHosts];
  std::string inbox_[kHosts];
};

TEST_F(SameNameLab, TwoDevicesWithOneNameFindEachOtherAndASendByIdReachesTheOneMeant) {
  Process receivers[kHosts];
  std::string ids[kHosts], fingerprints[kHosts];
  for (int i = 0; i < kHosts; ++i) {
    receivers[i] = Spawn(i, {"receive", "--dir", inbox_[i], "--accept", "all"});
    auto ready = WaitForEvents(receivers[i], "ready");
    ASSERT_EQ(ready.size(), 1u) << receivers[i].Output();
    EXPECT_EQ(ready[0]["deviceName"], "Studio");
    ids[i] = ready[0]["deviceId"];
    fingerprints[i] = ready[0]["fingerprint"];
    // The first holds the name; the second, started beside it, is announced under a new one and
    // says so. The name users see stays the device name.
    if (i == 0) {
      EXPECT_FALSE(ready[0].contains("instanceName")) << ready[0].dump();
    } else {
      EXPECT_EQ(ready[0].value("instanceName", ""), "Studio (2)") << ready[0].dump();
    }
  }
  ASSERT_NE(ids[0], ids[1]);

  // Both ways: each lists the other, under the name its user gave it.
  for (int i = 0; i < kHosts; ++i) {
    const int other = 1 - i;
    auto peers = Run(i, {"peers", "--seconds", "6"});
    EXPECT_EQ(peers.exitCode, 0) << peers.output;
    bool listed = false;
    for (const auto& p : Events(peers.output, "peer")) {
      EXPECT_NE(p["id"], ids[i]) << "a device lists itself";
      if (p["id"] != ids[other]) continue;
      listed = true;
      EXPECT_EQ(p["name"], "Studio");
      EXPECT_EQ(p["host"], lab_->Address(other));
      EXPECT_EQ(p["fingerprint"], fingerprints[other]);
      // Told apart from the device that holds the plain name.
      if (other == 1) {
        EXPECT_EQ(p.value("instanceName", ""), "Studio (2)") << p.dump();
      } else {
        EXPECT_FALSE(p.contains("instanceName")) << p.dump();
      }
    }
    EXPECT_TRUE(listed) << "host " << i << " does not see host " << other << ":\n" << peers.output;
  }

  // A send by id reaches that device, and only that one.
  for (int i = 0; i < kHosts; ++i) {
    const int to = 1 - i;
    const std::string text = "for device " + std::to_string(to);
    auto sent = Run(i, {"send", "--to", ids[to], "--wait", "30", "--text", text});
    ASSERT_EQ(sent.exitCode, 0) << sent.output << "\n--- receiver ---\n" << receivers[to].Output();
    auto done = WaitForEvents(receivers[to], "completed");
    ASSERT_EQ(done.size(), 1u) << receivers[to].Output();
    EXPECT_EQ(done[0]["texts"], Json::array({text}));
  }
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_EQ(Events(receivers[i].Output(), "completed").size(), 1u) << receivers[i].Output();
    ::kill(receivers[i].Pid(), SIGINT);
    auto rc = receivers[i].Wait(30s);
    ASSERT_TRUE(rc) << receivers[i].Output();
    EXPECT_EQ(*rc, 0) << receivers[i].Output();
  }
}

}  // namespace
}  // namespace quornale::netlab
