/*
 * Gives the commands their common footing: an event loop woken through an eventfd, Ctrl-C
 * handling, and the ways to get hold of the configuration folder and an engine. Other threads hand
 * work over with Post, and RunOnce runs it on the thread that waits. The signal watcher raises one
 * flag, runs the current action and wakes the loop, so waiting code has to test Interrupted after
 * RunOnce returns. OpenFolder yields a lock, which StartEngineFor can take over, or a client of
 * the present owner.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "common/wake.hpp"
#include "engine/engine.hpp"
#include "engine/platform.hpp"

namespace quornale::cli {

EventLoop::EventLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

EventLoop::~EventLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void EventLoop::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(fn));
  }
  WakeEventFd(wakeFd_);
}

void EventLoop::RunPending() {
  // Cleared before the queue is taken: a Post that lands between the two steps leaves the
  // descriptor set and costs one empty wake-up. In the other order its wake-up would be wiped
  // while its function stayed queued.
  ClearEventFd(wakeFd_);
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lk(mu_);
    // Swapping lets the lock go before anything runs, so a function may itself call Post; what it
    // adds runs on the next pass.
    work.swap(queue_);
  }
  for (auto& fn : work) {
    if (fn) fn();
  }
}

bool EventLoop::RunOnce(std::chrono::milliseconds timeout, int fd) {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = ::poll(fds, fd >= 0 ? 2 : 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n > 0 && fds[0].revents != 0) RunPending();
  // Queued functions have run by now and may have changed the state the caller polled for. Hang-up
  // and error count as ready too, so the caller's read meets them.
  return n > 0 && fd >= 0 && fds[1].revents != 0;
}

EventLoop& MainLoop() {
  static EventLoop loop;
  return loop;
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
      // The first signal asks for an orderly stop; a second one finds the flag set and ends the
      // process at once, without destructors.
      if (gInterrupted.exchange(true)) _exit(kExitInterrupted);
      std::function<void()> action;
      {
        std::lock_guard lk(gActionMu);
        // Copied so that the action runs without the lock and may call SetInterruptAction itself.
        action = gAction;
      }
      if (action) action();
      MainLoop().Wake();
    }
  }).detach();
}

bool Interrupted() {
  return gInterrupted.load();
}

void SetInterruptAction(std::function<void()> action) {
  std::lock_guard lk(gActionMu);
  gAction = std::move(action);
}

std::optional<std::string> ResolveConfigDir(const GlobalOptions& g, Output& out) {
  if (!g.configDir.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(g.configDir, ec);
    // Normalizing works on the text alone: with /home as working directory, "x/../conf" becomes
    // "/home/conf", and no symlink is followed.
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

std::shared_ptr<engine::Engine> StartEngineFor(const GlobalOptions& g, Output& out, EngineUse use,
                                               std::shared_ptr<engine::FolderLock> lock,
                                               const std::string& command) {
  engine::EngineOptions o;
  if (!g.configDir.empty()) {
    auto dir = ResolveConfigDir(g, out);
    if (!dir) return nullptr;
    o.configDir = *dir;
  }
  o.offline = use == EngineUse::Offline;
  // Discovery runs only where a nearby device is looked for or this one must be seen; only a
  // receiving device answers six-digit codes.
  o.enableDiscovery = use == EngineUse::SendNearby || use == EngineUse::Peers ||
                      use == EngineUse::PeersWatch || use == EngineUse::Receive;
  o.enablePinResponder = use == EngineUse::Receive;
  o.folderLock = std::move(lock);
  o.ownerProgram = "quornale-cli " + command;
  // The receiver's ownFolder waits for a transient holder and gives up on a lasting one, so the
  // commands that run until stopped are left out here.
  o.transientOwner = use != EngineUse::Receive && use != EngineUse::PeersWatch;
  auto e = engine::StartEngine(std::move(o));
  if (!e) {
    out.Error("failed to initialize Quornale Didiz Evuvavez engine: " + e.error().Text());
    return nullptr;
  }
  return *e;
}

FolderAccess OpenFolder(const GlobalOptions& g, Output& out, const std::string& command,
                        std::function<void()> onDisconnect) {
  FolderAccess access;
  auto dir = ResolveConfigDir(g, out);
  if (!dir) {
    access.failure = kExitFailure;
    return access;
  }
  access.dir = *dir;
  engine::OwnOrConnectOptions o;
  o.client.program = "quornale-cli " + command;
  o.client.onDisconnect = std::move(onDisconnect);
  o.onWait = [&out](const engine::OwnerInfo& holder) {
    out.Note("Waiting for " + engine::DescribeOwner(holder) + " to let go of the configuration folder…");
  };
  o.cancelled = [] { return Interrupted(); };
  auto a = engine::OwnOrConnect(*dir, std::move(o));
  if (!a) {
    if (a.error().IsCancelled()) {
      access.failure = kExitInterrupted;
      return access;
    }
    out.Error(a.error().Text());
    access.failure = kExitFolderInUse;
    return access;
  }
  access.lock = std::move(a->lock);
  access.client = std::move(a->client);
  return access;
}

void FinishServing(engine::Engine& e, Output& out) {
  e.StopServing();
  bool noted = false;
  while (!Interrupted()) {
    const size_t running = e.ActiveSends().size();
    if (running == 0) return;
    if (!noted) {
      noted = true;
      out.Note(
          fmt::format("Waiting for {} send{} of other programs on this configuration folder "
                      "to finish (Ctrl-C stops them)…",
                      running, running == 1 ? "" : "s"));
    }
    // The timeout has the count read again about every 200 ms even when nothing wakes the loop.
    MainLoop().RunOnce(std::chrono::milliseconds(200));
  }
}

}  // namespace quornale::cli
