/*
 * Runs a program with fork and exec in its own process group, reads its output through a pipe and
 * reaps it. Start hands the pid and the read end of the pipe to a ChildProcess; Collect reads
 * until the output ends, the deadline passes or a cancel comes, and finishes through Kill. The
 * destructor and move assignment also go through Kill. Once reaped_ is set, the pid may belong to
 * another process and must not be signalled or waited for.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "discovery/process.hpp"

namespace quornale::discovery {

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept {
  *this = std::move(o);
}

// The waiting thread of ReapOnExit. It waits for the exit without reaping (WNOWAIT) and then
// reaps under the lock that Kill also takes: the pid is never freed while Kill might still signal
// it, so a signal can never reach another process that was given the same pid.
struct ChildProcess::Reaper {
  std::mutex mu;
  bool reaped = false;
  int status = 0;
  std::thread thread;
};

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    Kill();
    pid_ = o.pid_;
    outFd_ = o.outFd_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    reaper_ = std::move(o.reaper_);
    // Emptied so that the destructor of o does not kill the program that now belongs here.
    o.pid_ = -1;
    o.outFd_ = -1;
    o.reaped_ = false;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Kill();
}

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, bool captureOutput) {
  if (argv.empty()) return Fail("empty command");
  // The path search and the argument array come before fork, because the child must not allocate
  // memory.
  std::string exe = FindOnPath(argv[0]);
  if (exe.empty()) return Fail("executable file not found in $PATH: " + argv[0]);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv[0] = exe.data();
  cargv.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (captureOutput && pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Os(errno, "pipe"));
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    if (captureOutput) {
      close(fds[0]);
      close(fds[1]);
    }
    if (devnull >= 0) close(devnull);
    return Fail(Error::Os(err, "fork"));
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    setpgid(0, 0);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 2);
      if (!captureOutput) dup2(devnull, 1);
    }
    if (captureOutput) dup2(fds[1], 1);
    // The descriptors opened above close on exec by themselves; this closes those that the rest of
    // the program left inheritable.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    execv(cargv[0], cargv.data());
    // Reached when execv fails. Start does not learn of it; the caller sees exit code 127.
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever side runs first and Kill can
  // signal it.
  setpgid(pid, pid);
  if (devnull >= 0) close(devnull);
  ChildProcess child;
  child.pid_ = pid;
  if (captureOutput) {
    // If the parent kept the write end open, read would never report the end of the output.
    close(fds[1]);
    child.outFd_ = fds[0];
  }
  return child;
}

void ChildProcess::ReapOnExit() {
  if (pid_ <= 0 || reaped_ || reaper_) return;
  reaper_ = std::make_shared<Reaper>();
  // Captures the shared Reaper and the pid, not this, so the ChildProcess can be moved while the
  // thread waits.
  reaper_->thread = std::thread([r = reaper_, pid = pid_] {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(r->mu);
    if (r->reaped) return;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      r->reaped = true;
      r->status = status;
    }
  });
}

void ChildProcess::Kill() {
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
  if (pid_ > 0 && !reaped_) {
    // The lock ends with this block, before the join below: the thread takes the same mutex and
    // could not finish otherwise.
    std::unique_lock<std::mutex> lock;
    if (reaper_) lock = std::unique_lock(reaper_->mu);
    if (reaper_ && reaper_->reaped) {
      status_ = reaper_->status;
    } else {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      if (reaper_) reaper_->reaped = true;
    }
    reaped_ = true;
  }
  if (reaper_) {
    // The program is gone, so the waiting thread returns at once.
    if (reaper_->thread.joinable()) reaper_->thread.join();
    reaper_.reset();
  }
}

ProcessOutput ChildProcess::Collect(std::chrono::steady_clock::time_point deadline,
                                    const std::atomic<bool>* cancelled) {
  ProcessOutput out;
  bool eof = outFd_ < 0;
  char buf[4096];
  while (!eof) {
    if (cancelled && cancelled->load()) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{outFd_, POLLIN, 0};
    // Waits of at most 50 ms keep a cancel prompt. The +1 makes up for the truncated fraction:
    // with 0.4 ms to go, left is 0 and poll would return at once, over and over.
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 50)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n > 0) {
      out.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof = true;
    }
  }
  // Without captured output eof is true from the start, so Collect then only waits for the exit.
  if (eof && pid_ > 0 && !reaped_) {
    // The output ended: the program is exiting; wait for it until the deadline.
    for (;;) {
      pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline || (cancelled && cancelled->load())) break;
      usleep(2000);
    }
  }
  // Closes the pipe and ends the program if it was not reaped above. Death by signal leaves
  // exitCode at -1.
  Kill();
  if (reaped_ && WIFEXITED(status_)) out.exitCode = WEXITSTATUS(status_);
  return out;
}

Result<ProcessOutput> RunToCompletion(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout) {
  auto child = ChildProcess::Start(argv, true);
  if (!child) return std::unexpected(child.error());
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessOutput out = child->Collect(deadline, nullptr);
  // An exit code of -1 can also mean that the program died of a signal early, so the deadline must
  // have passed too before this counts as a timeout.
  if (out.exitCode < 0 && std::chrono::steady_clock::now() >= deadline) return Fail(argv[0] + ": timed out");
  return out;
}

}  // namespace quornale::discovery
