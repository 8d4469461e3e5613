#pragma once
// The one cancellation mechanism of the core: a cancel flag, an optional deadline and a parent whose
// end also ends the child. Sends, code queries and the engine's send jobs all take one. Blocking work
// polls Done() or waits with WaitUntil(); work that sits in a system call or on an I/O context
// registers an AfterDone callback to interrupt itself.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/error.hpp"

namespace quornale {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;  // the same as MonoTime

class Context : public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends by itself.
  static ContextPtr Background();
  // A child that ends when Cancel() is called on it or when the parent ends.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends at the given steady-clock time.
  static ContextPtr WithDeadline(const ContextPtr& parent, SteadyTime deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
    return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with a cancellation error. Idempotent, callable from any thread.
  void Cancel();
  // True once cancelled (directly or through a parent) or past the deadline.
  bool Done() const;
  // The reason the context ended ("context canceled" or "context deadline exceeded"), or nullopt.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents, if any.
  std::optional<SteadyTime> Deadline() const;

  // Waits until the context ends or `until` passes, whichever comes first. True when it ended.
  bool WaitUntil(SteadyTime until) const;
  bool WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

  // Runs fn once when the context is cancelled (at once, on this thread, if it already is). A
  // deadline does not fire callbacks: waiters bound their own waits by Deadline(). Returns an id for
  // RemoveAfterDone. Callbacks run without any context lock held and must not block for long.
  uint64_t AfterDone(std::function<void()> fn);
  // Unregisters a callback. Once it returns the callback is not running and will not run, so what
  // it uses may go: when the context is ending on another thread and the callback has been taken
  // to run, this waits until it has finished (not when called from a callback of this context).
  void RemoveAfterDone(uint64_t id);

 private:
  Context() = default;
  void endWith(Error err);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<SteadyTime> deadline_;
  ContextPtr parent_;
  uint64_t parentHook_ = 0;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::function<void()>> hooks_;
  // Callbacks taken by endWith that have not finished yet, and the thread running them.
  std::set<uint64_t> firing_;
  std::thread::id firingThread_;
};

}  // namespace quornale
