#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "receiver/disk_pipeline.hpp"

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
  std::vector<std::optional<std::string>> pushResults;  // nullopt: nullptr
  std::optional<std::string> drainResult;
  std::string written;  // what the disk side saw, in order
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
        DiskPipeline disk(strand, [&](std::span<const uint8_t> bytes) -> const char* {
          std::string s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          if (s == failOn) return "disk write error";
          std::lock_guard lock(mu);
          run.written += s + "|";
          return nullptr;
        }, depth, [&] {
          EXPECT_TRUE(strand.running_in_this_thread());
          ++run.failureCalls;
        });
        beast::flat_buffer buffer;
        for (const auto& p : payloads) {
          buffer.consume(buffer.size());
          Fill(buffer, "hdr", p);
          const char* r = co_await disk.Push(buffer, 3);
          run.pushResults.push_back(r ? std::optional<std::string>(r) : std::nullopt);
          // Handed over, a fresh buffer to read into (after a failure nothing is taken).
          if (!r) EXPECT_EQ(buffer.size(), 0u);
        }
        const char* d = co_await disk.Drain();
        if (d) run.drainResult = d;
        EXPECT_EQ(disk.Failure(), d);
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
