#pragma once
// The disk side of an upload (hashing and writing) on a thread of its own, so that the connection's
// strand reads, decrypts and unmasks the next frames while the previous ones are hashed and
// written: the two halves of a receive run on two cores instead of one after the other.
//
// Frames go through in order. At most `depth` are in flight; a full pipeline makes the strand
// wait (asynchronously: the strand's thread serves other connections meanwhile). After the first
// failure the rest is dropped and every later call reports that failure.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "common/error.hpp"

namespace quornale::receiver {

class DiskPipeline {
 public:
  // Runs on the pipeline's thread, one frame payload at a time, in order.
  using Work = std::function<Status(std::span<const uint8_t> bytes)>;

  // strand: the executor of the coroutine that calls Push and Drain. onFailure (optional) runs on
  // the strand once, when the first failure happens: the coroutine may be waiting for something
  // else (the next frame of a peer that stopped sending) and must hear of it now.
  DiskPipeline(boost::asio::any_io_executor strand, Work work, size_t depth,
               std::function<void()> onFailure = {});
  // Stops after the frame in hand; frames not reached are dropped.
  ~DiskPipeline();
  DiskPipeline(const DiskPipeline&) = delete;
  DiskPipeline& operator=(const DiskPipeline&) = delete;

  // Hands over the bytes of frame [skip, size()) and leaves frame empty (with a recycled buffer's
  // storage, so that steady streaming allocates nothing). Returns the first failure so far, if any.
  boost::asio::awaitable<Status> Push(boost::beast::flat_buffer& frame, size_t skip);
  // Waits until every frame handed over is done. Returns the first failure, if any.
  boost::asio::awaitable<Status> Drain();
  // The first failure so far, if any.
  Status Failure() const;

 private:
  struct State;
  boost::asio::awaitable<void> waitBelow(size_t inFlight);

  std::shared_ptr<State> st_;
  size_t depth_;
  std::thread thread_;
};

}  // namespace quornale::receiver
