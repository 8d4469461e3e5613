#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cli/cli.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"
#include "receiver/receiver.hpp"

namespace quornale::cli {

void Waker::Wake() {
  {
    std::lock_guard lk(mu_);
    rung_ = true;
  }
  cv_.notify_all();
}

void Waker::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return rung_; });
  rung_ = false;
}

Waker& MainWaker() {
  static Waker w;
  return w;
}

namespace {
std::atomic<bool> gInterrupted{false};
std::mutex gActionMu;
std::function<void()> gAction;
}  // namespace

void InstallSignalHandling() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any other thread exists, so every later thread inherits the mask and only the
  // watcher below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed pipe must surface as a write error, not kill the program mid-transfer.
  signal(SIGPIPE, SIG_IGN);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (gInterrupted.exchange(true)) _exit(kExitInterrupted);
      std::function<void()> action;
      {
        std::lock_guard lk(gActionMu);
        action = gAction;
      }
      if (action) action();
      MainWaker().Wake();
    }
  }).detach();
}

bool Interrupted() { return gInterrupted.load(); }

void SetInterruptAction(std::function<void()> action) {
  std::lock_guard lk(gActionMu);
  gAction = std::move(action);
}

std::optional<std::string> ResolveConfigDir(const GlobalOptions& g, Output& out) {
  if (!g.configDir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(g.configDir, ec);
    std::string dir = ec ? g.configDir : abs.lexically_normal().string();
    if (auto st = engine::makePrivateDirs(dir); !st) {
      out.Error("cannot create configuration folder: " + st.error().Text());
      return std::nullopt;
    }
    return dir;
  }
  auto d = engine::platformAppConfigDir();
  if (!d) {
    out.Error("cannot find the configuration folder: " + d.error().Text());
    return std::nullopt;
  }
  return *d;
}

std::shared_ptr<engine::Engine> StartEngineFor(const GlobalOptions& g, Output& out, bool discovery,
                                               bool codeResponder) {
  engine::EngineOptions o;
  if (!g.configDir.empty()) {
    auto dir = ResolveConfigDir(g, out);
    if (!dir) return nullptr;
    o.configDir = *dir;
  }
  o.enableDiscovery = discovery;
  o.enablePinResponder = codeResponder;
  auto e = engine::StartEngine(
      std::move(o), [] { MainWaker().Wake(); },
      [](const receiver::PendingOffer&) { MainWaker().Wake(); });
  if (!e) {
    out.Error("failed to initialize Quornale Didiz Evuvavez engine: " + e.error().Text());
    return nullptr;
  }
  return *e;
}

}  // namespace quornale::cli
