// quornale-cli end to end, only inside a network lab: two hosts in their own namespaces on a
// private bridge, each running the real program with its own configuration folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "netlab/lab_program.hpp"
#include "netlab/netlab.hpp"

namespace quornale::cli {
namespace {

namespace fs = std::filesystem;
using netlab::NetLab;
using netlab::Process;

const std::string kCli = QUORNALE_CLI_PATH;

using netlab::program::Events;
using netlab::program::FindEvent;
using netlab::program::ProgramDir;
using netlab::program::ReadFile;
using netlab::program::WaitForEvent;
using netlab::program::WaitForEvents;
using netlab::program::WriteFile;

struct Host {
  std::string config;
  std::string inbox;
};

// In these tests host 0 receives and host 1 sends. A receiver is started with spawn() because it
// has to keep running while run() carries a sender through to its exit; history() then reads back
// what each side recorded.
class CliLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORNALE_NETLAB_REQUIRE();
    auto lab = NetLab::Create(2);
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
    // Both entries must be filled before the first run() below, since cli() takes the --config
    // folder from hosts_.
    hosts_[0] = {tmp_.join("a-config"), tmp_.join("a-inbox")};
    hosts_[1] = {tmp_.join("b-config"), tmp_.join("b-inbox")};
    // Two real machines have different names; the lab's hosts share this machine's host name,
    // and two devices announcing the same instance name would overwrite each other's records.
    ASSERT_EQ(run(0, {"settings", "name", "Alpha"}).exitCode, 0);
    ASSERT_EQ(run(1, {"settings", "name", "Beta"}).exitCode, 0);
  }

  // Builds the full command line for one host. The --json and --config options go before the
  // subcommand, and the JSON lines they produce are what Events() and WaitForEvent() look for in
  // the output.
  std::vector<std::string> cli(int host, std::vector<std::string> args) {
    std::vector<std::string> argv = {kCli, "--json", "--config", hosts_[host].config};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Process spawn(int host, std::vector<std::string> args) {
    // A helper that returns a value cannot use ASSERT, so a failed start is recorded with EXPECT
    // and an empty Process is returned. The test carries on and stops at its own next ASSERT on an
    // expected event.
    auto p = lab_->Spawn(host, cli(host, std::move(args)));
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : Process();
  }

  // Waits for the program to end, so it suits commands that finish by themselves. If the command
  // could not be executed, the failure is recorded and a default ExecResult comes back, so callers
  // still check exitCode.
  netlab::ExecResult run(int host, std::vector<std::string> args,
                         std::chrono::seconds timeout = std::chrono::seconds(120)) {
    auto r = lab_->Exec(host, cli(host, std::move(args)), timeout);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : netlab::ExecResult{};
  }

  // Stops a receiving program the way a user does (Ctrl-C) and expects a clean exit.
  void interrupt(Process& p) {
    ::kill(p.Pid(), SIGINT);
    // A failed ASSERT leaves only this helper, not the calling test; it keeps *rc from being read
    // when the wait ran out.
    auto rc = p.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(rc) << p.Output();
    EXPECT_EQ(*rc, 0) << p.Output();
  }

  // Starts a second program on the host's configuration folder, so the tests call it once the
  // sender or receiver using that folder has been stopped or has exited.
  std::vector<Json> history(int host) {
    auto r = run(host, {"history", "list"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<Json> out;
    for (auto& e : Events(r.output)) {
      if (e.value("event", "") == "record") out.push_back(e);
    }
    return out;
  }

  // Declared before lab_ because members are destroyed in reverse order: the lab goes first, and
  // the folder its programs work in goes after it.
  ProgramDir tmp_{"cli"};
  std::unique_ptr<NetLab> lab_;
  Host hosts_[2];
};

TEST_F(CliLab, DiscoverAndSendAFolderToANearbyDevice) {
  WriteFile(tmp_.join("album/one.txt"), "first file\n");
  // The content is 300003 bytes long, and the distinct ending makes a copy that lost its tail
  // differ in content as well as in length.
  WriteFile(tmp_.join("album/deep/two.bin"), std::string(300000, 'x') + "end");
  // No file lies below this folder, so it arrives only if folders are transferred in their own
  // right.
  fs::create_directories(tmp_.join("album/empty"));

  Process receiver = spawn(0, {"receive", "--dir", hosts_[0].inbox, "--accept", "all"});
  auto ready = WaitForEvent(receiver, "ready");
  ASSERT_TRUE(ready) << receiver.Output();
  EXPECT_EQ((*ready)["address"], lab_->Address(0));
  const std::string deviceId = (*ready)["deviceId"];
  const std::string fingerprint = (*ready)["fingerprint"];

  // The sender sees the receiver among its nearby devices.
  auto peers = run(1, {"peers", "--seconds", "6"});
  EXPECT_EQ(peers.exitCode, 0) << peers.output;
  // The checks in the loop run only for a matching device id. Without this flag, a peer list that
  // lacks the receiver would pass unnoticed.
  bool listed = false;
  for (auto& e : Events(peers.output)) {
    if (e.value("event", "") == "peer" && e.value("id", "") == deviceId) {
      listed = true;
      EXPECT_EQ(e["host"], lab_->Address(0));
      EXPECT_EQ(e["fingerprint"], fingerprint);
      EXPECT_EQ(e["platform"], "Linux");
      EXPECT_EQ(e["name"], "Alpha");
    }
  }
  EXPECT_TRUE(listed) << peers.output;

  // By name, the way a user types it.
  auto sent = run(1, {"send", "--to", "alpha", "--wait", "30", "--text", "hello there", tmp_.join("album")});
  ASSERT_EQ(sent.exitCode, 0) << sent.output << "\n--- receiver ---\n" << receiver.Output();
  ASSERT_TRUE(FindEvent(sent.output, "completed")) << sent.output;

  // The sender's own "completed" says nothing about how far the receiver's output has got, so the
  // receiver's event is awaited before its files are examined.
  auto done = WaitForEvent(receiver, "completed");
  ASSERT_TRUE(done) << receiver.Output();
  EXPECT_EQ((*done)["texts"], Json::array({"hello there"}));
  const std::string saved = hosts_[0].inbox + "/album";
  EXPECT_EQ((*done)["paths"], Json::array({saved}));
  EXPECT_EQ(ReadFile(saved + "/one.txt"), "first file\n");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 300 kB of content, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadFile(saved + "/deep/two.bin") == std::string(300000, 'x') + "end");
  EXPECT_TRUE(fs::is_directory(saved + "/empty"));
  interrupt(receiver);

  // Both histories hold the completed transfer, one received and one sent.
  auto rh = history(0);
  ASSERT_EQ(rh.size(), 1u);
  EXPECT_EQ(rh[0]["direction"], "receive");
  EXPECT_EQ(rh[0]["state"], "COMPLETED");
  // The text and the album are one item each: the folder counts once, although it holds two files.
  EXPECT_EQ(rh[0]["items"].size(), 2u);
  auto sh = history(1);
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_EQ(sh[0]["direction"], "send");
  EXPECT_EQ(sh[0]["state"], "COMPLETED");
  EXPECT_EQ(sh[0]["confirmedBytes"], sh[0]["totalBytes"]);
}

TEST_F(CliLab, SixDigitCodeIssuedOnOneHostResolvesOnTheOther) {
  WriteFile(tmp_.join("report.pdf"), std::string(70000, 'r'));
  Process receiver = spawn(0, {"code", "--dir", hosts_[0].inbox, "--accept", "all"});
  auto code = WaitForEvent(receiver, "code");
  ASSERT_TRUE(code) << receiver.Output();
  const std::string digits = (*code)["code"];
  // This has to stop the test on a wrong length, because substr(3) below throws on a string
  // shorter than three characters. For "123456" the expected display is "123 456".
  ASSERT_EQ(digits.size(), 6u);
  EXPECT_EQ((*code)["display"], digits.substr(0, 3) + " " + digits.substr(3));

  // Typed the way it is shown, with the space.
  auto sent = run(1, {"send", "--code", (*code)["display"].get<std::string>(), tmp_.join("report.pdf")});
  ASSERT_EQ(sent.exitCode, 0) << sent.output << "\n--- receiver ---\n" << receiver.Output();
  ASSERT_TRUE(WaitForEvent(receiver, "completed")) << receiver.Output();
  EXPECT_TRUE(ReadFile(hosts_[0].inbox + "/report.pdf") == std::string(70000, 'r'));
  interrupt(receiver);

  auto sh = history(1);
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_EQ(sh[0]["state"], "COMPLETED");
  // The record of a transfer sent by code names the peer by its address, not by the name "Alpha"
  // given in SetUp.
  EXPECT_TRUE(sh[0]["peerName"].get<std::string>().starts_with(lab_->Address(0) + ":"));
}

TEST_F(CliLab, InvitationTextWorksLikeACode) {
  WriteFile(tmp_.join("notes.txt"), "invited\n");
  Process receiver = spawn(0, {"code", "--dir", hosts_[0].inbox, "--accept", "all"});
  auto code = WaitForEvent(receiver, "code");
  ASSERT_TRUE(code) << receiver.Output();
  const std::string invitation = (*code)["invitation"];

  auto sent = run(1, {"send", "--code", invitation, tmp_.join("notes.txt")});
  ASSERT_EQ(sent.exitCode, 0) << sent.output << "\n--- receiver ---\n" << receiver.Output();
  ASSERT_TRUE(WaitForEvent(receiver, "completed")) << receiver.Output();
  EXPECT_EQ(ReadFile(hosts_[0].inbox + "/notes.txt"), "invited\n");

  // The token admits one guest session only.
  auto again = run(1, {"send", "--code", invitation, tmp_.join("notes.txt")});
  // Only failure is required here; the exact exit code is left open.
  EXPECT_NE(again.exitCode, 0) << again.output;
  interrupt(receiver);
}

TEST_F(CliLab, DecliningReceiverMakesTheSenderFail) {
  WriteFile(tmp_.join("unwanted.txt"), "no thanks\n");
  Process receiver = spawn(0, {"code", "--dir", hosts_[0].inbox, "--accept", "none"});
  auto code = WaitForEvent(receiver, "code");
  ASSERT_TRUE(code) << receiver.Output();

  auto sent = run(1, {"send", "--code", (*code)["code"].get<std::string>(), tmp_.join("unwanted.txt")});
  // A refusal by the other side has an exit code of its own, apart from the 2 that usage errors
  // give.
  EXPECT_EQ(sent.exitCode, 3) << sent.output;
  EXPECT_NE(sent.output.find("declined by receiver"), std::string::npos) << sent.output;
  ASSERT_TRUE(WaitForEvent(receiver, "declined")) << receiver.Output();
  EXPECT_FALSE(fs::exists(hosts_[0].inbox + "/unwanted.txt"));
  interrupt(receiver);

  auto rh = history(0);
  ASSERT_EQ(rh.size(), 1u);
  EXPECT_EQ(rh[0]["state"], "REJECTED");
  auto sh = history(1);
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_EQ(sh[0]["state"], "REJECTED");
  // The capital letter matters: the history stores this spelling, while the search in the sender's
  // output above is for the lower-case one, and both comparisons are case-sensitive.
  EXPECT_EQ(sh[0]["errorMessage"], "Declined by receiver");
}

}  // namespace
}  // namespace quornale::cli

namespace quornale::cli {
namespace {

TEST_F(CliLab, CtrlCWhileWaitingCancelsAndTellsTheReceiver) {
  WriteFile(tmp_.join("pending.txt"), "waiting\n");
  // An asking receiver whose answer never comes: its standard input stays open and silent.
  std::string receiverCmd;
  // Each argument is put in single quotes so that the shell passes it on unchanged, for example
  // 'code' '--dir'. This holds only while no argument contains a single quote itself.
  for (const auto& a : cli(0, {"code", "--dir", hosts_[0].inbox, "--accept", "ask"})) {
    receiverCmd += "'" + a + "' ";
  }
  // sleep writes nothing but holds the pipe open for 120 seconds. After that the receiver would
  // read end of input, so the steps up to the cancel must fit within that time.
  auto spawned = lab_->Spawn(0, {"sh", "-c", "sleep 120 | " + receiverCmd});
  ASSERT_TRUE(spawned) << spawned.error().Text();
  Process receiver = std::move(*spawned);
  auto code = WaitForEvent(receiver, "code");
  ASSERT_TRUE(code) << receiver.Output();

  auto sp = lab_->Spawn(
      1, cli(1, {"send", "--code", (*code)["code"].get<std::string>(), tmp_.join("pending.txt")}));
  ASSERT_TRUE(sp) << sp.error().Text();
  Process sender = std::move(*sp);
  // Both events are awaited before the interrupt, so that the cancel meets an offer the receiver
  // already knows about. An earlier signal could end the sender before there was anything to
  // cancel on the other side.
  ASSERT_TRUE(WaitForEvent(receiver, "offer")) << receiver.Output();
  ASSERT_TRUE(WaitForEvent(sender, "progress")) << sender.Output();
  ::kill(sender.Pid(), SIGINT);
  auto rc = sender.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(rc) << sender.Output();
  // 130 follows the shell convention of 128 plus the signal number, SIGINT being 2.
  EXPECT_EQ(*rc, 130) << sender.Output();
  EXPECT_NE(sender.Output().find("transfer cancelled"), std::string::npos) << sender.Output();

  // The receiver heard the cancel notice: its record ends as cancelled, nothing was saved.
  auto ended = WaitForEvent(receiver, "error");
  ASSERT_TRUE(ended) << receiver.Output();
  EXPECT_EQ((*ended)["state"], "CANCELLED");
  EXPECT_FALSE(fs::exists(hosts_[0].inbox + "/pending.txt"));
  // The process started here is a shell pipeline, so its exit is not held to the clean code 0 that
  // interrupt() expects.
  receiver.Kill(SIGINT);
  receiver.Wait(std::chrono::seconds(30));
  auto sh = history(1);
  ASSERT_EQ(sh.size(), 1u);
  EXPECT_EQ(sh[0]["state"], "CANCELLED");
}

}  // namespace
}  // namespace quornale::cli
