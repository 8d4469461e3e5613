// The real `quornale` doing nothing, inside a network lab host (the engine binds and multicasts):
//   1. cold start with "--tray" under Xvfb and a private session bus with a StatusNotifierWatcher
//      (tests/desktop/sni_watcher): time from spawn until the tray icon registered, median of 5;
//   2. idle with the window hidden in the tray (the last of those runs), and
//   3. idle with the window closed and no tray (Xvfb, no watcher; the window's close button),
// each over 60 s after 3 s of settling: CPU time of the whole process, and wakeups (voluntary and
// involuntary context switches) of the UI thread and of every other thread by name. The goal for
// the UI thread is about zero: no timer runs while nothing happens.
//   desktop_idle_bench [SECONDS]   (default 60)
// Needs root (network namespaces); prints why when it cannot run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netlab/netlab.hpp"

namespace fs = std::filesystem;
using namespace quornale;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kApp = QUORNALE_DESKTOP_PATH;

struct ThreadSample {
  std::string name;
  long long switches = 0;
};

struct Sample {
  double cpuMs = 0;
  std::map<int, ThreadSample> threads;  // by tid
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long long statusField(const std::string& status, const std::string& key) {
  auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + key.size() + 1);
}

Sample sample(int pid) {
  Sample s;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th there.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::atoll(field.c_str());
    if (i == 13) stime = std::atoll(field.c_str());
  }
  s.cpuMs = double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string status = readFile(t.path().string() + "/status");
    ThreadSample ts;
    ts.name = readFile(t.path().string() + "/comm");
    if (!ts.name.empty() && ts.name.back() == '\n') ts.name.pop_back();
    ts.switches =
        statusField(status, "voluntary_ctxt_switches") + statusField(status, "nonvoluntary_ctxt_switches");
    s.threads[std::atoi(t.path().filename().c_str())] = ts;
  }
  return s;
}

int findApp() {
  // The newest process running the program itself (not its env or dbus-run-session parents).
  int best = -1;
  long long bestStart = -1;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const int pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(kApp)) continue;
    const std::string stat = readFile(e.path().string() + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long start = 0;
    for (int i = 1; i <= 20 && rest >> field; ++i)
      if (i == 20) start = std::atoll(field.c_str());
    if (start > bestStart) bestStart = start, best = pid;
  }
  return best;
}

void idle(const char* name, int pid, int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Sample a = sample(pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Sample b = sample(pid);
  long long ui = 0, others = 0;
  std::map<std::string, long long> byName;
  for (const auto& [tid, t] : b.threads) {
    auto it = a.threads.find(tid);
    const long long d = t.switches - (it == a.threads.end() ? 0 : it->second.switches);
    if (tid == pid)
      ui = d;
    else {
      others += d;
      byName[t.name] += d;
    }
  }
  std::printf("%-34s over %d s: CPU %.0f ms (%.2f%%), UI-thread wakeups %lld, other threads %lld\n", name,
              seconds, b.cpuMs - a.cpuMs, (b.cpuMs - a.cpuMs) / (10.0 * seconds), ui, others);
  std::vector<std::pair<long long, std::string>> top;
  for (const auto& [n, d] : byName)
    if (d > 0) top.emplace_back(d, n);
  std::sort(top.rbegin(), top.rend());
  for (size_t i = 0; i < top.size() && i < 6; ++i)
    std::printf("    %-20s %lld wakeups (%.2f/s)\n", top[i].second.c_str(), top[i].first,
                double(top[i].first) / seconds);
}

bool waitFor(netlab::Process& p, const std::string& needle, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    if (p.Output().find(needle) != std::string::npos) return true;
    if (!p.Running()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  if (const std::string why = netlab::NetLab::UnavailableReason(); !why.empty()) {
    std::printf("desktop_idle_bench: cannot run: %s\n", why.c_str());
    return 0;
  }
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-run-session"})
    if (!fs::exists(tool)) {
      std::printf("desktop_idle_bench: cannot run: %s not installed\n", tool);
      return 0;
    }
  auto lab = netlab::NetLab::Create(1);
  if (!lab) {
    std::printf("desktop_idle_bench: no lab: %s\n", lab.error().Text().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/qidle-XXXXXX";
  const std::string home = ::mkdtemp(tmpl) ? tmpl : "/tmp/qidle";
  fs::create_directories(home + "/run");
  fs::permissions(home + "/run", fs::perms::owner_all, fs::perm_options::replace);

  const std::string display = ":" + std::to_string(140 + getpid() % 50);
  auto xvfb = (*lab)->Spawn(0, {"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"});
  const auto t0 = Clock::now();
  while (!fs::exists("/tmp/.X11-unix/X" + display.substr(1)) && Clock::now() - t0 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  auto run = [&](bool tray, const std::string& firstFrame) {
    std::string cmd = "env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb DISPLAY=" + display +
                      " LANG=C.UTF-8 HOME=" + home + " XDG_CONFIG_HOME=" + home +
                      "/config XDG_RUNTIME_DIR=" + home + "/run";
    if (!firstFrame.empty()) cmd += " QUORNALE_DESKTOP_FIRST_FRAME=" + firstFrame;
    cmd += " " + kApp + (tray ? " --tray" : "");
    if (tray) cmd = std::string(QUORNALE_SNI_WATCHER_PATH) + " & " + cmd;
    return (*lab)->Spawn(0, {"dbus-run-session", "--", "sh", "-c", cmd});
  };

  // 1. Cold start to the registered tray icon (one run first creates the configuration).
  std::vector<double> times;
  for (int i = 0; i < 6; ++i) {
    const auto start = Clock::now();
    auto p = run(true, "");
    if (!p || !waitFor(*p, "item ", std::chrono::seconds(60))) {
      std::printf("cold start with --tray: the tray icon did not register\n%s\n",
                  p ? p->Output().c_str() : "");
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i > 0) times.push_back(ms);
    const int pid = findApp();
    if (i == 5 && pid > 0) {
      std::sort(times.begin(), times.end());
      std::printf(
          "cold start with --tray to the registered tray icon: median %.0f ms (min %.0f, max %.0f, %zu "
          "runs)\n",
          times[times.size() / 2], times.front(), times.back(), times.size());
      idle("2. hidden in the tray", pid, seconds);
    }
    if (pid > 0) ::kill(pid, SIGTERM);
    (void)p->Wait(std::chrono::seconds(30));
  }

  // 3. The window closed, no tray.
  auto p = run(false, "close");
  if (!p || !waitFor(*p, "first frame", std::chrono::seconds(60))) {
    std::printf("no tray: no first frame\n%s\n", p ? p->Output().c_str() : "");
    return 1;
  }
  const int pid = findApp();
  if (pid > 0) {
    idle("3. window closed, no tray", pid, seconds);
    ::kill(pid, SIGTERM);
  }
  (void)p->Wait(std::chrono::seconds(30));
  if (xvfb) xvfb->Kill(15);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
