// Cold start of the real `quornale` binary to its first painted frame, inside a network lab host
// (the engine binds and multicasts): offscreen and under Xvfb, 10 runs each after one run that
// creates the configuration. Prints the median, minimum and maximum of the wall time from spawn
// until the program reports its first frame, and of the time the program measured itself.
// Needs root (network namespaces); prints why when it cannot run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "netlab/netlab.hpp"

namespace fs = std::filesystem;
using namespace quornale;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double wallMs = -1;
  double selfMs = -1;
  std::string output;
};

Run runOnce(netlab::NetLab& lab, const std::vector<std::string>& env, const std::string& home) {
  std::vector<std::string> argv = {"env",
                                   "-u",
                                   "DBUS_SESSION_BUS_ADDRESS",
                                   "HOME=" + home,
                                   "XDG_CONFIG_HOME=" + home + "/config",
                                   "XDG_RUNTIME_DIR=" + home + "/run",
                                   "LANG=C.UTF-8",
                                   "QUORNALE_DESKTOP_FIRST_FRAME=exit"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.push_back(QUORNALE_DESKTOP_PATH);
  const auto t0 = Clock::now();
  auto p = lab.Spawn(0, argv);
  Run r;
  if (!p) return r;
  const std::string marker = "first frame after ";
  while (Clock::now() - t0 < std::chrono::seconds(60)) {
    const std::string out = p->Output();
    if (auto at = out.find(marker); at != std::string::npos) {
      r.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      r.selfMs = std::atof(out.c_str() + at + marker.size());
      break;
    }
    if (!p->Running()) break;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  (void)p->Wait(std::chrono::seconds(30));
  r.output = p->Output();
  return r;
}

void report(const char* name, std::vector<Run> runs) {
  std::vector<double> wall, self;
  for (const Run& r : runs)
    if (r.wallMs >= 0) {
      wall.push_back(r.wallMs);
      self.push_back(r.selfMs);
    }
  if (wall.empty()) {
    std::printf("%-10s no run reached its first frame\n", name);
    return;
  }
  std::sort(wall.begin(), wall.end());
  std::sort(self.begin(), self.end());
  auto med = [](const std::vector<double>& v) {
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::printf(
      "%-10s runs=%zu  spawn->first frame: median %6.1f ms (min %6.1f, max %6.1f)   "
      "in-process: median %6.1f ms   (goal <= 300 ms)\n",
      name, wall.size(), med(wall), wall.front(), wall.back(), med(self));
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const bool verbose = argc > 2 && std::string(argv[2]) == "-v";  // prints the last run's output
  if (auto why = netlab::NetLab::UnavailableReason(); !why.empty()) {
    std::printf("desktop cold start: skipped (%s)\n", why.c_str());
    return 0;
  }
  auto lab = netlab::NetLab::Create(1);
  if (!lab) {
    std::printf("desktop cold start: no lab: %s\n", lab.error().Text().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/qdesk-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl) ? tmpl : "/tmp/qdesk-bench";
  std::printf("desktop cold start of %s (%d runs per platform, lab host %s)\n", QUORNALE_DESKTOP_PATH, n,
              (*lab)->Address(0).c_str());

  // The fixed cost of starting any program this way (ip netns exec, env): /bin/true to its exit.
  {
    std::vector<double> base;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto p = (*lab)->Spawn(0, {"env", "LANG=C.UTF-8", "/bin/true"});
      if (p && p->Wait(std::chrono::seconds(30)))
        base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(base.begin(), base.end());
    if (!base.empty())
      std::printf("baseline   /bin/true through the lab's spawn path: median %6.1f ms\n",
                  base[base.size() / 2]);
  }

  const std::vector<std::string> offscreen = {"QT_QPA_PLATFORM=offscreen"};
  runOnce(**lab, offscreen, home);  // creates the identity and settings
  std::vector<Run> runs;
  for (int i = 0; i < n; ++i) runs.push_back(runOnce(**lab, offscreen, home));
  report("offscreen", runs);
  if (verbose && !runs.empty()) std::printf("%s\n", runs.back().output.c_str());

  // Xvfb inside the same host.
  const std::string display = ":" + std::to_string(90 + getpid() % 9);
  auto xvfb = (*lab)->Spawn(0, {"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  const std::string sock = "/tmp/.X11-unix/X" + display.substr(1);
  const auto t0 = Clock::now();
  while (xvfb && xvfb->Running() && !fs::exists(sock) && Clock::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!xvfb || !fs::exists(sock)) {
    std::printf("xvfb       not available\n");
  } else {
    const std::vector<std::string> x11 = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + display};
    runOnce(**lab, x11, home);
    runs.clear();
    for (int i = 0; i < n; ++i) runs.push_back(runOnce(**lab, x11, home));
    report("xvfb", runs);
    if (verbose && !runs.empty()) std::printf("%s\n", runs.back().output.c_str());
    xvfb->Kill(15);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
