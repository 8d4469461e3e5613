// One owner per configuration folder, with the real program: a running receiver owns its folder
// and the other commands on that folder become its clients. Every program runs inside the lab's
// namespaces; the transfers between them go over the namespace's loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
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
using namespace std::chrono_literals;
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

class OwnerLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORNALE_NETLAB_REQUIRE();
    auto lab = NetLab::Create(1);
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_EQ(run(name, {"settings", "name", std::string("Device ") + name}).exitCode, 0);
    }
  }

  std::string config(const std::string& name) const { return tmp_.join(name + "-config"); }
  std::string inbox(const std::string& name) const { return tmp_.join(name + "-inbox"); }

  // The program on a folder; the socket goes into the folder unless runtimeDir names another place.
  std::vector<std::string> cli(const std::string& name, std::vector<std::string> args,
                               const std::string& runtimeDir = {}) const {
    std::vector<std::string> argv = {"env"};
    if (runtimeDir.empty()) {
      argv.insert(argv.end(), {"-u", "XDG_RUNTIME_DIR"});
    } else {
      argv.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
    }
    argv.insert(argv.end(), {kCli, "--json", "--config", config(name)});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  Process spawn(const std::string& name, std::vector<std::string> args, const std::string& runtimeDir = {}) {
    auto p = lab_->Spawn(0, cli(name, std::move(args), runtimeDir));
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : Process();
  }

  netlab::ExecResult run(const std::string& name, std::vector<std::string> args,
                         const std::string& runtimeDir = {}) {
    auto r = lab_->Exec(0, cli(name, std::move(args), runtimeDir), 120s);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : netlab::ExecResult{};
  }

  // A receiver that accepts everything into its inbox; returns its "ready" event.
  Json startReceiver(Process& p, const std::string& name, const std::string& runtimeDir = {}) {
    p = spawn(name, {"receive", "--accept", "all", "--dir", inbox(name)}, runtimeDir);
    auto ready = WaitForEvent(p, "ready");
    EXPECT_TRUE(ready) << p.Output();
    return ready.value_or(Json::object());
  }

  std::vector<std::string> sendTo(const Json& ready, std::vector<std::string> what) {
    std::vector<std::string> args = {"send",
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(ready.value("port", 0)),
                                     "--fingerprint",
                                     ready.value("fingerprint", "")};
    args.insert(args.end(), what.begin(), what.end());
    return args;
  }

  void interrupt(Process& p) {
    ::kill(p.Pid(), SIGINT);
    auto rc = p.Wait(30s);
    ASSERT_TRUE(rc) << p.Output();
    EXPECT_EQ(*rc, 0) << p.Output();
  }

  std::vector<Json> records(const std::string& name, bool trash = false) {
    auto r = run(name, {"history", trash ? "trash" : "list"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return Events(r.output, "record");
  }

  Json lockFile(const std::string& name) {
    auto j = ParseJson(ReadFile(config(name) + "/owner.lock"));
    return j ? *j : Json::object();
  }

  ProgramDir tmp_{"own"};
  std::unique_ptr<NetLab> lab_;
};

TEST_F(OwnerLab, HistoryDeleteThroughTheOwnerSurvivesItsNextSave) {
  Process owner;
  const Json ready = startReceiver(owner, "a");
  WriteFile(tmp_.join("first.txt"), "first\n");
  WriteFile(tmp_.join("second.txt"), "second\n");

  auto sent = run("b", sendTo(ready, {tmp_.join("first.txt")}));
  ASSERT_EQ(sent.exitCode, 0) << sent.output << owner.Output();
  auto got = WaitForEvent(owner, "completed");
  ASSERT_TRUE(got) << owner.Output();
  const std::string firstID = (*got)["historyId"];
  const std::string saved = inbox("a") + "/first.txt";
  ASSERT_EQ(ReadFile(saved), "first\n");

  // Deleted by another program while the receiver runs: the receiver's store does it.
  auto del = run("a", {"history", "delete", firstID.substr(0, 8)});
  ASSERT_EQ(del.exitCode, 0) << del.output;
  auto trashed = FindEvent(del.output, "trashed");
  ASSERT_TRUE(trashed) << del.output;
  EXPECT_EQ((*trashed)["id"], firstID);
  EXPECT_FALSE(fs::exists(saved));

  // The receiver's next save rewrites the history file; the deletion stays.
  auto again = run("b", sendTo(ready, {tmp_.join("second.txt")}));
  ASSERT_EQ(again.exitCode, 0) << again.output << owner.Output();
  auto second = WaitForEvent(owner, "completed", 1);
  ASSERT_TRUE(second) << owner.Output();
  interrupt(owner);

  // Read back without an owner, from the file.
  auto inTrash = records("a", true);
  ASSERT_EQ(inTrash.size(), 1u);
  EXPECT_EQ(inTrash[0]["id"], firstID);
  ASSERT_EQ(inTrash[0]["items"].size(), 1u);
  const std::string vault = inTrash[0]["items"][0].value("trashedPath", "");
  EXPECT_TRUE(vault.starts_with(config("a") + "/trash/")) << vault;
  EXPECT_EQ(ReadFile(vault), "first\n");
  auto listed = records("a");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], (*second)["historyId"]);
  EXPECT_EQ(listed[0]["state"], "COMPLETED");
}

TEST_F(OwnerLab, ADeleteWhoseHistoryWriteFailsStillReportsTheMove) {
  Process owner;
  const Json ready = startReceiver(owner, "a");
  std::vector<std::string> ids;
  for (const char* name : {"one.txt", "two.txt"}) {
    WriteFile(tmp_.join(name), name);
    auto sent = run("b", sendTo(ready, {tmp_.join(name)}));
    ASSERT_EQ(sent.exitCode, 0) << sent.output << owner.Output();
    auto got = WaitForEvent(owner, "completed", ids.size());
    ASSERT_TRUE(got) << owner.Output();
    ids.push_back((*got)["historyId"]);
  }
  // A folder where the history's temporary file must go makes every write fail, for root too.
  const std::string blocker = config("a") + "/didizevuvavez-history.json.tmp";
  auto deleteWithFailingWrite = [&](const std::string& id, const std::string& file) {
    ASSERT_TRUE(fs::create_directory(blocker));
    auto del = run("a", {"history", "delete", id});
    fs::remove(blocker);
    // The files went into the trash: that is the outcome, the failed write only a warning.
    EXPECT_EQ(del.exitCode, 0) << del.output;
    auto trashed = FindEvent(del.output, "trashed");
    ASSERT_TRUE(trashed) << del.output;
    EXPECT_EQ((*trashed)["id"], id);
    EXPECT_TRUE((*trashed).value("warning", "").starts_with("the history could not be saved: "))
        << del.output;
    EXPECT_FALSE(fs::exists(inbox("a") + "/" + file));
  };
  deleteWithFailingWrite(ids[0], "one.txt");  // through the owner
  interrupt(owner);
  deleteWithFailingWrite(ids[1], "two.txt");  // on its own, no owner
}

TEST_F(OwnerLab, OwnerReceivingWhileASecondProgramSendsThroughIt) {
  // The receiver asks on its standard input: a pipe the test answers through when it wants.
  const std::string fifo = tmp_.join("answers");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int answers = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(answers, 0);
  std::string command = "exec";
  for (const auto& a : cli("a", {"receive", "--accept", "ask", "--dir", inbox("a")}))
    command += " '" + a + "'";
  auto spawned = lab_->Spawn(0, {"sh", "-c", command + " < '" + fifo + "'"});
  ASSERT_TRUE(spawned) << spawned.error().Text();
  Process owner = std::move(*spawned);
  auto readyA = WaitForEvent(owner, "ready");
  ASSERT_TRUE(readyA) << owner.Output();
  Process other;
  const Json readyC = startReceiver(other, "c");

  // An offer to the owner waits for its answer: its record is active meanwhile.
  WriteFile(tmp_.join("incoming.txt"), "incoming\n");
  auto senderB = lab_->Spawn(0, cli("b", sendTo(*readyA, {tmp_.join("incoming.txt")})));
  ASSERT_TRUE(senderB);
  ASSERT_TRUE(WaitForEvent(owner, "offer")) << owner.Output();

  // A send from the owner's folder, by a second program, runs in the owner.
  WriteFile(tmp_.join("outgoing.txt"), "outgoing\n");
  auto out = run("a", sendTo(readyC, {tmp_.join("outgoing.txt")}));
  ASSERT_EQ(out.exitCode, 0) << out.output;
  ASSERT_TRUE(FindEvent(out.output, "sending")) << out.output;
  ASSERT_TRUE(FindEvent(out.output, "completed")) << out.output;
  EXPECT_FALSE(Events(out.output, "progress").empty()) << out.output;
  ASSERT_TRUE(WaitForEvent(other, "completed")) << other.Output();

  ASSERT_EQ(::write(answers, "y\n", 2), 2);
  auto rc = senderB->Wait(60s);
  ASSERT_TRUE(rc) << senderB->Output();
  EXPECT_EQ(*rc, 0) << senderB->Output();
  ASSERT_TRUE(WaitForEvent(owner, "completed")) << owner.Output();

  auto check = [&](const std::vector<Json>& recs) {
    ASSERT_EQ(recs.size(), 2u);
    int sends = 0, receives = 0;
    for (const auto& r : recs) {
      EXPECT_EQ(r["state"], "COMPLETED") << r.dump();
      EXPECT_EQ(r["confirmedBytes"], r["totalBytes"]) << r.dump();
      if (r["direction"] == "send") {
        ++sends;
        EXPECT_EQ(r["peerName"], "127.0.0.1:" + std::to_string(readyC.value("port", 0)));
      } else {
        ++receives;
        EXPECT_EQ(r["peerName"], "Device b");
      }
    }
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(receives, 1);
  };
  check(records("a"));  // through the owner
  interrupt(owner);
  ::close(answers);
  interrupt(other);
  check(records("a"));  // from the file
  EXPECT_EQ(ReadFile(inbox("a") + "/incoming.txt"), "incoming\n");
  EXPECT_EQ(ReadFile(inbox("c") + "/outgoing.txt"), "outgoing\n");
}

TEST_F(OwnerLab, CtrlCOfAClientCancelsTheOwnersSendAndTellsTheReceiver) {
  Process owner;
  startReceiver(owner, "a");
  // A receiver that asks and never gets an answer: its standard input stays open and silent.
  std::string command = "sleep 120 |";
  for (const auto& a : cli("c", {"receive", "--accept", "ask", "--dir", inbox("c")}))
    command += " '" + a + "'";
  auto spawned = lab_->Spawn(0, {"sh", "-c", command});
  ASSERT_TRUE(spawned) << spawned.error().Text();
  Process asking = std::move(*spawned);
  auto readyC = WaitForEvent(asking, "ready");
  ASSERT_TRUE(readyC) << asking.Output();

  WriteFile(tmp_.join("pending.txt"), "waiting\n");
  auto client = lab_->Spawn(0, cli("a", sendTo(*readyC, {tmp_.join("pending.txt")})));
  ASSERT_TRUE(client);
  ASSERT_TRUE(WaitForEvent(asking, "offer")) << asking.Output();
  ASSERT_TRUE(WaitForEvent(*client, "progress")) << client->Output();
  ::kill(client->Pid(), SIGINT);
  auto rc = client->Wait(30s);
  ASSERT_TRUE(rc) << client->Output();
  EXPECT_EQ(*rc, 130) << client->Output();
  EXPECT_NE(client->Output().find("transfer cancelled"), std::string::npos) << client->Output();

  // The owner sent the cancel notice: the receiver's record ends as cancelled, the owner's too.
  auto ended = WaitForEvent(asking, "error");
  ASSERT_TRUE(ended) << asking.Output();
  EXPECT_EQ((*ended)["state"], "CANCELLED");
  auto recs = records("a");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["direction"], "send");
  EXPECT_EQ(recs[0]["state"], "CANCELLED");
  EXPECT_TRUE(owner.Running());
  interrupt(owner);
  asking.Kill(SIGINT);
  asking.Wait(30s);
}

TEST_F(OwnerLab, ASecondReceiverOnTheFolderIsRefused) {
  Process owner;
  startReceiver(owner, "a");
  EXPECT_EQ(lockFile("a").value("pid", 0), owner.Pid());
  const std::string pid = std::to_string(owner.Pid());
  for (const char* cmd : {"receive", "code"}) {
    SCOPED_TRACE(cmd);
    auto second = run("a", {cmd, "--accept", "all"});
    EXPECT_EQ(second.exitCode, 5) << second.output;
    auto err = FindEvent(second.output, "error");
    ASSERT_TRUE(err) << second.output;
    const std::string message = (*err)["message"];
    EXPECT_NE(message.find("already in use by quornale-cli receive (pid " + pid + ")"), std::string::npos)
        << message;
    EXPECT_NE(message.find("kill " + pid), std::string::npos) << message;
    EXPECT_NE(message.find("--config"), std::string::npos) << message;
  }
  // The first one never noticed.
  EXPECT_TRUE(owner.Running());
  EXPECT_EQ(run("a", {"history"}).exitCode, 0);
  interrupt(owner);
}

TEST_F(OwnerLab, AKilledOwnerLeavesNothingThatHoldsUpTheNext) {
  const std::string runtime = tmp_.join("runtime");
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  Process owner;
  startReceiver(owner, "a", runtime);
  const std::string socket = lockFile("a").value("socket", "");
  EXPECT_TRUE(socket.starts_with(runtime + "/quornale-")) << socket;
  owner.Kill(SIGKILL);
  owner.Wait(30s);
  // Its socket file is still there; nobody listens on it.
  EXPECT_TRUE(fs::is_socket(socket));

  // A command finds no owner and works on the folder itself, without waiting.
  auto listed = run("a", {"history"}, runtime);
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_EQ(listed.output.find("Waiting"), std::string::npos) << listed.output;

  // The next receiver takes the folder at once.
  const auto t0 = std::chrono::steady_clock::now();
  Process next;
  startReceiver(next, "a", runtime);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(next.Output().find("Waiting"), std::string::npos) << next.Output();
  EXPECT_EQ(lockFile("a").value("pid", 0), next.Pid());
  std::printf("next owner ready %lld ms after the first was killed\n", static_cast<long long>(took.count()));
  // And it serves: a client reaches it through the replaced socket.
  auto named = run("a", {"settings", "name", "After the crash"}, runtime);
  ASSERT_EQ(named.exitCode, 0) << named.output;
  interrupt(next);
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(OwnerLab, AClientOfAnotherUserIsRefused) {
  // Dropping to another user needs a tool for it and a user to drop to.
  std::string drop;
  for (const char* tool : {"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/runuser", "/sbin/runuser"}) {
    if (::access(tool, X_OK) == 0) {
      drop = tool;
      break;
    }
  }
  if (drop.empty())
    GTEST_SKIP() << "neither setpriv nor runuser is installed to run a client as another user";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a client as another user";
  std::vector<std::string> as =
      drop.ends_with("setpriv")
          ? std::vector<std::string>{drop, "--reuid=65534", "--regid=65534", "--clear-groups"}
          : std::vector<std::string>{drop, "-u", "nobody", "--"};
  auto probe = lab_->Exec(0, [&] {
    auto v = as;
    v.insert(v.end(), {"test", "-x", kCli});
    return v;
  }());
  if (!probe || probe->exitCode != 0) GTEST_SKIP() << "user 65534 cannot run " << kCli;

  // The folder opened up as a careless setup might leave it: the socket's mode would let anybody
  // in, so the owner's own check of the peer's user is what refuses.
  fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(config("a"));
  fs::permissions(config("a"), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  Process owner;
  startReceiver(owner, "a");
  const std::string socket = lockFile("a").value("socket", "");
  ASSERT_FALSE(socket.empty());
  fs::permissions(config("a") + "/owner.lock", fs::perms::others_read, fs::perm_options::add);
  fs::permissions(socket, fs::perms::all);

  auto argv = as;
  for (const auto& a : cli("a", {"history"})) argv.push_back(a);
  auto stranger = lab_->Exec(0, argv, 60s);
  ASSERT_TRUE(stranger) << stranger.error().Text();
  EXPECT_EQ(stranger->exitCode, 5) << stranger->output;
  EXPECT_NE(stranger->output.find("serves only programs of its own user"), std::string::npos)
      << stranger->output;
  EXPECT_TRUE(Events(stranger->output, "record").empty());
  // The owner carries on, and its own user is served.
  EXPECT_TRUE(owner.Running());
  EXPECT_EQ(run("a", {"history"}).exitCode, 0);
  interrupt(owner);
}

TEST_F(OwnerLab, GarbageFromAClientLeavesTheOwnerUnaffected) {
  Process owner;
  const Json ready = startReceiver(owner, "a");
  const std::string socket = lockFile("a").value("socket", "");
  ASSERT_FALSE(socket.empty());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not json", "GET / HTTP/1.1\r\n\r\n"},
      {"binary", std::string("\x00\x01\x02\xff\n", 5)},
      {"an endless line", std::string(17u << 20, '{')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filesystem sockets are reached by path, from any network namespace.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, socket.data(), socket.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
    std::string_view rest = c.bytes;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the owner stopped reading: it closed this client
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The owner closes this client ...
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
    }
    EXPECT_EQ(n, 0) << "the owner kept the connection open";
    ::close(fd);
    // ... and goes on serving everybody else.
    auto listed = run("a", {"history"});
    EXPECT_EQ(listed.exitCode, 0) << listed.output;
  }
  WriteFile(tmp_.join("after.txt"), "still receiving\n");
  auto sent = run("b", sendTo(ready, {tmp_.join("after.txt")}));
  EXPECT_EQ(sent.exitCode, 0) << sent.output;
  EXPECT_TRUE(WaitForEvent(owner, "completed")) << owner.Output();
  interrupt(owner);
}

// Discovery through the owner: a second lab host, a receiver that owns its folder there, and the
// commands of that folder asking it for the nearby list and sending through it.
TEST(OwnerLabNearby, PeersAndSendByNameThroughTheOwner) {
  QUORNALE_NETLAB_REQUIRE();
  auto lab = NetLab::Create(2);
  ASSERT_TRUE(lab) << lab.error().Text();
  ProgramDir tmp{"own"};
  auto cli = [&](const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"env",    "-u",       "XDG_RUNTIME_DIR",         kCli,
                                     "--json", "--config", tmp.join(name + "-config")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  ASSERT_EQ((*lab)->Exec(0, cli("alpha", {"settings", "name", "Alpha"}))->exitCode, 0);
  ASSERT_EQ((*lab)->Exec(1, cli("beta", {"settings", "name", "Beta"}))->exitCode, 0);
  auto alpha =
      (*lab)->Spawn(0, cli("alpha", {"receive", "--accept", "all", "--dir", tmp.join("alpha-inbox")}));
  auto beta = (*lab)->Spawn(1, cli("beta", {"receive", "--accept", "all", "--dir", tmp.join("beta-inbox")}));
  ASSERT_TRUE(alpha && beta);
  auto readyA = WaitForEvent(*alpha, "ready");
  ASSERT_TRUE(readyA) << alpha->Output();
  ASSERT_TRUE(WaitForEvent(*beta, "ready")) << beta->Output();

  // Beta's own discovery has listened for a while when its folder's `peers` asks; the list comes
  // from the owner (a --seconds it has listened already costs nothing more).
  std::optional<Json> listed;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!listed && std::chrono::steady_clock::now() < deadline) {
    auto peers = (*lab)->Exec(1, cli("beta", {"peers", "--seconds", "1"}), 60s);
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->exitCode, 0) << peers->output;
    for (const auto& p : Events(peers->output, "peer")) {
      if (p["id"] == (*readyA)["deviceId"]) listed = p;
    }
  }
  ASSERT_TRUE(listed) << "Alpha never showed up in Beta's nearby list";
  EXPECT_EQ((*listed)["name"], "Alpha");
  EXPECT_EQ((*listed)["host"], (*lab)->Address(0));

  WriteFile(tmp.join("by-name.txt"), "found you\n");
  auto sent =
      (*lab)->Exec(1, cli("beta", {"send", "--to", "alpha", "--wait", "30", tmp.join("by-name.txt")}), 120s);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->exitCode, 0) << sent->output << beta->Output();
  ASSERT_TRUE(WaitForEvent(*alpha, "completed")) << alpha->Output();
  EXPECT_EQ(ReadFile(tmp.join("alpha-inbox/by-name.txt")), "found you\n");
  // The send was Beta's receiver's job: its history holds it.
  auto history = (*lab)->Exec(1, cli("beta", {"history"}));
  ASSERT_TRUE(history);
  auto recs = Events(history->output, "record");
  ASSERT_EQ(recs.size(), 1u) << history->output;
  EXPECT_EQ(recs[0]["direction"], "send");
  EXPECT_EQ(recs[0]["state"], "COMPLETED");
  for (auto* p : {&*alpha, &*beta}) {
    ::kill(p->Pid(), SIGINT);
    auto rc = p->Wait(30s);
    ASSERT_TRUE(rc) << p->Output();
    EXPECT_EQ(*rc, 0);
  }
}

}  // namespace
}  // namespace quornale::cli
