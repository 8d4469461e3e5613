/*
 * Runs one Boost.Asio io_context on a fixed pool of threads and takes care of ending them. Start
 * adds a work guard and launches the threads; the destructor drops the guard so that run() returns
 * when the outstanding work is done, while Stop ends run() without waiting for it.
 */
#include "common/io_runtime.hpp"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "common/io_runtime_asio.hpp"

namespace quornale {

namespace net = boost::asio;

struct IoRuntime::Impl {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  explicit Impl(int n) : ioc(n) {}
  void stopAndJoin() {
    // Without the guard, run() returns once no work is left; while it is held, an idle context
    // keeps its threads.
    work.reset();
    for (auto& t : threads) {
      // The destructor comes here again after Stop(), when nothing is joinable any more.
      if (t.joinable()) t.join();
    }
  }
  bool onOwnThread() const {
    const auto me = std::this_thread::get_id();
    return std::any_of(threads.begin(), threads.end(),
                       [&](const std::thread& t) { return t.get_id() == me; });
  }
};

IoRuntime::IoRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<IoRuntime> IoRuntime::Start(int threads, ThreadMain threadMain) {
  const int n = std::max(1, threads);
  auto impl = std::make_unique<Impl>(n);
  impl->work.emplace(impl->ioc.get_executor());
  // The threads use the Impl's heap address, which stays the same when the unique_ptr moves into
  // the IoRuntime.
  Impl* raw = impl.get();
  for (int i = 0; i < n; ++i) {
    impl->threads.emplace_back([raw, threadMain] {
      const std::function<void()> run = [raw] { raw->ioc.run(); };
      if (threadMain)
        threadMain(run);
      else
        run();
    });
  }
  return std::shared_ptr<IoRuntime>(new IoRuntime(std::move(impl)));
}

IoRuntime::~IoRuntime() {
  if (!impl_->onOwnThread()) {
    impl_->stopAndJoin();
    return;
  }
  // This thread leaves run() once the handler that dropped the last reference returns; the
  // context must live until then.
  std::thread([impl = std::shared_ptr<Impl>(std::move(impl_))] { impl->stopAndJoin(); }).detach();
}

void IoRuntime::Stop() {
  impl_->ioc.stop();
  impl_->stopAndJoin();
}

bool IoRuntime::OnRuntimeThread() const {
  return impl_->onOwnThread();
}

boost::asio::io_context& IoContextOf(IoRuntime& runtime) {
  return runtime.impl().ioc;
}

}  // namespace quornale
