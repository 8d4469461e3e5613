#include "receiver/disk_pipeline.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

// GCC 12 flags Boost 1.74's coroutine frame allocator (its own operator new/delete pair) as
// mismatched once inlined; the pair does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quornale::receiver {

namespace net = boost::asio;
namespace beast = boost::beast;

struct DiskPipeline::State {
  explicit State(net::any_io_executor strand) : strand(strand), wake(strand) {}

  struct Job {
    beast::flat_buffer frame;
    size_t skip = 0;
  };

  // Shared with the thread, under mu.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::vector<beast::flat_buffer> spare;  // done frames' storage, for the next reads
  bool stop = false;
  Status status;  // Ok until the first failure, then that failure

  // The strand's own: the count of frames not done yet and the timer it waits on. The thread
  // changes neither; it posts each completion to the strand, so a check of inFlight and the wait
  // that follows cannot miss a completion.
  net::any_io_executor strand;
  size_t inFlight = 0;
  net::steady_timer wake;
};

DiskPipeline::DiskPipeline(net::any_io_executor strand, Work work, size_t depth,
                           std::function<void()> onFailure)
    : st_(std::make_shared<State>(strand)), depth_(depth == 0 ? 1 : depth) {
  thread_ = std::thread([st = st_, work = std::move(work), onFailure = std::move(onFailure)] {
    std::unique_lock lock(st->mu);
    for (;;) {
      st->cv.wait(lock, [&] { return st->stop || !st->queue.empty(); });
      if (st->stop) return;
      State::Job job = std::move(st->queue.front());
      st->queue.pop_front();
      const bool failed = !st->status;
      lock.unlock();
      Status done;
      if (!failed) {
        const auto data = job.frame.cdata();
        auto bytes = std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size());
        done = work(bytes.subspan(std::min(job.skip, bytes.size())));
      }
      job.frame.consume(job.frame.size());
      lock.lock();
      if (!done && st->status) {
        st->status = std::move(done);
        if (onFailure) net::post(st->strand, onFailure);
      }
      st->spare.push_back(std::move(job.frame));
      net::post(st->strand, [st] {
        --st->inFlight;
        st->wake.cancel();
      });
    }
  });
}

DiskPipeline::~DiskPipeline() {
  {
    std::lock_guard lock(st_->mu);
    st_->stop = true;
  }
  st_->cv.notify_all();
  thread_.join();
}

net::awaitable<void> DiskPipeline::waitBelow(size_t inFlight) {
  while (st_->inFlight > inFlight) {
    st_->wake.expires_at(net::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await st_->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

net::awaitable<Status> DiskPipeline::Push(beast::flat_buffer& frame, size_t skip) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->status) {
      State::Job job{std::move(frame), skip};
      frame = beast::flat_buffer();
      if (!st_->spare.empty()) {
        frame = std::move(st_->spare.back());
        st_->spare.pop_back();
      }
      st_->queue.push_back(std::move(job));
      ++st_->inFlight;
    }
  }
  st_->cv.notify_one();
  co_await waitBelow(depth_ - 1);
  std::lock_guard lock(st_->mu);
  co_return st_->status;
}

Status DiskPipeline::Failure() const {
  std::lock_guard lock(st_->mu);
  return st_->status;
}

net::awaitable<Status> DiskPipeline::Drain() {
  co_await waitBelow(0);
  std::lock_guard lock(st_->mu);
  co_return st_->status;
}

}  // namespace quornale::receiver
