// End-to-end transfer figures as a user gets them: two real `quornale-cli` processes
// (`receive --accept all` and `send --host/--port/--fingerprint`) in one network namespace of a
// lab, over that namespace's loopback, with the data on tmpfs and the configuration folders (history,
// settings) on the disk of the temporary folder, next to a raw TLS 1.3 pipe (socat)
// moving the same file in the same run.
//
// For 64 MiB and 1 GiB it prints, as medians over the runs: MB/s of the raw pipe and of ours end to
// end (the sender process from start to exit: prepare, offer, stream, verify, commit), the ratio,
// the streaming part alone (from the receiver's "offer" line to its "completed" line: data,
// verification and the durable commit), CPU-seconds per GiB of each side and the peak RSS of each
// side. Then a folder of 1000 × 4 KiB files and a 1-byte file, each as the whole sender process.
//
// Runs and sizes: `cli_e2e_bench [--runs N] [--sizes MiB,MiB,...]` (default 3 runs; 64,1024).
// Needs root (network namespaces), `socat` and `openssl`; prints why when it cannot run. The load
// average before the run is printed: the figures mean something only on a quiet machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netlab/netlab.hpp"

namespace fs = std::filesystem;
using namespace quornale;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A program started inside the lab host, its output read line by line with the time each line
// arrived, and its resource use taken from wait4 at the end.
class Child {
 public:
  Child(const std::string& ns, const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    start_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      std::vector<char*> args;
      for (auto& a : full) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] { read(); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  pid_t Pid() const { return pid_; }
  Clock::time_point Started() const { return start_; }

  // The first line containing `needle`, waiting up to `timeout`; its arrival time.
  std::optional<std::pair<Clock::time_point, std::string>> WaitLine(const std::string& needle,
                                                                    std::chrono::seconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      {
        std::lock_guard lock(mu_);
        for (const auto& l : lines_)
          if (l.second.find(needle) != std::string::npos) return l;
        if (eof_) return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

  std::vector<std::pair<Clock::time_point, std::string>> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l.second + "\n";
    return all;
  }

  struct End {
    int exitCode = -1;
    Clock::time_point at;
    double cpu = 0;      // user + system seconds
    double peakMiB = 0;  // maximum resident set
  };
  End Wait() {
    End e;
    int status = 0;
    rusage ru{};
    if (::wait4(pid_, &status, 0, &ru) == pid_) {
      e.at = Clock::now();
      reaped_ = true;
      e.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      e.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      e.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
    }
    return e;
  }

 private:
  void read() {
    std::string pending;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      const auto now = Clock::now();
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(now, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    std::lock_guard lock(mu_);
    if (!pending.empty()) lines_.emplace_back(Clock::now(), pending);
    eof_ = true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  Clock::time_point start_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::string>> lines_;
  bool eof_ = false;
};

// CPU seconds and peak resident set of a running process (the receiver lives across transfers).
double ProcCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ProcPeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

void WriteFile(const std::string& path, int64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937_64 rng(static_cast<uint64_t>(bytes));
  std::vector<uint64_t> block(1 << 17);
  for (int64_t left = bytes; left > 0;) {
    for (auto& w : block) w = rng();
    const auto n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Bench {
  netlab::NetLab& lab;
  std::string work;     // the data and the received files: tmpfs
  std::string configs;  // the configuration folders (history, settings): on disk, as a user has them
  std::string cli = QUORNALE_CLI_PATH;
  int port = 24000;

  const std::string& Ns() const { return lab.Namespace(0); }

  // The raw pipe: a socat TLS 1.3 server writing the file, a socat client reading it, both with
  // 128 KiB buffers. Wall time from the client's start to the server's exit; CPU of both.
  struct Raw {
    double wall = -1, serverCpu = 0, clientCpu = 0;
  };
  Raw RawPipe(const std::string& file) {
    Raw r;
    const std::string out = work + "/raw-out.bin";
    const std::string p = std::to_string(++port);
    Child server(Ns(), {"socat", "-u", "-b", "131072",
                        "OPENSSL-LISTEN:" + p + ",bind=127.0.0.1,reuseaddr,cert=" + work +
                            "/cert.pem,key=" + work + "/key.pem,verify=0,openssl-min-proto-version=TLS1.3",
                        "CREATE:" + out});
    // The listener is up once a connect succeeds; socat -u ... accepts one connection only, so
    // wait for the socket instead of probing it.
    for (int i = 0; i < 500; ++i) {
      auto ss = lab.Exec(0, {"ss", "-Hltn", "sport = :" + p}, std::chrono::seconds(5));
      if (ss && ss->output.find(p) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Child client(Ns(), {"socat", "-u", "-b", "131072", "OPEN:" + file,
                        "OPENSSL:127.0.0.1:" + p + ",verify=0,openssl-min-proto-version=TLS1.3"});
    const auto c = client.Wait();
    const auto s = server.Wait();
    if (c.exitCode != 0 || s.exitCode != 0 || fs::file_size(out) != fs::file_size(file)) {
      std::printf("  raw pipe failed: %s%s\n", client.Output().c_str(), server.Output().c_str());
      return r;
    }
    r.wall = Seconds(s.at - client.Started());
    r.serverCpu = s.cpu;
    r.clientCpu = c.cpu;
    fs::remove(out);
    return r;
  }

  // A receiver for one series of transfers (its peak RSS belongs to that series).
  struct Receiver {
    std::unique_ptr<Child> proc;
    std::string port, fingerprint, dir;
  };
  std::optional<Receiver> StartReceiver(const std::string& name) {
    Receiver r;
    r.dir = work + "/in-" + name;
    fs::create_directories(r.dir);
    r.proc = std::make_unique<Child>(
        Ns(), std::vector<std::string>{cli, "--config", configs + "/receiver-" + name, "receive", "--accept",
                                       "all", "--dir", r.dir, "--json"});
    auto ready = r.proc->WaitLine("\"ready\"", std::chrono::seconds(60));
    if (!ready) {
      std::printf("  receiver did not start: %s\n", r.proc->Output().c_str());
      return std::nullopt;
    }
    auto j = nlohmann::json::parse(ready->second, nullptr, false);
    r.port = std::to_string(j.value("port", 0));
    r.fingerprint = j.value("fingerprint", "");
    return r;
  }

  struct Ours {
    double wall = -1, stream = -1, senderCpu = 0, receiverCpu = 0, senderPeak = 0;
  };
  Ours Send(Receiver& rx, const std::string& path) {
    Ours o;
    const double rCpu0 = ProcCpu(rx.proc->Pid());
    // Lines of this transfer only: count the receiver's earlier "completed" lines.
    const size_t seen = Count(*rx.proc, "\"completed\"");
    Child sender(Ns(), {cli, "--config", configs + "/sender", "send", "--host", "127.0.0.1", "--port",
                        rx.port, "--fingerprint", rx.fingerprint, "--json", path});
    const auto end = sender.Wait();
    if (end.exitCode != 0) {
      std::printf("  send failed (%d): %s\n", end.exitCode, sender.Output().c_str());
      return o;
    }
    o.wall = Seconds(end.at - sender.Started());
    o.senderCpu = end.cpu;
    o.senderPeak = end.peakMiB;
    // The receiver prints "completed" after the commit; wait for this transfer's one.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < until && Count(*rx.proc, "\"completed\"") == seen)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    o.receiverCpu = ProcCpu(rx.proc->Pid()) - rCpu0;
    // The last offer line and the last completed line are this transfer's.
    auto offer = LastLine(*rx.proc, "\"offer\"");
    auto done = LastLine(*rx.proc, "\"completed\"");
    if (offer && done) o.stream = Seconds(*done - *offer);
    fs::remove_all(rx.dir);
    fs::create_directories(rx.dir);
    return o;
  }

  static size_t Count(Child& c, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : c.Lines()) n += l.second.find(needle) != std::string::npos;
    return n;
  }

  static std::optional<Clock::time_point> LastLine(Child& c, const std::string& needle) {
    std::optional<Clock::time_point> last;
    for (const auto& l : c.Lines())
      if (l.second.find(needle) != std::string::npos) last = l.first;
    return last;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::vector<int64_t> sizesMiB = {64, 1024};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (a == "--sizes") {
      sizesMiB.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string s; std::getline(list, s, ',');) sizesMiB.push_back(std::atoll(s.c_str()));
    }
  }
  if (auto why = netlab::NetLab::UnavailableReason(); !why.empty()) {
    std::printf("cli_e2e_bench needs a network lab: %s\n", why.c_str());
    return 0;
  }
  for (const char* tool : {"socat", "openssl", "ss"})
    if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0) {
      std::printf("cli_e2e_bench needs %s\n", tool);
      return 0;
    }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("load average before the run: %.2f %.2f %.2f (%ld cores)\n", load[0], load[1], load[2],
              ::sysconf(_SC_NPROCESSORS_ONLN));

  const std::string work = "/dev/shm/quornale-e2e-bench-" + std::to_string(::getpid());
  const std::string configs =
      (fs::temp_directory_path() / ("quornale-e2e-bench-" + std::to_string(::getpid()))).string();
  fs::create_directories(work);
  fs::create_directories(configs);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{work}, cleanupConfigs{configs};
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                   "-subj /CN=bench -keyout " +
                   work + "/key.pem -out " + work + "/cert.pem 2>/dev/null")
                      .c_str()) != 0) {
    std::printf("cli_e2e_bench: openssl could not make the pipe's certificate\n");
    return 1;
  }
  auto lab = netlab::NetLab::Create(1);
  if (!lab) {
    std::printf("cli_e2e_bench: %s\n", lab.error().Text().c_str());
    return 1;
  }
  Bench b{**lab, work, configs};
  std::printf(
      "%d runs per figure, data on tmpfs, both programs in one lab namespace over its "
      "loopback; medians\n\n",
      runs);
  std::printf("%-8s %12s %12s %7s %12s %7s %14s %14s %10s %10s\n", "size", "raw MB/s", "ours MB/s", "ratio",
              "stream MB/s", "ratio", "sender cpu/GiB", "recv cpu/GiB", "sender RSS", "recv RSS");
  for (const int64_t mib : sizesMiB) {
    const int64_t bytes = mib << 20;
    const std::string file = work + "/file-" + std::to_string(mib) + "MiB.bin";
    WriteFile(file, bytes);
    std::optional<Bench::Receiver> rx;
    double rxPeak = 0;
    std::vector<double> raw, ours, stream, sCpu, rCpu, sPeak;
    for (int r = 0; r < runs; ++r) {
      // A receiver takes at most four requests a minute from one address: a fresh one (with a
      // configuration of its own) every four sends.
      if (r % 4 == 0) {
        if (rx) rxPeak = std::max(rxPeak, ProcPeakMiB(rx->proc->Pid()));
        rx = b.StartReceiver(std::to_string(mib) + "-" + std::to_string(r));
        if (!rx) return 1;
      }
      const auto p = b.RawPipe(file);
      if (p.wall > 0) raw.push_back(p.wall);
      const auto o = b.Send(*rx, file);
      if (o.wall <= 0) continue;
      ours.push_back(o.wall);
      if (o.stream > 0) stream.push_back(o.stream);
      sCpu.push_back(o.senderCpu);
      rCpu.push_back(o.receiverCpu);
      sPeak.push_back(o.senderPeak);
    }
    rxPeak = std::max(rxPeak, ProcPeakMiB(rx->proc->Pid()));
    rx.reset();
    fs::remove(file);
    const double mb = static_cast<double>(bytes) / 1e6, gib = static_cast<double>(bytes) / (1 << 30);
    const double rawRate = mb / Median(raw), ourRate = mb / Median(ours), streamRate = mb / Median(stream);
    std::printf("%5lld MiB %12.1f %12.1f %7.2f %12.1f %7.2f %12.2f s %12.2f s %7.1f MiB %7.1f MiB\n",
                static_cast<long long>(mib), rawRate, ourRate, ourRate / rawRate, streamRate,
                streamRate / rawRate, Median(sCpu) / gib, Median(rCpu) / gib, Median(sPeak), rxPeak);
  }

  // Many small files as one folder, and a single byte: the whole sender process.
  const std::string folder = work + "/folder-1000x4KiB";
  fs::create_directories(folder);
  for (int i = 0; i < 1000; ++i) WriteFile(folder + "/f" + std::to_string(i) + ".bin", 4096);
  const std::string one = work + "/one-byte.bin";
  WriteFile(one, 1);
  std::vector<double> small, tiny;
  for (int r = 0; r < std::max(runs, 5); ++r) {
    auto rx = b.StartReceiver("small-" + std::to_string(r));
    if (!rx) return 1;
    const auto s = b.Send(*rx, folder);
    if (s.wall > 0) small.push_back(s.wall);
    const auto t = b.Send(*rx, one);
    if (t.wall > 0) tiny.push_back(t.wall);
  }
  std::printf("\n1000 x 4 KiB as a folder: %.3f s   1-byte file: %.1f ms   (whole sender process)\n",
              Median(small), Median(tiny) * 1000);
  return 0;
}
