#pragma once
// Keeps every core busy until destroyed (and never longer than `limit`), so that the threads under
// test are preempted at arbitrary points: an outcome must not depend on when they run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace quornale::testing {

class CpuBurner {
 public:
  explicit CpuBurner(std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this, end] {
        volatile uint64_t sink = 0;
        while (!stop_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end) {
          for (int k = 0; k < 100000; ++k) sink = sink + static_cast<uint64_t>(k);
        }
      });
    }
  }
  ~CpuBurner() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuBurner(const CpuBurner&) = delete;
  CpuBurner& operator=(const CpuBurner&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace quornale::testing
