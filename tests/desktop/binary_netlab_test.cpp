// The real `quornale` binary, only inside a network lab host (its engine multicasts and binds
// LAN ports): start-up failure, start flags, the first frame and the signal quit path. Qt runs on
// the offscreen platform without a session bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "netlab/netlab.hpp"
#include "support/temp_dir.hpp"

namespace quornale::desktop {
namespace {

namespace fs = std::filesystem;
using netlab::NetLab;

const std::string kApp = QUORNALE_DESKTOP_PATH;

// A temporary folder for one test (tests/support).
using TempDir = ::quornale::testing::TempDir;

class BinaryLab : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORNALE_NETLAB_REQUIRE();
    auto lab = NetLab::Create(1);
    ASSERT_TRUE(lab) << lab.error().Text();
    lab_ = std::move(*lab);
  }

  // The program with a private home, offscreen, no session bus; `first` sets the first-frame
  // report ("exit" quits after it).
  std::vector<std::string> argv(const std::string& configHome, std::vector<std::string> args,
                                const std::string& first = "exit") {
    std::vector<std::string> v = {"env",
                                  "-u",
                                  "DBUS_SESSION_BUS_ADDRESS",
                                  "-u",
                                  "DISPLAY",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "QT_QPA_PLATFORM=offscreen",
                                  "LANG=C.UTF-8",
                                  "HOME=" + tmp_.join("home"),
                                  "XDG_CONFIG_HOME=" + configHome,
                                  "XDG_RUNTIME_DIR=" + tmp_.join("run"),
                                  "QUORNALE_DESKTOP_FIRST_FRAME=" + first,
                                  kApp};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }

  TempDir tmp_{"desk"};
  std::unique_ptr<NetLab> lab_;
};

TEST_F(BinaryLab, EngineStartFailureIsReportedAndNoWindowShown) {
  // The configuration folder cannot be created: its parent is a file.
  const std::string file = tmp_.join("not-a-folder");
  std::ofstream(file) << "x";
  auto r = lab_->Exec(0, argv(file, {}), std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exitCode, 1) << r->output;
  const std::string prefix = "failed to initialize Quornale Didiz Evuvavez engine: ";
  EXPECT_EQ(r->output.rfind(prefix, 0), 0u) << r->output;
  EXPECT_GT(r->output.size(), prefix.size() + 1);
  EXPECT_EQ(r->output.find("first frame"), std::string::npos) << r->output;
}

TEST_F(BinaryLab, StartFlagsAndFirstFrame) {
  // Without a tray a hidden start still shows the window; the other spellings are ignored.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--tray"}, {"--minimized"}, {"-tray"}, {"--Tray"}, {"--tray=1"}, {"--no-such-flag", "-x"}};
  const std::string config = tmp_.join("config");
  for (const auto& args : cases) {
    std::string name = args.empty() ? "(none)" : args[0];
    auto r = lab_->Exec(0, argv(config, args), std::chrono::seconds(120));
    ASSERT_TRUE(r) << name << ": " << r.error().Text();
    EXPECT_EQ(r->exitCode, 0) << name << ": " << r->output;
    EXPECT_NE(r->output.find("quornale: first frame after"), std::string::npos) << name << ": " << r->output;
    EXPECT_NE(r->output.find("visible=1 tab=receive size=920x640"), std::string::npos)
        << name << ": " << r->output;
  }
  // The first run made the engine's folder; the window state file sits beside the settings.
  EXPECT_TRUE(fs::exists(config + "/Quornale/desktop-settings.json") ||
              fs::exists(config + "/quornale/desktop-settings.json"))
      << "no settings under " << config;
}

TEST_F(BinaryLab, SigtermTakesTheQuitPath) {
  const std::string config = tmp_.join("config");
  auto p = lab_->Spawn(0, argv(config, {}, "report"));
  ASSERT_TRUE(p) << p.error().Text();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p->Output().find("first frame") == std::string::npos && p->Running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(p->Output().find("first frame"), std::string::npos) << p->Output();
  ::kill(p->Pid(), SIGTERM);
  auto rc = p->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(rc) << p->Output();
  EXPECT_EQ(*rc, 0) << p->Output();
  // The quit path saved the window's geometry.
  bool saved = false;
  for (const auto& e : fs::recursive_directory_iterator(config))
    if (e.path().filename() == "desktop-ui.ini") {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      saved = ss.str().find("geometry") != std::string::npos;
    }
  EXPECT_TRUE(saved);
}

// A new user's first start on a desktop-like session: X server (Xvfb), a session bus without a
// portal (dbus-run-session), a fresh home. The window appears in the default size, a screenshot
// of the screen is kept, and SIGTERM ends the program cleanly with its files written.
TEST_F(BinaryLab, NewUserTrialUnderXvfbAndSessionBus) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " not installed";
  const std::string display = ":" + std::to_string(50 + getpid() % 40);
  auto xvfb = lab_->Spawn(0, {"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  ASSERT_TRUE(xvfb) << xvfb.error().Text();
  const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
  const auto t0 = std::chrono::steady_clock::now();
  while (!fs::exists(sock) && xvfb->Running() &&
         std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(sock)) << xvfb->Output();

  const std::string home = tmp_.join("newuser");
  fs::create_directories(home);
  std::vector<std::string> v = {"dbus-run-session",
                                "--",
                                "env",
                                "-u",
                                "WAYLAND_DISPLAY",
                                "QT_QPA_PLATFORM=xcb",
                                "DISPLAY=" + display,
                                "LANG=C.UTF-8",
                                "HOME=" + home,
                                "XDG_CONFIG_HOME=" + home + "/.config",
                                "XDG_RUNTIME_DIR=" + tmp_.join("run"),
                                "QUORNALE_DESKTOP_FIRST_FRAME=report",
                                kApp};
  fs::create_directories(tmp_.join("run"));
  auto app = lab_->Spawn(0, v);
  ASSERT_TRUE(app) << app.error().Text();
  const auto t1 = std::chrono::steady_clock::now();
  while (app->Output().find("first frame") == std::string::npos && app->Running() &&
         std::chrono::steady_clock::now() - t1 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(app->Output().find("visible=1 tab=receive size=920x640"), std::string::npos) << app->Output();

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the window manager-less X settle
  fs::create_directories(QUORNALE_SCREENSHOT_DIR);
  const std::string shot = std::string(QUORNALE_SCREENSHOT_DIR) + "/trial-xvfb.png";
  auto grab = lab_->Exec(0, {"env", "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display, QUORNALE_XGRAB_PATH, shot},
                         std::chrono::seconds(60));
  ASSERT_TRUE(grab) << grab.error().Text();
  EXPECT_EQ(grab->exitCode, 0) << grab->output;

  // dbus-run-session passes SIGTERM on to the program by ending the session; signal the app.
  auto pids = lab_->Exec(0, {"pgrep", "-f", "-n", "^" + kApp}, std::chrono::seconds(10));
  ASSERT_TRUE(pids && pids->exitCode == 0) << (pids ? pids->output : "");
  ASSERT_EQ(::kill(std::stoi(pids->output), SIGTERM), 0);
  auto rc = app->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(rc) << app->Output();
  EXPECT_EQ(*rc, 0) << app->Output();
  EXPECT_TRUE(fs::exists(home + "/.config/Quornale/desktop-settings.json") ||
              fs::exists(home + "/.config/quornale/desktop-settings.json"));
  bool ini = false;
  for (const auto& e : fs::recursive_directory_iterator(home + "/.config"))
    ini |= e.path().filename() == "desktop-ui.ini";
  EXPECT_TRUE(ini);
  xvfb->Kill(15);
}

}  // namespace
}  // namespace quornale::desktop
