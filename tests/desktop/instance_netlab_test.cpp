// The real `quornale` binary as the one app of its configuration folder, inside a network lab
// host (its engine multicasts and binds LAN ports), offscreen: a later launch hands its files to
// the running app and ends without a word, also after the app was killed and when two launches
// race; the owner's socket is the user's alone; malformed launch messages are ignored; a
// command-line receiver owning the folder is named and refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <xcb/xcb.h>

#include "engine/owner.hpp"
#include "netlab/netlab.hpp"
#include "support/temp_dir.hpp"

namespace quornale::desktop {
namespace {

namespace fs = std::filesystem;
using netlab::NetLab;
using netlab::Process;
using Clock = std::chrono::steady_clock;

const std::string kApp = QUORNALE_DESKTOP_PATH;
const std::string kCli = QUORNALE_CLI_PATH;

// A temporary folder for one test (tests/support).
using TempDir = ::quornale::testing::TempDir;

// Waits (bounded) until the program's output holds `needle`; false when it ended or time ran out.
bool waitForOutput(Process& p, const std::string& needle,
                   std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (p.Output().find(needle) != std::string::npos) return true;
    if (!p.Running()) return p.Output().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class InstanceLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORNALE_NETLAB_REQUIRE();
    auto lab = NetLab::Create(1);
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(tmp_.join("work"));
  }

  std::string run() const { return tmp_.join("run"); }
  std::string configHome() const { return tmp_.join("config"); }
  std::string configDir() const { return configHome() + "/Quornale"; }

  // The app with a private home, offscreen, no session bus, its state traced on stderr; started
  // in `cwd` (the work folder by default).
  std::vector<std::string> app(std::vector<std::string> args, const std::string& cwd = {}) const {
    std::vector<std::string> v = {"env",
                                  "-C",
                                  cwd.empty() ? tmp_.join("work") : cwd,
                                  "-u",
                                  "DBUS_SESSION_BUS_ADDRESS",
                                  "-u",
                                  "DISPLAY",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "-u",
                                  "XDG_ACTIVATION_TOKEN",
                                  "-u",
                                  "DESKTOP_STARTUP_ID",
                                  "QT_QPA_PLATFORM=offscreen",
                                  "LANG=C.UTF-8",
                                  "HOME=" + tmp_.join("home"),
                                  "XDG_CONFIG_HOME=" + configHome(),
                                  "XDG_RUNTIME_DIR=" + run(),
                                  "QUORNALE_DESKTOP_TRACE=1",
                                  kApp};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }

  // Starts the app and waits for its first window state.
  Process startApp(std::vector<std::string> args = {}) {
    auto p = lab_->Spawn(0, app(std::move(args)));
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return {};
    EXPECT_TRUE(waitForOutput(*p, "quornale: state window=shown")) << p->Output();
    return std::move(*p);
  }

  void makeFile(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(tmp_.join("work/" + rel)).parent_path());
    std::ofstream(tmp_.join("work/" + rel)) << content;
  }

  void quit(Process& p) {
    ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
    auto rc = p.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(rc) << p.Output();
    EXPECT_EQ(*rc, 0) << p.Output();
  }

  TempDir tmp_{"inst"};
  std::unique_ptr<NetLab> lab_;
};

TEST_F(InstanceLab, LaterLaunchHandsItsFilesOverAndEndsQuietly) {
  makeFile("a.txt");
  makeFile("folder/inner.txt");
  makeFile("c d.txt");
  Process first = startApp();
  ASSERT_TRUE(first.Running());

  // A relative path, a folder, a file:// URI (with an escaped space), a vanished path, other
  // schemes and a flag: the three real files reach the running app's send queue.
  const std::string uri = "file://" + tmp_.join("work/c%20d.txt");
  auto second = lab_->Exec(
      0, app({"a.txt", "folder", uri, "missing.txt", "https://example.org/x", "sftp://host/y", "--tray"}),
      std::chrono::seconds(60));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->output;
  EXPECT_EQ(second->output, "");
  EXPECT_TRUE(waitForOutput(first, "state window=shown tab=send drafts=3")) << first.Output();

  // The folder's socket is a filesystem socket that only the user can open.
  int sockets = 0;
  for (const auto& e : fs::directory_iterator(run())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    if (!S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    EXPECT_EQ(st.st_uid, ::getuid());
  }
  EXPECT_EQ(sockets, 1);

  // A launch from another working directory without files still brings the window forward.
  auto third = lab_->Exec(0, app({}, "/"), std::chrono::seconds(60));
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(third->exitCode, 0) << third->output;
  EXPECT_EQ(third->output, "");
  ASSERT_TRUE(first.Running()) << first.Output();
  quit(first);
}

TEST_F(InstanceLab, KilledAppLeavesNothingThatBlocksAndRacingLaunchesGiveOneApp) {
  {
    Process killed = startApp();
    killed.Kill(SIGKILL);
    (void)killed.Wait(std::chrono::seconds(30));
  }
  // The killed app's socket file stays behind (nobody removed it); the lock went with the process.
  bool stale = false;
  for (const auto& e : fs::directory_iterator(run())) stale |= fs::is_socket(e.status());
  EXPECT_TRUE(stale);

  // Two launches at once on the stale folder: one becomes the app, the other hands over to it.
  auto a = lab_->Spawn(0, app({}));
  auto b = lab_->Spawn(0, app({}));
  ASSERT_TRUE(a && b);
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (a->Running() && b->Running() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(a->Running(), b->Running()) << "A:\n" << a->Output() << "\nB:\n" << b->Output();
  Process& ended = a->Running() ? *b : *a;
  Process& app1 = a->Running() ? *a : *b;
  auto rc = ended.Wait(std::chrono::seconds(5));
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << ended.Output();
  EXPECT_EQ(ended.Output(), "");
  ASSERT_TRUE(waitForOutput(app1, "quornale: state window=shown")) << app1.Output();

  // The survivor takes the next launch's file.
  makeFile("late.txt");
  auto next = lab_->Exec(0, app({"late.txt"}), std::chrono::seconds(60));
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->exitCode, 0) << next->output;
  EXPECT_EQ(next->output, "");
  EXPECT_TRUE(waitForOutput(app1, "tab=send drafts=1")) << app1.Output();
  quit(app1);
}

// Writes raw bytes to the socket and closes.
void writeRaw(const std::string& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

TEST_F(InstanceLab, MalformedLaunchMessagesAreIgnored) {
  makeFile("good.txt");
  Process first = startApp();
  auto owner = engine::FindOwner(configDir());
  ASSERT_TRUE(owner && !owner->socketPath.empty());

  // Garbage on the socket itself: not a greeting, a truncated line, an endless line.
  writeRaw(owner->socketPath, "garbage\n");
  writeRaw(owner->socketPath, "{\"type\":\"hello\",\"protocol\"");
  writeRaw(owner->socketPath, std::string(20u << 20, 'x'));

  engine::ClientOptions co;
  co.program = "test";
  auto client = engine::ConnectToOwner(configDir(), co);
  ASSERT_TRUE(client) << client.error().Text();
  const std::string cwd = tmp_.join("work");
  const std::vector<std::pair<std::string, Json>> bad = {
      {"not an object", Json("text")},
      {"empty object", Json::object()},
      {"args not a list", Json{{"args", "good.txt"}, {"cwd", cwd}, {"activationToken", ""}}},
      {"an argument not a text", Json{{"args", {1}}, {"cwd", cwd}, {"activationToken", ""}}},
      {"relative cwd", Json{{"args", Json::array()}, {"cwd", "work"}, {"activationToken", ""}}},
      {"NUL in an argument",
       Json{{"args", {std::string("good.txt\0x", 10)}}, {"cwd", cwd}, {"activationToken", ""}}},
      {"extra member", Json{{"args", Json::array()}, {"cwd", cwd}, {"activationToken", ""}, {"x", 1}}},
      {"token not a text", Json{{"args", Json::array()}, {"cwd", cwd}, {"activationToken", 5}}},
      {"over 1 MiB", Json{{"args", {std::string(1100000, 'a')}}, {"cwd", cwd}, {"activationToken", ""}}},
  };
  for (const auto& [name, body] : bad) {
    auto r = (*client)->SendMessage("launch", body);
    EXPECT_FALSE(r) << name;
  }
  EXPECT_FALSE((*client)->SendMessage("something-else", Json::object())) << "unknown topic";

  // Still the one app, and a good message works.
  ASSERT_TRUE(first.Running()) << first.Output();
  auto ok = (*client)->SendMessage(
      "launch", Json{{"args", {cwd + "/good.txt"}}, {"cwd", cwd}, {"activationToken", ""}});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(JsonBoolOr(*ok, "shown"), true);
  EXPECT_TRUE(waitForOutput(first, "tab=send drafts=1")) << first.Output();
  (*client)->Close();
  EXPECT_NE(first.Output().find("ignored a malformed launch message"), std::string::npos) << first.Output();
  quit(first);
}

TEST_F(InstanceLab, CommandLineReceiverOwningTheFolderIsNamed) {
  auto cli = lab_->Spawn(0, {"env", "HOME=" + tmp_.join("home"), "XDG_RUNTIME_DIR=" + run(), kCli, "--config",
                             configDir(), "receive", "--accept", "none"});
  ASSERT_TRUE(cli) << cli.error().Text();
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  std::optional<engine::OwnerInfo> owner;
  while (Clock::now() < deadline && cli->Running()) {
    owner = engine::FindOwner(configDir());
    if (owner && owner->pid > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(owner && owner->pid > 0) << cli->Output();

  auto r = lab_->Exec(0, app({}), std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 5) << r->output;
  EXPECT_NE(r->output.find("quornale-cli receive (pid "), std::string::npos) << r->output;
  EXPECT_EQ(r->output.find("state window"), std::string::npos) << r->output;
  ASSERT_TRUE(cli->Running()) << cli->Output();
  ::kill(cli->Pid(), SIGTERM);
  (void)cli->Wait(std::chrono::seconds(30));
}

// SIGTERM while an offer waits in the app: exit 0 once the engine closed, the offer recorded as
// ended (interrupted) in the history, and the sender told.
TEST_F(InstanceLab, SigtermEndsAnUnfinishedReceiveInTheHistory) {
  auto lab2 = NetLab::Create(2, netlab::LabOptions{"10.231.9", 1});
  ASSERT_TRUE(lab2) << lab2.error().Text();
  lab_ = std::move(*lab2);
  auto named = lab_->Exec(0, {"env", "HOME=" + tmp_.join("home"), "XDG_RUNTIME_DIR=" + run(), kCli,
                              "--config", configDir(), "settings", "name", "Alpha"});
  ASSERT_TRUE(named && named->exitCode == 0) << (named ? named->output : named.error().Text());
  Process appProc = startApp();

  makeFile("payload.bin", std::string(64 * 1024, 'p'));
  auto sender = lab_->Spawn(1, {"env", "HOME=" + tmp_.join("home1"), "XDG_RUNTIME_DIR=" + tmp_.join("run1"),
                                kCli, "--json", "--config", tmp_.join("sender"), "send", "--to", "Alpha",
                                "--wait", "30", tmp_.join("work/payload.bin")});
  ASSERT_TRUE(sender) << sender.error().Text();
  ASSERT_TRUE(waitForOutput(*sender, "\"WAITING\"", std::chrono::seconds(90))) << sender->Output();

  quit(appProc);
  // The sender hears that the receiver went away, and ends with a failure.
  auto src = sender->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(src) << sender->Output();
  EXPECT_NE(*src, 0) << sender->Output();

  auto hist = lab_->Exec(0, {"env", "HOME=" + tmp_.join("home"), "XDG_RUNTIME_DIR=" + run(), kCli, "--json",
                             "--config", configDir(), "history", "list"});
  ASSERT_TRUE(hist && hist->exitCode == 0) << (hist ? hist->output : hist.error().Text());
  EXPECT_NE(hist->output.find("\"direction\":\"receive\""), std::string::npos) << hist->output;
  EXPECT_NE(hist->output.find("\"state\":\"INTERRUPTED\""), std::string::npos) << hist->output;
}

// Without $XDG_RUNTIME_DIR the socket lives in the configuration folder, and the hand-over works
// the same.
TEST_F(InstanceLab, HandOverWithoutRuntimeDir) {
  auto noRuntime = [&](std::vector<std::string> v) {
    v.erase(std::find(v.begin(), v.end(), "XDG_RUNTIME_DIR=" + run()));
    v.insert(v.begin() + 3, {"-u", "XDG_RUNTIME_DIR"});  // after "env -C DIR", before the assignments
    return v;
  };
  makeFile("late.txt");
  auto first = lab_->Spawn(0, noRuntime(app({})));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(waitForOutput(*first, "quornale: state window=shown")) << first->Output();
  auto second = lab_->Exec(0, noRuntime(app({"late.txt"})), std::chrono::seconds(60));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->output;
  EXPECT_EQ(second->output, "");
  EXPECT_TRUE(waitForOutput(*first, "tab=send drafts=1")) << first->Output();
  bool inFolder = false;
  for (const auto& e : fs::directory_iterator(configDir())) inFolder |= fs::is_socket(e.status());
  EXPECT_TRUE(inFolder);
  quit(*first);
}

xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()),
                                  nullptr);
  const xcb_atom_t a = r ? r->atom : 0;
  std::free(r);
  return a;
}

// On X11 a launch that hands over ends the launcher's startup feedback itself ("remove" to the
// root window), and the running app marks its window with the launch's startup id.
TEST_F(InstanceLab, X11LaunchEndsItsStartupFeedbackAndMarksTheWindow) {
  if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  const std::string display = ":" + std::to_string(100 + getpid() % 40);
  auto xvfb = lab_->Spawn(0, {"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
  ASSERT_TRUE(xvfb) << xvfb.error().Text();
  const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
  const auto t0 = Clock::now();
  while (!fs::exists(sock) && xvfb->Running() && Clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(sock)) << xvfb->Output();

  auto onX = [&](std::vector<std::string> v, const std::string& startupId) {
    v.erase(std::find(v.begin(), v.end(), "QT_QPA_PLATFORM=offscreen"));
    auto at = std::find(v.begin(), v.end(), kApp);
    at = v.insert(at, {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display});
    if (!startupId.empty()) v.insert(at, "DESKTOP_STARTUP_ID=" + startupId);
    return v;
  };
  auto first = lab_->Spawn(0, onX(app({}), ""));
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(waitForOutput(*first, "quornale: state window=shown")) << first->Output();

  // The test listens on the root window like a launcher does.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
  xcb_flush(c);
  const xcb_atom_t begin = internAtom(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = internAtom(c, "_NET_STARTUP_INFO");
  const xcb_atom_t startupIdAtom = internAtom(c, "_NET_STARTUP_ID");

  const std::string id = "quornale-test-launch_TIME4242";
  auto second = lab_->Exec(0, onX(app({}), id), std::chrono::seconds(60));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->exitCode, 0) << second->output;
  EXPECT_EQ(second->output, "");

  std::string message;
  bool complete = false;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!complete && Clock::now() < deadline) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if ((ev->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
      auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
      if (cm->type == begin) message.clear();
      if (cm->type == begin || cm->type == more) {
        for (int i = 0; i < 20 && !complete; ++i) {
          if (cm->data.data8[i] == 0)
            complete = true;
          else
            message += static_cast<char>(cm->data.data8[i]);
        }
      }
    }
    std::free(ev);
  }
  EXPECT_TRUE(complete);
  EXPECT_EQ(message, "remove: ID=" + id);

  // The running app's window carries the id (its time lets a window manager give it focus).
  bool marked = false;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!marked && Clock::now() < until) {
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    ASSERT_TRUE(tree);
    xcb_window_t* kids = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && !marked; ++i) {
      auto* prop = xcb_get_property_reply(
          c, xcb_get_property(c, 0, kids[i], startupIdAtom, XCB_ATOM_ANY, 0, 256), nullptr);
      if (prop && xcb_get_property_value_length(prop) > 0)
        marked = std::string(static_cast<const char*>(xcb_get_property_value(prop)),
                             static_cast<size_t>(xcb_get_property_value_length(prop))) == id;
      std::free(prop);
    }
    std::free(tree);
    if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(marked);
  xcb_disconnect(c);
  quit(*first);
  xvfb->Kill(15);
}

}  // namespace
}  // namespace quornale::desktop
