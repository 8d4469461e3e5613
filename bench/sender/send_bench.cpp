// In-process send figures over loopback, for profiling the sender and receiver libraries: a 1 GiB
// file next to a raw TLS 1.3 pipe (socat) of the same bytes, 1000 files of 4 KiB as a folder and as
// a batch, and the latency of a 1-byte file to an auto-approving receiver. The receiver runs in a
// child process so that each side's CPU time and peak memory can be told apart. Prints figures; it
// is not a pass/fail test. The figures users get come from bench/cli (the real programs).
//
//   sender_bench [work-dir [big]]   (default: a fresh folder on tmpfs, /dev/shm;
//                                     "big" runs only the 1 GiB file, for profiling)
//
// The data lives on tmpfs by default, as in bench/cli: on a disk the received gigabyte is flushed
// before END_ACK and the figure measures the disk (0.31 of the raw pipe against 0.68 on tmpfs on
// the same machine), while the raw pipe writes to the same folder without flushing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/tls.hpp"
#include "receiver/receiver.hpp"
#include "sender/sender.hpp"
#include "storage/history.hpp"

namespace fs = std::filesystem;
using namespace quornale;
using Clock_ = std::chrono::steady_clock;

namespace {

fs::path DefaultWorkRoot() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

double Seconds(Clock_::duration d) {
  return std::chrono::duration<double>(d).count();
}

// utime + stime of a process in seconds (from /proc/<pid>/stat).
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto rp = line.rfind(')');
  std::istringstream rest(line.substr(rp + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Peak resident set (VmHWM) in MiB, and its reset through clear_refs.
double PeakMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

void WritePattern(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  uint64_t x = 88172645463325252ull;
  for (auto& c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (int64_t done = 0; done < size;) {
    auto n = static_cast<std::streamsize>(std::min<int64_t>(size - done, buf.size()));
    buf[0] = static_cast<char>(done >> 20);  // no two MiB alike
    out.write(buf.data(), n);
    done += n;
  }
}

// The receiver side: auto-approves every proven sender, prints its port and fingerprint, and runs
// until its standard input closes.
int RunReceiver(const std::string& work, bool sync) {
  auto id = identity::LoadOrCreateTLSIdentity("");
  if (!id) return 1;
  receiver::ReceiverOptions opts;
  opts.syncOnCommit = sync;
  opts.authority.maxRequestsPerSource = 1000000;
  opts.authority.maxRequestsPerWindow = 1000000;
  auto history = storage::OpenHistoryStore(work + "/receiver-config");
  auto r = receiver::NewReceiver("127.0.0.1:0", *id, work + "/inbox", history, nullptr, nullptr, opts);
  if (!r) {
    std::cerr << "receiver: " << r.error().Text() << "\n";
    return 1;
  }
  (*r)->SetTrustedAutoSave(true);
  (*r)->SetTrustedPeerChecker([](std::string_view) { return true; });
  std::cout << (*r)->Port() << " " << id->CertSHA256Hex << " " << id->CertPEM.size() << std::endl;
  std::ofstream(work + "/receiver-cert.pem") << id->CertPEM;
  std::ofstream(work + "/receiver-key.pem") << id->KeyPEM;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (*r)->Close();
  return 0;
}

struct Child {
  pid_t pid = -1;
  int toChild = -1;
  uint16_t port = 0;
  std::string fingerprint;
};

Child StartReceiver(const std::string& work, bool sync) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl("/proc/self/exe", "sender_bench", "--receiver", work.c_str(), sync ? "sync" : "nosync",
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.toChild = in[1];
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  std::istringstream is(line);
  int port = 0;
  is >> port >> c.fingerprint;
  c.port = static_cast<uint16_t>(port);
  return c;
}

void StopReceiver(Child& c) {
  ::close(c.toChild);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
}

struct Figures {
  double wall = 0;
  double senderCpu = 0, receiverCpu = 0;
  double senderPeak = 0, receiverPeak = 0;
  double firstReport = 0;  // seconds from SendItems to COMPLETED report
  bool ok = false;
  std::string error;
};

Figures SendOnce(const Child& rx, const std::vector<sender::DraftItem>& items,
                 const std::shared_ptr<identity::TLSIdentity>& me,
                 std::shared_ptr<storage::HistoryStore> history) {
  sender::TargetEndpoint t;
  t.PeerName = "bench";
  t.Host = "127.0.0.1";
  t.Port = rx.port;
  t.CertSHA256 = rx.fingerprint;
  t.SupportsBatch = true;
  t.SenderIdentity = me;
  ResetPeak(getpid());
  ResetPeak(rx.pid);
  Figures f;
  double sCpu0 = CpuSeconds(getpid()), rCpu0 = CpuSeconds(rx.pid);
  auto start = Clock_::now();
  sender::ActiveSend active;
  Status st = sender::SendItems(sender::Context::Background(), &active, "bench sender", items, history.get(),
                                t, [&](sender::SendPhase phase, int64_t, int64_t, int64_t) {
                                  if (phase == sender::kPhaseCompleted)
                                    f.firstReport = Seconds(Clock_::now() - start);
                                });
  f.wall = Seconds(Clock_::now() - start);
  f.senderCpu = CpuSeconds(getpid()) - sCpu0;
  f.receiverCpu = CpuSeconds(rx.pid) - rCpu0;
  f.senderPeak = PeakMiB(getpid());
  f.receiverPeak = PeakMiB(rx.pid);
  f.ok = st.has_value();
  if (!st) f.error = st.error().Text();
  return f;
}

// The raw pipe: socat client reading the file, socat server writing it, TLS 1.3 with the
// receiver's P-256 certificate and 128 KiB buffers.
double RawPipeSeconds(const std::string& work, const std::string& file) {
  int port = 20000 + (getpid() % 20000);
  std::string out = work + "/raw-out.bin";
  std::string server = "socat -u -b 131072 OPENSSL-LISTEN:" + std::to_string(port) +
                       ",bind=127.0.0.1,reuseaddr,cert=" + work + "/receiver-cert.pem,key=" + work +
                       "/receiver-key.pem,verify=0,openssl-min-proto-version=TLS1.3 CREATE:" + out;
  std::string client = "socat -u -b 131072 OPEN:" + file + " OPENSSL:127.0.0.1:" + std::to_string(port) +
                       ",verify=0,openssl-min-proto-version=TLS1.3";
  pid_t srv = ::fork();
  if (srv == 0) {
    ::execl("/bin/sh", "sh", "-c", server.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the listener come up
  auto start = Clock_::now();
  int rc = std::system(client.c_str());
  int status = 0;
  ::waitpid(srv, &status, 0);
  double secs = Seconds(Clock_::now() - start);
  if (rc != 0 || fs::file_size(out) != fs::file_size(file)) {
    std::cerr << "raw pipe failed\n";
    return -1;
  }
  fs::remove(out);
  return secs;
}

void Print(const std::string& what, const Figures& f, int64_t bytes) {
  std::printf("%-34s %s wall %7.3f s", what.c_str(), f.ok ? "ok  " : "FAIL", f.wall);
  if (bytes > 0) std::printf("  %8.1f MB/s", static_cast<double>(bytes) / 1e6 / f.wall);
  std::printf("  cpu sender %6.3f s receiver %6.3f s  peak sender %6.1f MiB receiver %6.1f MiB\n",
              f.senderCpu, f.receiverCpu, f.senderPeak, f.receiverPeak);
  if (!f.ok) std::printf("    error: %s\n", f.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--receiver") {
    return RunReceiver(argv[2], argc < 4 || std::string(argv[3]) == "sync");
  }
  std::string work =
      argc >= 2 ? argv[1]
                : (DefaultWorkRoot() / ("quornale-sender-bench-" + std::to_string(getpid()))).string();
  fs::create_directories(work + "/source");
  auto me = std::make_shared<identity::TLSIdentity>(*identity::LoadOrCreateTLSIdentity(""));
  auto history = storage::OpenHistoryStore(work + "/sender-config");
  const bool onlyBig = argc >= 3 && std::string(argv[2]) == "big";

  for (bool sync : {true, false}) {
    fs::remove_all(work + "/inbox");
    Child rx = StartReceiver(work, sync);
    std::printf("== receiver %s (flushes committed files before END_ACK: %s)\n",
                sync ? "default" : "without flush", sync ? "yes" : "no");

    // 1-byte latency to an auto-approving receiver (first send warms up both sides).
    if (!onlyBig) {
      std::string one = work + "/source/one.bin";
      WritePattern(one, 1);
      auto oneItem = *sender::PrepareDraftItem(one);
      SendOnce(rx, {oneItem}, me, history);
      double best = 1e9;
      for (int i = 0; i < 5; ++i) best = std::min(best, SendOnce(rx, {oneItem}, me, history).firstReport);
      std::printf("%-34s best of 5: %.1f ms from SendItems to confirmation\n", "1-byte file, auto-approved",
                  best * 1000);

      // 1000 files of 4 KiB: a folder of 10 subfolders, then the same files as a 1000-item batch.
      std::string folder = work + "/source/small";
      std::vector<sender::DraftItem> batch;
      if (!fs::exists(folder)) {
        for (int d = 0; d < 10; ++d) {
          fs::create_directories(folder + "/d" + std::to_string(d));
          for (int i = 0; i < 100; ++i) {
            WritePattern(folder + "/d" + std::to_string(d) + "/f" + std::to_string(i), 4096);
          }
        }
      }
      for (int d = 0; d < 10; ++d) {
        for (int i = 0; i < 100; ++i) {
          batch.push_back(
              *sender::PrepareDraftItem(folder + "/d" + std::to_string(d) + "/f" + std::to_string(i)));
        }
      }
      Print("1000 x 4 KiB as a folder", SendOnce(rx, {*sender::PrepareDraftItem(folder)}, me, history),
            1000 * 4096);
      Print("1000 x 4 KiB as a batch", SendOnce(rx, batch, me, history), 1000 * 4096);
    }

    // Large files: 64 MiB and 1 GiB (memory must not depend on the size).
    for (int64_t size : {int64_t(64) << 20, int64_t(1) << 30}) {
      if (onlyBig && size < (int64_t(1) << 30)) continue;
      std::string path = work + "/source/big-" + std::to_string(size >> 20) + "M.bin";
      if (!fs::exists(path)) WritePattern(path, size);
      auto item = *sender::PrepareDraftItem(path);
      Figures f = SendOnce(rx, {item}, me, history);
      Print(std::to_string(size >> 20) + " MiB file", f, size);
      if (size == (int64_t(1) << 30)) {
        double raw = RawPipeSeconds(work, path);
        if (raw > 0) {
          double rawRate = static_cast<double>(size) / 1e6 / raw;
          double ours = static_cast<double>(size) / 1e6 / f.wall;
          std::printf("%-34s wall %7.3f s  %8.1f MB/s   -> ours/raw = %.2f\n",
                      "raw TLS 1.3 pipe (socat), 1 GiB", raw, rawRate, ours / rawRate);
        }
      }
    }
    StopReceiver(rx);
    if (onlyBig) break;
  }
  fs::remove_all(work);
  return 0;
}
