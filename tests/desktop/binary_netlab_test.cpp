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

namespace quornale::desktop {
namespace {

namespace fs = std::filesystem;
using netlab::NetLab;

const std::string kApp = QUORNALE_DESKTOP_PATH;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qdesk-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string join(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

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

  TempDir tmp_;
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

}  // namespace
}  // namespace quornale::desktop
