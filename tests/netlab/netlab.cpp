/*
 * Builds disposable LANs by running the `ip` program and runs code or programs inside them. Create
 * checks the machine, installs the exit and signal clean-up, sweeps leftovers of dead processes
 * and hands over to Build. Build enters each namespace name in a process-wide slot before making
 * it, so a crash at any moment finds what to remove; spawned process groups go in the same slot.
 * Destroy takes the orderly way out and gives the slot back last. Programs are started through
 * StartProcess, with their output collected in a temporary file.
 */
#include "netlab/netlab.hpp"

#include "common/encoding.hpp"
#include "support/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace quornale::netlab {
namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kPrefix = "qnl-";

// ---------------------------------------------------------------------------------------------
// Process-wide registry read by the signal/atexit path. Fixed-size plain arrays so that the
// handler touches no allocator and no lock.
constexpr int kMaxLabs = 16;
// The 32 hosts that Create accepts at most, plus the bridge namespace.
constexpr int kMaxNs = 33;
constexpr int kMaxPgids = 64;
constexpr int kPathLen = 128;

struct LabSlot {
  std::atomic<bool> used{false};
  char paths[kMaxNs][kPathLen];
  std::atomic<int> pathCount{0};
  // Process groups to kill at clean-up; 0 marks a free entry.
  std::atomic<pid_t> pgids[kMaxPgids];
};

LabSlot g_slots[kMaxLabs];
std::mutex g_registryMu;
std::once_flag g_installOnce;

// Clearing `used` at the end makes a second run, such as exit after a signal, pass over the slot.
// Groups are killed before the namespaces are unmounted.
void EmergencyCleanup() {
  for (auto& slot : g_slots) {
    if (!slot.used.load()) continue;
    for (auto& pg : slot.pgids) {
      pid_t p = pg.load();
      // A negative pid addresses the whole group. The guard matters: with 0 the signal would go to
      // this process's own group.
      if (p > 0) kill(-p, SIGKILL);
    }
    int n = slot.pathCount.load();
    for (int i = 0; i < n && i < kMaxNs; ++i) {
      if (slot.paths[i][0] == '\0') continue;
      // The name is a file with the namespace mounted on it, so it has to be unmounted before it
      // can be unlinked. MNT_DETACH works even while the mount is busy.
      umount2(slot.paths[i], MNT_DETACH);
      unlink(slot.paths[i]);
    }
    slot.used.store(false);
  }
}

void OnFatalSignal(int sig) {
  EmergencyCleanup();
  // With the default action restored, the raised signal ends the process, and its parent sees the
  // true cause of death.
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallHandlers() {
  std::call_once(g_installOnce, [] {
    std::atexit(EmergencyCleanup);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS}) {
      struct sigaction old {};
      sigaction(sig, nullptr, &old);
      // Leave handlers that someone else installed alone.
      if (old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = OnFatalSignal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, nullptr);
    }
  });
}

int AcquireSlot() {
  std::lock_guard lock(g_registryMu);
  for (int i = 0; i < kMaxLabs; ++i) {
    if (!g_slots[i].used.load()) {
      // Old contents are wiped before `used` is set, otherwise the handler could act on paths and
      // groups of the slot's previous lab.
      g_slots[i].pathCount.store(0);
      for (auto& pg : g_slots[i].pgids) pg.store(0);
      g_slots[i].used.store(true);
      return i;
    }
  }
  return -1;
}

void RegisterNs(int slot, const std::string& ns) {
  if (slot < 0) return;
  std::lock_guard lock(g_registryMu);
  auto& s = g_slots[slot];
  int n = s.pathCount.load();
  if (n >= kMaxNs) return;
  std::snprintf(s.paths[n], kPathLen, "%s/%s", kNetnsDir, ns.c_str());
  // The count rises only once the path is complete, because the handler reads without the lock and
  // must not meet a half-written entry.
  s.pathCount.store(n + 1);
}

void RegisterPgid(int slot, pid_t pgid) {
  if (slot < 0) return;
  for (auto& pg : g_slots[slot].pgids) {
    pid_t expected = 0;
    // Claims a free entry atomically, so concurrent Spawn calls need no lock. With no entry free,
    // the group goes unrecorded.
    if (pg.compare_exchange_strong(expected, pgid)) return;
  }
}

// Called after the leader has been reaped, when the kernel may give its number to someone else and
// a later kill could hit a stranger. All slots are searched because a Process does not know its
// lab.
void ForgetPgid(pid_t pgid) {
  for (auto& slot : g_slots) {
    for (auto& pg : slot.pgids) {
      // Reset for each entry, since a failed exchange overwrites it with the value found.
      pid_t expected = pgid;
      pg.compare_exchange_strong(expected, 0);
    }
  }
}

void ReleaseSlot(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(g_registryMu);
  g_slots[slot].pathCount.store(0);
  g_slots[slot].used.store(false);
}

// ---------------------------------------------------------------------------------------------

std::string FindIp() {
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
      // By convention an empty PATH element means the current directory; it is not searched here.
      if (dir.empty()) continue;
      std::string candidate = dir + "/ip";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

const std::string& IpPath() {
  // Looked up once, so later changes to PATH have no effect.
  static const std::string path = FindIp();
  return path;
}

Result<ExecResult> Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{IpPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv, std::chrono::seconds(30));
  if (!r) return r;
  // A timeout or death by signal leaves exitCode at -1 and therefore counts as failure too.
  if (r->exitCode != 0) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    return Fail(cmd + " failed: " + std::string(TrimSpace(r->output)));
  }
  return r;
}

bool PidAlive(pid_t pid) {
  // Signal 0 only tests for existence; EPERM means the process exists but belongs to someone else.
  return kill(pid, 0) == 0 || errno == EPERM;
}

// Kills every process whose network namespace is `ns` (except this one) and deletes it.
void KillAndDeleteNs(const std::string& ns) {
  // Processes go first: deleting the name does not end a namespace that a running process still
  // uses.
  if (auto pids = Ip({"netns", "pids", ns})) {
    std::stringstream ss(pids->output);
    long pid = 0;
    while (ss >> pid) {
      if (pid > 0 && pid != getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  auto r = Ip({"netns", "del", ns});
  if (!r) {
    // Fall back to what `ip netns del` does, in case `ip` itself is in trouble.
    std::string path = std::string(kNetnsDir) + "/" + ns;
    umount2(path.c_str(), MNT_DETACH);
    unlink(path.c_str());
  }
}

// Removes namespaces left behind by earlier test processes that died without cleaning up.
void SweepLeftovers() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  {
    DIR* dir = opendir(kNetnsDir);
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.rfind(kPrefix, 0) != 0) continue;
      size_t start = std::strlen(kPrefix);
      size_t dash = name.find('-', start);
      if (dash == std::string::npos) continue;
      // For "qnl-4321-0-h1", start is 4 and dash is 8, which gives owner 4321. Text that is not a
      // number gives 0 and is skipped below.
      pid_t owner = static_cast<pid_t>(std::atol(name.substr(start, dash - start).c_str()));
      // This process's own pid is skipped because its other labs may be in use.
      if (owner <= 0 || owner == getpid() || PidAlive(owner)) continue;
      stale.push_back(name);
    }
    closedir(dir);
    // Deletion waits until the directory has been read, so that the listing does not change
    // underneath readdir.
    for (const auto& ns : stale) KillAndDeleteNs(ns);
  }
}

std::string MakeTempPath() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qnl-out-XXXXXX";
  // mkstemp writes the chosen name over the X characters, so it needs a writable, terminated
  // buffer. The file it creates stays, and StartProcess opens it without O_CREAT.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd < 0) return {};
  close(fd);
  return std::string(buf.data());
}

using ::quornale::testing::ReadFile;

// fork+exec with stdout/stderr into `outPath`, in a new process group. Only async-signal-safe
// calls happen between fork and exec.
Result<pid_t> StartProcess(const std::vector<std::string>& argv, const std::string& outPath) {
  if (argv.empty() || argv[0].empty()) return Fail("empty command");
  std::vector<char*> cargv;
  // The pointers borrow from argv and are collected before the fork, as the child must not
  // allocate.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int out = open(outPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return Fail(Error::Os(errno, "open " + outPath));
  pid_t pid = fork();
  if (pid < 0) {
    // Saved first, because close may change errno.
    int err = errno;
    close(out);
    return Fail(Error::Os(err, "fork"));
  }
  if (pid == 0) {
    // A group of its own lets kill(-pid) reach the program's children as well.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Both streams share one open file and hence one offset, so they append after each other
    // instead of overwriting. The copies lack the close-on-exec flag and survive the exec.
    dup2(out, 1);
    dup2(out, 2);
    execvp(cargv[0], cargv.data());
    // Reached only if the exec failed. _exit skips the atexit handlers; EmergencyCleanup would
    // otherwise run on the child's copy of the registry and tear down the parent's labs.
    _exit(127);
  }
  setpgid(pid, pid);  // also from the parent, so a kill(-pid) right away cannot miss
  close(out);
  return pid;
}

}  // namespace

Result<ExecResult> RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::string outPath = MakeTempPath();
  if (outPath.empty()) return Fail(Error::Os(errno, "mkstemp"));
  auto pid = StartProcess(argv, outPath);
  if (!pid) {
    unlink(outPath.c_str());
    return std::unexpected(pid.error());
  }
  ExecResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if (r < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      // Kills the whole group, then reaps the leader. The exit code stays -1.
      kill(-*pid, SIGKILL);
      waitpid(*pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.output = ReadFile(outPath);
  unlink(outPath.c_str());
  return result;
}

// ---------------------------------------------------------------------------------------------
// Process

Process::Process(Process&& o) noexcept {
  *this = std::move(o);
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The program held so far is ended before its pid is overwritten. Emptying the source below
    // keeps its destructor from killing the moved program or deleting its output.
    Kill();
    pid_ = o.pid_;
    status_ = o.status_;
    reaped_ = o.reaped_;
    outputPath_ = std::move(o.outputPath_);
    o.pid_ = -1;
    o.reaped_ = false;
    o.outputPath_.clear();
  }
  return *this;
}

Process::~Process() {
  Kill();
  if (!outputPath_.empty()) unlink(outputPath_.c_str());
}

// Asking also reaps: the first call after the exit stores the status that Wait decodes, and later
// calls return false without another waitpid.
bool Process::Running() {
  if (pid_ <= 0 || reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    ForgetPgid(pid_);
    return false;
  }
  return true;
}

Result<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    // Checked after Running, so even a zero timeout notices a program that has already ended. A
    // timeout leaves the program running, and Wait may be called again.
    if (std::chrono::steady_clock::now() >= deadline) return Fail("process did not exit in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (pid_ <= 0) return Fail("no process");
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return Fail("process ended by signal " + std::to_string(WTERMSIG(status_)));
}

// Does nothing once the program is reaped. Signals other than SIGKILL are only sent, leaving the
// exit to be collected by Running or Wait.
void Process::Kill(int sig) {
  if (pid_ <= 0 || reaped_) return;
  kill(-pid_, sig);
  if (sig == SIGKILL) {
    waitpid(pid_, &status_, 0);
    reaped_ = true;
    ForgetPgid(pid_);
  }
}

std::string Process::Output() const {
  return outputPath_.empty() ? std::string() : ReadFile(outputPath_);
}

// ---------------------------------------------------------------------------------------------
// NetLab

std::string NetLab::UnavailableReason() {
  // The verdict is reached once and kept for the life of the process.
  static const std::string reason = []() -> std::string {
    if (geteuid() != 0) return "needs root to create network namespaces (run the netlab tests as root)";
    if (IpPath().empty()) return "the `ip` program (iproute2) is not installed";
    std::string err;
    // unshare moves only the calling thread, so the probe uses a throwaway one and the caller
    // keeps its namespace.
    std::thread probe([&] {
      if (unshare(CLONE_NEWNET) != 0)
        err = std::string("cannot create a network namespace: ") + std::strerror(errno);
    });
    probe.join();
    if (!err.empty()) return err;
    if (mkdir(kNetnsDir, 0755) != 0 && errno != EEXIST) {
      return std::string("cannot create ") + kNetnsDir + ": " + std::strerror(errno);
    }
    return {};
  }();
  return reason;
}

Result<std::unique_ptr<NetLab>> NetLab::Create(int hosts, LabOptions options) {
  // A negative count becomes 0, which the other overload rejects; cast directly, it would turn
  // into a huge size.
  return Create(std::vector<HostOptions>(static_cast<size_t>(hosts < 0 ? 0 : hosts)), std::move(options));
}

Result<std::unique_ptr<NetLab>> NetLab::Create(std::vector<HostOptions> hosts, LabOptions options) {
  if (auto why = UnavailableReason(); !why.empty()) return Fail("network lab unavailable: " + why);
  if (hosts.empty() || hosts.size() > kMaxNs - 1) return Fail("network lab: 1 to 32 hosts");
  InstallHandlers();
  SweepLeftovers();
  std::unique_ptr<NetLab> lab(new NetLab());
  // When Build stops halfway, the lab's destructor removes what exists so far.
  if (auto st = lab->Build(hosts, options); !st) return std::unexpected(st.error());
  return lab;
}

Status NetLab::Build(const std::vector<HostOptions>& hosts, const LabOptions& options) {
  static std::atomic<int> counter{0};
  slot_ = AcquireSlot();
  if (slot_ < 0) return Fail("network lab: too many labs open at once");
  // The counter keeps labs of one process apart: the first lab of pid 4321 has "qnl-4321-0-br" and
  // "qnl-4321-0-h0".
  prefix_ = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++) + "-";
  bridgeNs_ = prefix_ + "br";

  auto addNs = [&](const std::string& ns) -> Status {
    // Registered before creation so that a crash in between still removes it.
    RegisterNs(slot_, ns);
    if (auto r = Ip({"netns", "add", ns}); !r) return std::unexpected(r.error());
    return Ok();
  };
  if (options.networks < 1 || options.networks > 8) return Fail("network lab: 1 to 8 networks");
  auto subnetOf = [&](int network) {
    size_t dot = options.subnet.rfind('.');
    // For subnet "10.231.7" and network 2, the last part becomes 7 + 2, giving "10.231.9".
    int third = std::atoi(options.subnet.substr(dot + 1).c_str()) + network;
    return options.subnet.substr(0, dot + 1) + std::to_string(third);
  };
  auto validNetwork = [&](int n) { return n >= 0 && n < options.networks; };
  if (auto st = addNs(bridgeNs_); !st) return st;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (!validNetwork(hosts[i].network)) return Fail("network lab: host on an unknown network");
    Host h;
    h.ns = prefix_ + "h" + std::to_string(i);
    h.ifname = hosts[i].ifname.empty() ? "eth0" : hosts[i].ifname;
    // Counting from 1 avoids the network address .0: host 0 gets .1 and host 31 gets .32.
    std::string defaultHostPart = "." + std::to_string(i + 1) + "/24";
    h.cidr = hosts[i].address.empty() ? subnetOf(hosts[i].network) + defaultHostPart : hosts[i].address;
    for (const auto& x : hosts[i].extra) {
      if (!validNetwork(x.network)) return Fail("network lab: interface on an unknown network");
      h.extraCidrs.push_back(x.address.empty() ? subnetOf(x.network) + defaultHostPart : x.address);
    }
    // Stored before the namespace is added, so Destroy also covers a creation that failed.
    hosts_.push_back(h);
    if (auto st = addNs(h.ns); !st) return st;
  }

  std::vector<std::vector<std::string>> steps;
  steps.push_back({"-n", bridgeNs_, "link", "set", "lo", "up"});
  for (int n = 0; n < options.networks; ++n) {
    std::string br = "br" + std::to_string(n);
    // With snooping off, the bridge floods multicast to its ports instead of relying on learned
    // group membership.
    steps.push_back({"-n", bridgeNs_, "link", "add", br, "type", "bridge", "mcast_snooping", "0"});
    steps.push_back({"-n", bridgeNs_, "link", "set", br, "up"});
  }
  // Queues a veth pair with one end on the bridge and the other created directly in the host's
  // namespace.
  auto plug = [&](const Host& h, const std::string& port, const std::string& ifname, int network,
                  const std::string& cidr) {
    steps.push_back(
        {"-n", bridgeNs_, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", h.ns});
    steps.push_back({"-n", bridgeNs_, "link", "set", port, "master", "br" + std::to_string(network)});
    steps.push_back({"-n", bridgeNs_, "link", "set", port, "up"});
    steps.push_back({"-n", h.ns, "addr", "add", cidr, "dev", ifname});
    steps.push_back({"-n", h.ns, "link", "set", ifname, "up"});
  };
  for (size_t i = 0; i < hosts.size(); ++i) {
    const Host& h = hosts_[i];
    std::string port = "p" + std::to_string(i);
    steps.push_back({"-n", h.ns, "link", "set", "lo", "up"});
    plug(h, port, h.ifname, hosts[i].network, h.cidr);
    for (size_t j = 0; j < hosts[i].extra.size(); ++j) {
      const auto& x = hosts[i].extra[j];
      // The second extra interface of host 0 uses port "p0x1" and defaults to "eth2". extraCidrs
      // was filled in the same order as extra, so j fits both.
      plug(h, port + "x" + std::to_string(j), x.ifname.empty() ? "eth" + std::to_string(j + 1) : x.ifname,
           x.network, h.extraCidrs[j]);
    }
    // Routes follow plug because the kernel refuses a route through an interface that is down.
    if (hosts[i].multicastRoute)
      steps.push_back({"-n", h.ns, "route", "add", "224.0.0.0/4", "dev", h.ifname});
    if (hosts[i].defaultRoute) steps.push_back({"-n", h.ns, "route", "add", "default", "dev", h.ifname});
  }
  for (const auto& step : steps) {
    if (auto r = Ip(step); !r) return std::unexpected(r.error());
  }
  return Ok();
}

NetLab::~NetLab() {
  Destroy();
}

void NetLab::Destroy() {
  // The programs started with Spawn go first, by their process groups: one that is still starting
  // (`ip netns exec` before it has entered the namespace) is not yet among the namespace's
  // processes, and would otherwise outlive the lab.
  if (slot_ >= 0) {
    for (auto& pg : g_slots[slot_].pgids) {
      const pid_t p = pg.load();
      // Killed but not reaped here, so the owning Process can still collect the status and report
      // SIGKILL.
      if (p > 0) kill(-p, SIGKILL);
    }
  }
  for (const auto& h : hosts_) KillAndDeleteNs(h.ns);
  if (!bridgeNs_.empty()) KillAndDeleteNs(bridgeNs_);
  // Released only after the deletions, so a signal arriving midway still finds the remaining
  // namespaces.
  ReleaseSlot(slot_);
  slot_ = -1;
}

const std::string& NetLab::Namespace(int host) const {
  // A bad index makes at() throw; a negative one turns into a huge size_t and throws as well.
  return hosts_.at(static_cast<size_t>(host)).ns;
}

const std::string& NetLab::Interface(int host) const {
  return hosts_.at(static_cast<size_t>(host)).ifname;
}

std::string NetLab::ExtraAddress(int host, int index) const {
  const std::string& cidr = hosts_.at(static_cast<size_t>(host)).extraCidrs.at(static_cast<size_t>(index));
  return cidr.substr(0, cidr.find('/'));
}

std::string NetLab::Address(int host) const {
  const std::string& cidr = hosts_.at(static_cast<size_t>(host)).cidr;
  return cidr.substr(0, cidr.find('/'));
}

Status NetLab::RunInRaw(int host, const std::function<void()>& fn) {
  if (host < 0 || host >= HostCount()) return Fail("network lab: no host " + std::to_string(host));
  std::string path = std::string(kNetnsDir) + "/" + hosts_[static_cast<size_t>(host)].ns;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Os(errno, "open " + path));
  int err = 0;
  // setns changes the calling thread only, and that thread then ends, so no caller is left in the
  // wrong namespace. fn must not throw, as an escaping exception would terminate the process;
  // RunIn catches inside the function it passes.
  std::thread worker([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    fn();
  });
  worker.join();
  close(fd);
  if (err != 0) return Fail(Error::Os(err, "setns " + path));
  return Ok();
}

Result<ExecResult> NetLab::Exec(int host, const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout) {
  std::vector<std::string> full{IpPath(), "netns", "exec", Namespace(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, timeout);
}

Result<Process> NetLab::Spawn(int host, const std::vector<std::string>& argv) {
  std::vector<std::string> full{IpPath(), "netns", "exec", Namespace(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  Process p;
  // p owns the path from here on, so its destructor deletes the file if starting fails.
  p.outputPath_ = MakeTempPath();
  if (p.outputPath_.empty()) return Fail(Error::Os(errno, "mkstemp"));
  auto pid = StartProcess(full, p.outputPath_);
  if (!pid) return std::unexpected(pid.error());
  p.pid_ = *pid;
  // Makes the group known to both Destroy and the signal path.
  RegisterPgid(slot_, *pid);
  return p;
}

}  // namespace quornale::netlab
