#pragma once
// One I/O context run by a small pool of threads. The engine owns one and lends it to the
// receiver's connections, the send client and the liveness probes, so that the process's network
// work runs on the same few threads instead of a thread (or an I/O context) per task. Boost stays
// in io_runtime.cpp and io_runtime_asio.hpp; only units that already use Boost.Asio include the
// latter.
#include <functional>
#include <memory>

namespace quornale {

class IoRuntime {
 public:
  // Every pool thread runs `threadMain(run)`, which must call `run` (a program marks its threads
  // this way); empty: the threads just run.
  using ThreadMain = std::function<void(const std::function<void()>& run)>;
  static std::shared_ptr<IoRuntime> Start(int threads, ThreadMain threadMain = {});

  // Lets the threads finish the work in hand and joins them. Dropped on one of its own threads
  // (the last reference held by a handler), it leaves the joining to a thread of its own.
  ~IoRuntime();
  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  // Stops the context at once (what is queued is left undone) and joins the threads; the context
  // itself lives on until the runtime is destroyed. For an owner that is the runtime's only user;
  // never on one of its own threads.
  void Stop();

  // True on one of the pool's threads.
  bool OnRuntimeThread() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit IoRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quornale
