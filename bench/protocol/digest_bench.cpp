// Digest cost of the largest manifests an offer may carry: a 1000-item batch and a 5000-entry
// folder listing. Run with several sizes so that the complexity fit shows the growth.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "common/sha256.hpp"
#include "protocol/manifest.hpp"

using namespace quornale;
using namespace quornale::protocol;

namespace {

// Builds synthetic batch and folder manifests with a requested number of entries and measures
// Digest on them. Each benchmark builds its manifest ahead of the timed loop, checks that it
// digests without error, then repeats the digest and reports the size for a linear fit. Ids are a
// number zero-padded to twelve digits, so the distinct small numbers used here give distinct
// UUID-shaped strings.
std::string Uuid(int64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012lld", static_cast<long long>(n));
  return buf;
}

Manifest MakeBatch(int64_t n) {
  const std::string sha = Sha256Hex("content");
  // The batch id uses 1000000, above the largest item index used here (999), so it cannot equal an
  // item's id.
  Manifest b{Uuid(1000000), "batch", "batch", "Holiday photos", 0, sha, {}, std::nullopt};
  for (int64_t i = 0; i < n; ++i) {
    bool text = i < 8;
    int64_t size = text ? 1000 : 1 + i * 4096;
    b.items.push_back(Manifest{Uuid(i),
                               "item-" + std::to_string(i),
                               text ? "text" : "file",
                               "IMG_" + std::to_string(i) + ".jpg",
                               size,
                               sha,
                               {},
                               std::nullopt});
    b.sizeBytes += size;
  }
  return b;
}

// Directories of 50 files each, two levels deep, names with some non-ASCII text.
Manifest MakeFolder(int64_t n) {
  std::vector<FolderEntry> entries;
  entries.push_back({"Alben", true, 0});
  int64_t total = 0;
  int dir = -1;
  while (static_cast<int64_t>(entries.size()) < n) {
    // With only the root present the size is 1, so directory 0 comes first. Files then fill sizes
    // 2 to 51, and 52 % 51 == 1 opens directory 1. Directories count towards n.
    if (entries.size() % 51 == 1) {
      ++dir;
      entries.push_back({"Alben/R\u00e9union " + std::to_string(dir), true, 0});
      continue;
    }
    int64_t size = static_cast<int64_t>(entries.size()) * 1000;
    entries.push_back(
        {"Alben/R\u00e9union " + std::to_string(dir) + "/Foto " + std::to_string(entries.size()) + ".jpg",
         false, size});
    total += size;
  }
  return Manifest{Uuid(7), "item-7", "folder", "Bilder", total, Sha256Hex("content"), {}, std::move(entries)};
}

void BM_DigestBatch(benchmark::State& state) {
  Manifest m = MakeBatch(state.range(0));
  // A digest error skips the run, so the cost of a failing call is not reported as a digest time.
  if (!m.Digest()) state.SkipWithError("batch does not validate");
  for (auto _ : state) benchmark::DoNotOptimize(m.Digest());
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DigestBatch)
    ->Arg(125)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

void BM_DigestFolder(benchmark::State& state) {
  Manifest m = MakeFolder(state.range(0));
  if (auto d = m.Digest(); !d) state.SkipWithError(d.error().Text().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(m.Digest());
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DigestFolder)
    ->Arg(625)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
