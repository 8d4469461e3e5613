// Threads of a running engine: a receiving engine in a child process and a sending engine in this
// one, both on loopback with discovery and the code responder off (they would multicast). Counts
// /proc/<pid>/task of each side while idle, while the send waits for approval, while it streams,
// and after it has finished. Prints figures; it is not a pass/fail test.
//
//   threads_bench [size-MiB]   (default 256; the data lives on tmpfs, /dev/shm, when there is one)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quornale;
using namespace quornale::engine;
using namespace std::chrono_literals;

namespace {

std::string WorkBase() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "";
}

// Each entry under task is one thread. A process that has gone gives an error on opening and so a
// count of 0; an error midway ends the walk with the entries counted so far.
int Threads(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

EngineOptions Loopback(const std::string& dir) {
  EngineOptions o;
  o.configDir = dir + "/config";
  // Port 0 lets the kernel choose a free port, so the two engines cannot collide; the receiver
  // reports the real one in its hello line.
  o.listenAddress = "127.0.0.1:0";
  o.enableDiscovery = false;
  o.enablePinResponder = false;
  o.socketDir = dir;
  o.preferredLANIPv4 = [] { return std::optional<std::string>("127.0.0.1"); };
  o.settingsEnv.hostName = [] { return std::string("bench"); };
  o.settingsEnv.osName = [] { return std::string("linux"); };
  // Captures a copy of `dir`, because the options outlive this call and must not depend on the
  // caller's string.
  o.settingsEnv.defaultReceiveDir = [dir] { return Result<std::string>(dir + "/inbox"); };
  return o;
}

// The child: a receiving engine that approves every offer. Writes "port fingerprint" to `out`
// and runs until `in` reaches its end.
int RunReceiver(int in, int out) {
  testing::TempDir dir("threads-bench-recv", WorkBase());
  // `mu` guards `offers` and `quit`, which the engine's callback, the reader thread and the loop
  // below share.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PendingOffer> offers;
  bool quit = false;
  auto e = StartEngine(Loopback(dir.path()), {}, [&](const PendingOffer& o) {
    std::lock_guard lk(mu);
    offers.push_back(o);
    cv.notify_all();
  });
  if (!e) {
    std::fprintf(stderr, "receiver: %s\n", e.error().Text().c_str());
    return 1;
  }
  // Sent after the engine has started, so it is also the ready signal: the parent blocks until
  // this line or the end of the pipe.
  std::string hello = std::to_string((*e)->LANStatus().port) + " " + (*e)->Fingerprint() + "\n";
  if (::write(out, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) return 1;
  // Sits in read() until the parent closes its end or exits. It uses this function's locals by
  // reference, so the loop below must end through `quit` alone, which is set here as the last
  // step.
  std::thread([&] {
    char c;
    while (::read(in, &c, 1) > 0) {
    }
    std::lock_guard lk(mu);
    quit = true;
    cv.notify_all();
  }).detach();
  std::unique_lock lk(mu);
  for (;;) {
    cv.wait(lk, [&] { return quit || !offers.empty(); });
    if (quit) break;
    PendingOffer o = std::move(offers.front());
    offers.pop_front();
    // Unlocked during Approve, since the callback needs `mu` to queue further offers and would
    // otherwise block meanwhile.
    lk.unlock();
    (void)(*e)->Approve(o.SessionID, o.ManifestSHA256, ConflictDecision::KeepBoth);
    lk.lock();
  }
  lk.unlock();
  (void)(*e)->Close();
  return 0;
}

struct Range {
  // `lo` starts above any real count, so the first add replaces it; a `hi` of 0 means nothing was
  // added. Counts 12, 15, 13 give "12..15", and 12 alone gives "12".
  int lo = 1 << 30, hi = 0;
  void add(int n) {
    lo = std::min(lo, n);
    hi = std::max(hi, n);
  }
  std::string text() const {
    if (hi == 0) return "-";
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t sizeMiB = argc > 1 ? std::atoll(argv[1]) : 256;
  // The child is forked before this process starts any thread.
  int toChild[2], fromChild[2];
  // Nothing is written to `toChild`: closing its write end is the stop signal. Each side must
  // close the ends it does not use; if the child kept its copy of toChild[1], its read would never
  // reach the end.
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    // _Exit skips the static destructors and the stdio buffers copied from the parent; RunReceiver
    // has returned by then, so its own objects are already destroyed.
    std::_Exit(RunReceiver(toChild[0], fromChild[1]));
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  std::string hello;
  for (char c; hello.find('\n') == std::string::npos && ::read(fromChild[0], &c, 1) == 1;) hello += c;
  int port = 0;
  char fpr[65] = {};
  if (std::sscanf(hello.c_str(), "%d %64s", &port, fpr) != 2) {
    std::fprintf(stderr, "the receiver did not start\n");
    return 1;
  }

  const int before = Threads(::getpid());
  int status = 1;
  {
    testing::TempDir dir("threads-bench-send", WorkBase());
    const std::string file = dir.join("payload.bin");
    {
      std::ofstream f(file, std::ios::binary);
      std::vector<char> block(1 << 20, 'q');
      for (int64_t i = 0; i < sizeMiB; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    auto e = StartEngine(Loopback(dir.path()));
    if (!e) {
      std::fprintf(stderr, "sender: %s\n", e.error().Text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);  // let both engines settle before counting
    const int recvIdle = Threads(child);
    const int sendIdle = Threads(::getpid());

    std::vector<DraftItem> items{*PrepareDraftItem(file)};
    auto job = (*e)->StartSend(SendTarget::Endpoint("127.0.0.1", port, fpr), std::move(items));
    if (!job) {
      std::fprintf(stderr, "send: %s\n", job.error().Text().c_str());
      return 1;
    }
    std::map<SendJobPhase, std::pair<Range, Range>> seen;  // phase -> (sender, receiver)
    std::vector<SendJobPhase> order;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      // The wait doubles as the sampling interval, so a phase shorter than 2 ms can go unseen. The
      // final phase is not sampled, as a finished job leaves the loop first.
      const bool done = (*job)->WaitFor(2ms);
      const SendJobPhase ph = (*job)->Snapshot().phase;
      if (done) break;
      // The map sorts by enum value; `order` keeps the sequence in which the phases were first
      // seen.
      if (!seen.count(ph)) order.push_back(ph);
      seen[ph].first.add(Threads(::getpid()));
      seen[ph].second.add(Threads(child));
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const SendJobSnapshot fin = (*job)->Snapshot();
    std::this_thread::sleep_for(500ms);
    const int recvAfter = Threads(child);
    const int sendAfter = Threads(::getpid());
    (void)(*e)->Close();
    const int sendClosed = Threads(::getpid());

    std::printf("threads per process (/proc/<pid>/task, main thread included)\n");
    std::printf("  sender process before its engine: %d\n", before);
    std::printf("  %-22s %8s %8s\n", "", "receive", "send");
    std::printf("  %-22s %8d %8d\n", "idle", recvIdle, sendIdle);
    for (SendJobPhase ph : order) {
      std::printf("  %-22s %8s %8s\n", ("send " + std::string(SendJobPhaseName(ph))).c_str(),
                  seen[ph].second.text().c_str(), seen[ph].first.text().c_str());
    }
    std::printf("  %-22s %8d %8d\n", "after the send", recvAfter, sendAfter);
    std::printf("  sender after Close: %d\n", sendClosed);
    std::printf("send of %lld MiB: %s in %.2f s\n", static_cast<long long>(sizeMiB),
                std::string(SendJobPhaseName(fin.phase)).c_str(), secs);
    status = fin.phase == SendJobPhase::Completed ? 0 : 1;
  }
  ::close(toChild[1]);
  // The close above must come first: it lets the child leave its loop and exit, whereas waiting
  // with the pipe still open would never return.
  int ws = 0;
  ::waitpid(child, &ws, 0);
  return status;
}
