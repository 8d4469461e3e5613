#pragma once
// Small helpers to run the system tools that discovery drives (dns-sd, ioreg): start a program
// with arguments in its own process group, read its standard output, stop it. Internal.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace quornale::discovery {

struct ProcessOutput {
  int exitCode = -1;   // -1 when ended by a signal
  std::string output;  // standard output
};

// The full path of `name` on PATH (or `name` itself when it contains a "/" and is executable);
// empty when not found.
std::string FindOnPath(const std::string& name);

// A running program; killed with its process group when destroyed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv (argv[0] is searched on PATH). Standard output goes to a pipe when
  // captureOutput, else to /dev/null; standard input and error are /dev/null.
  static Result<ChildProcess> Start(const std::vector<std::string>& argv, bool captureOutput);

  pid_t pid() const { return pid_; }
  // Reaps the program as soon as it exits, on a thread of its own, so that a long-running
  // program (a registration) that ends early does not stay behind as a zombie until Kill.
  void ReapOnExit();
  // Sends SIGKILL to the process group and reaps the process (unless it was reaped already).
  void Kill();
  // Reads standard output until EOF, `deadline`, or `cancelled` becomes true; then waits for
  // the exit when the output ended, else kills. Returns what was read.
  ProcessOutput Collect(std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancelled);

 private:
  struct Reaper;

  pid_t pid_ = -1;
  int outFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::shared_ptr<Reaper> reaper_;  // set by ReapOnExit
};

// Runs argv to its end (killed after timeout) and returns its exit code and standard output.
Result<ProcessOutput> RunToCompletion(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds timeout);

}  // namespace quornale::discovery
