#pragma once
// Network lab for tests that must multicast, broadcast, sweep a subnet or need a private LAN
// address. Such traffic must never touch the machine's own interfaces, so a NetLab builds a
// private network out of Linux network namespaces and removes it again:
//
//   * one namespace per host ("qnl-<pid>-<lab>-h<i>") plus one holding the bridges
//     ("qnl-<pid>-<lab>-br"), one bridge per lab network; none is in the machine's own namespace;
//   * each host has loopback up and one veth interface (default name "eth0"; names starting with
//     "veth" would be excluded as LAN interfaces) plugged into its network's bridge, an address
//     10.<a>.<b>.<i+1>/24, a route for 224.0.0.0/4 and a default route through that interface, so
//     multicast and limited broadcast stay on the lab's bridge. Hosts may have extra interfaces
//     on other lab networks (HostOptions::extra), without routes;
//   * RunIn(host, fn) runs fn on a fresh thread that has entered the host's namespace and joins
//     it. Sockets opened there stay in that namespace for their whole life, and threads started
//     from fn inherit the namespace. Call every API of the code under test that enumerates
//     interfaces or opens sockets from inside RunIn;
//   * Exec(host, argv) runs a program to completion through `ip netns exec`, Spawn(host, argv)
//     starts one in the background (killed at the latest when the lab goes away).
//
// Clean-up: the destructor kills every process left in the lab's namespaces and deletes them. A
// process that dies on SIGINT/SIGTERM/SIGHUP/SIGQUIT/SIGABRT/SIGSEGV/SIGBUS or calls exit() still
// unmounts its namespaces (async-signal-safe path), and every new lab first sweeps namespaces
// left behind by "qnl-" owners that no longer run (e.g. after SIGKILL), killing their processes.
//
// Needs root and the `ip` program; tests start with QUORNALE_NETLAB_REQUIRE() which skips with a
// clear message otherwise. Label such tests `netlab`.
//
// CMake: include(${PROJECT_SOURCE_DIR}/tests/netlab/netlab.cmake) and link quornale::netlab.
#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace quornale::netlab {

// A further interface of a host, on another of the lab's networks (no routes of its own).
struct ExtraInterface {
  std::string ifname = "eth1";
  int network = 1;
  std::string address;  // empty: the network's default address for the host
};

struct HostOptions {
  // Name of the host's lab interface.
  std::string ifname = "eth0";
  // The lab network (bridge) it is plugged into, 0 .. LabOptions::networks-1.
  int network = 0;
  // CIDR address of the interface; empty gives the network's default <subnet>.<i+1>/24. Use a
  // non-private range (e.g. "100.72.0.5/24") to build a host without a LAN candidate.
  std::string address;
  bool multicastRoute = true;
  bool defaultRoute = true;
  std::vector<ExtraInterface> extra;
};

struct LabOptions {
  // First three octets of network 0's subnet; network k uses the third octet plus k. Labs are
  // separate bridges, so they may share subnets.
  std::string subnet = "10.231.7";
  // Number of separate networks (bridges) in the lab.
  int networks = 1;
};

struct ExecResult {
  int exitCode = -1;  // -1 when killed by a signal or by the timeout
  bool timedOut = false;
  std::string output;  // stdout and stderr together
};

// A program started with Spawn. Killed (whole process group) when destroyed.
class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  bool Running();
  // Waits up to timeout for the exit; the exit code, or an error on timeout/signal.
  Result<int> Wait(std::chrono::milliseconds timeout);
  void Kill(int sig = 9);
  // Everything the program wrote to stdout and stderr so far.
  std::string Output() const;

 private:
  friend class NetLab;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string outputPath_;
};

class NetLab {
 public:
  // Empty when a lab can be built here, else the reason (not root, no `ip`, netns unsupported).
  static std::string UnavailableReason();
  static bool Available() { return UnavailableReason().empty(); }

  // Builds a lab of `hosts` hosts with default options.
  static Result<std::unique_ptr<NetLab>> Create(int hosts, LabOptions options = {});
  static Result<std::unique_ptr<NetLab>> Create(std::vector<HostOptions> hosts, LabOptions options = {});

  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;
  ~NetLab();

  int HostCount() const { return static_cast<int>(hosts_.size()); }
  // Namespace name, usable with `ip netns exec`.
  const std::string& Namespace(int host) const;
  // The host's IPv4 address without prefix length, e.g. "10.231.7.1".
  std::string Address(int host) const;
  const std::string& Interface(int host) const;
  // Address (without prefix length) of the host's extra interface `index`.
  std::string ExtraAddress(int host, int index) const;

  // Runs fn inside the host's network namespace on a new thread, joins it and returns fn's
  // result. An exception thrown by fn is rethrown on the calling thread. Fails only when the
  // namespace cannot be entered (fn is then not run).
  template <class F>
  auto RunIn(int host, F&& fn) -> Result<std::invoke_result_t<F>>;

  // Runs argv inside the host and waits (the program is killed after timeout).
  Result<ExecResult> Exec(int host, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Starts argv inside the host in the background.
  Result<Process> Spawn(int host, const std::vector<std::string>& argv);

 private:
  struct Host {
    std::string ns;
    std::string ifname;
    std::string cidr;
    std::vector<std::string> extraCidrs;
  };
  NetLab() = default;
  Status Build(const std::vector<HostOptions>& hosts, const LabOptions& options);
  Status RunInRaw(int host, const std::function<void()>& fn);
  void Destroy();

  int slot_ = -1;  // index in the process-wide registry used by the signal path
  std::string prefix_;
  std::string bridgeNs_;
  std::vector<Host> hosts_;
};

// Runs a program on the machine (not in a lab) and captures stdout+stderr. Used by the lab itself.
Result<ExecResult> RunCommand(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

template <class F>
auto NetLab::RunIn(int host, F&& fn) -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    auto st = RunInRaw(host, [&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (!st) return std::unexpected(st.error());
    if (failure) std::rethrow_exception(failure);
    return {};
  } else {
    std::unique_ptr<R> out;
    auto st = RunInRaw(host, [&] {
      try {
        out = std::make_unique<R>(fn());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (!st) return std::unexpected(st.error());
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
}

}  // namespace quornale::netlab

// First statement of a netlab test: skips it with the reason when no lab can be built here.
#define QUORNALE_NETLAB_REQUIRE()                                                                         \
  do {                                                                                                    \
    const std::string quornale_netlab_why = ::quornale::netlab::NetLab::UnavailableReason();              \
    if (!quornale_netlab_why.empty()) GTEST_SKIP() << "network lab unavailable: " << quornale_netlab_why; \
  } while (0)
