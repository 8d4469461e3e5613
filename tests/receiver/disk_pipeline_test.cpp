#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receiver/disk_pipeline.hpp"
#include "support/wait.hpp"

// GCC 12 flags Boost 1.74's coroutine frame allocator (its own operator new/delete pair) as
// mismatched once inlined; the pair does match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace quornale::receiver;
namespace net = boost::asio;
namespace beast = boost::beast;

namespace {

void Fill(beast::flat_buffer& b, const std::string& header, const std::string& payload) {
  const std::string all = header + payload;
  auto out = b.prepare(all.size());
  std::memcpy(out.data(), all.data(), all.size());
  b.commit(all.size());
}

struct Outcome {
  std::vector<std::optional<std::string>> pushResults;  // nullopt: success
  std::optional<std::string> drainResult;
  std::string written;   // what the disk side saw, in order
  int failureCalls = 0;  // onFailure, counted on the strand
};

// Pushes frames "hdr<payload>" through a pipeline of the given depth; the disk side fails with
// "disk write error" on the payload equal to failOn.
Outcome Stream(const std::vector<std::string>& payloads, size_t depth, const std::string& failOn) {
  net::io_context ioc;
  auto strand = net::make_strand(ioc);
  Outcome run;
  std::mutex mu;
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        DiskPipeline disk(
            strand,
            [&](std::span<const uint8_t> bytes) -> quornale::Status {
              std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
              if (s == failOn) return quornale::Fail("disk write error");
              std::lock_guard lock(mu);
              run.written += s + "|";
              return quornale::Ok();
            },
            depth,
            [&] {
              EXPECT_TRUE(strand.running_in_this_thread());
              ++run.failureCalls;
            });
        beast::flat_buffer buffer;
        for (const auto& p : payloads) {
          buffer.consume(buffer.size());
          Fill(buffer, "hdr", p);
          const quornale::Status r = co_await disk.Push(buffer, 3);
          run.pushResults.push_back(r ? std::nullopt : std::optional<std::string>(r.error().Text()));
          // Handed over, a fresh buffer to read into (after a failure nothing is taken).
          if (r) {
            EXPECT_EQ(buffer.size(), 0u);
          }
        }
        const quornale::Status d = co_await disk.Drain();
        if (!d) run.drainResult = d.error().Text();
        EXPECT_EQ(disk.Failure().has_value(), d.has_value());
        if (!d) {
          EXPECT_EQ(disk.Failure().error().Text(), d.error().Text());
        }
      },
      net::detached);
  ioc.run();
  return run;
}

}  // namespace

TEST(DiskPipeline, EveryFrameReachesTheDiskSideInOrderWithoutItsHeader) {
  std::vector<std::string> payloads;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    payloads.push_back("chunk-" + std::to_string(i) + std::string(size_t(i) * 1000, char('a' + i % 26)));
    expected += payloads.back() + "|";
  }
  for (size_t depth : {1u, 4u}) {
    Outcome run = Stream(payloads, depth, "");
    EXPECT_EQ(run.written, expected) << depth;
    EXPECT_EQ(run.pushResults, std::vector<std::optional<std::string>>(payloads.size())) << depth;
    EXPECT_FALSE(run.drainResult) << depth;
    EXPECT_EQ(run.failureCalls, 0);
  }
}

TEST(DiskPipeline, TheFirstFailureStopsTheRestAndIsReportedFromThenOn) {
  const std::vector<std::string> payloads{"a", "b", "bad", "c", "d", "e"};
  for (size_t depth : {1u, 3u}) {
    Outcome run = Stream(payloads, depth, "bad");
    EXPECT_EQ(run.written, "a|b|") << depth;  // nothing after the failing frame is written
    ASSERT_TRUE(run.drainResult) << depth;
    EXPECT_EQ(*run.drainResult, "disk write error");
    // With depth 1 every push waits for its frame: the failing push itself reports it.
    if (depth == 1) {
      ASSERT_TRUE(run.pushResults[2]);
      EXPECT_EQ(*run.pushResults[2], "disk write error");
    }
    EXPECT_TRUE(run.pushResults.back()) << depth;
    EXPECT_EQ(run.failureCalls, 1) << depth;
  }
}

namespace {

// A disk side that holds every frame until released: a disk that stopped answering.
struct StalledDisk {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::string written;
  std::atomic<bool> holding{false};  // a frame has reached the disk

  quornale::Status Write(std::span<const uint8_t> bytes) {
    std::unique_lock lock(mu);
    holding = true;
    cv.wait(lock, [&] { return released; });
    written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    written += "|";
    return quornale::Ok();
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::string Written() {
    std::lock_guard lock(mu);
    return written;
  }
};

}  // namespace

// Back-pressure: with the disk stalled the reader is held once `depth` frames are in the pipeline,
// so a receiver whose disk is slow stops reading (and the sender stops sending) instead of
// buffering the stream in memory.
TEST(DiskPipeline, AStalledDiskHoldsTheReaderAtTheDepth) {
  net::io_context ioc;
  auto strand = net::make_strand(ioc);
  StalledDisk disk;
  std::atomic<int> pushed{0};
  std::atomic<bool> drained{false};
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        DiskPipeline pipeline(
            strand, [&](std::span<const uint8_t> b) { return disk.Write(b); }, 4);
        beast::flat_buffer buffer;
        for (int i = 0; i < 10; ++i) {
          buffer.consume(buffer.size());
          Fill(buffer, "hdr", std::to_string(i));
          EXPECT_TRUE(co_await pipeline.Push(buffer, 3));
          ++pushed;
        }
        EXPECT_TRUE(co_await pipeline.Drain());
        drained = true;
      },
      net::detached);
  std::thread runner([&] { ioc.run(); });
  // Three pushes return at once; the fourth fills the pipeline and waits for the disk.
  EXPECT_TRUE(quornale::testing::WaitUntil([&] { return pushed.load() == 3; }));
  // Without the bound every push would return within microseconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pushed.load(), 3);
  disk.Release();
  runner.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(disk.Written(), "0|1|2|3|4|5|6|7|8|9|");
}

// An upload that ends (cancelled, or its peer gone) while frames wait for the disk: the pipeline
// finishes the frame in hand, drops the waiting ones and does not hang.
TEST(DiskPipeline, EndingWithFramesQueuedDropsThemAfterTheFrameInHand) {
  net::io_context ioc;
  auto strand = net::make_strand(ioc);
  StalledDisk disk;
  std::atomic<bool> ending{false};
  std::atomic<bool> ended{false};
  net::co_spawn(
      strand,
      [&]() -> net::awaitable<void> {
        {
          DiskPipeline pipeline(
              strand, [&](std::span<const uint8_t> b) { return disk.Write(b); }, 4);
          beast::flat_buffer buffer;
          for (int i = 0; i < 3; ++i) {
            buffer.consume(buffer.size());
            Fill(buffer, "hdr", std::to_string(i));
            EXPECT_TRUE(co_await pipeline.Push(buffer, 3));
          }
          // The first frame is in the disk's hands, the other two wait behind it.
          EXPECT_TRUE(quornale::testing::WaitUntil([&] { return disk.holding.load(); }));
          ending = true;
        }  // the pipeline goes with the upload
        ended = true;
      },
      net::detached);
  std::thread runner([&] { ioc.run(); });
  EXPECT_TRUE(quornale::testing::WaitUntil([&] { return ending.load(); }));
  // The release comes once the end has begun (it holds the disk's frame, then stops).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  disk.Release();
  runner.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(disk.Written(), "0|");
}
