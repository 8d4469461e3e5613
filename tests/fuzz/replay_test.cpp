// The fuzz targets' seed corpora replayed through the targets on every test run. A target checks
// its own invariants (FUZZ_CHECK aborts, and so fails the test, naming the input below); besides
// the seeds themselves every prefix of a seed and a fixed, reproducible set of mutations of it go
// through the target, so a decoder that trips over cut-short or damaged input is caught without a
// fuzzer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#define FUZZ_TARGET(name) extern "C" int FuzzOne_##name(const uint8_t* data, size_t size);
FUZZ_TARGET(fuzz_envelope)
FUZZ_TARGET(fuzz_frame)
FUZZ_TARGET(fuzz_manifest)
FUZZ_TARGET(fuzz_folder_listing)
FUZZ_TARGET(fuzz_payloads)
FUZZ_TARGET(fuzz_invitation)
FUZZ_TARGET(fuzz_pair_invitation)
FUZZ_TARGET(fuzz_mdns_packet)
FUZZ_TARGET(fuzz_dnssd)
FUZZ_TARGET(fuzz_history)
FUZZ_TARGET(fuzz_settings)
#undef FUZZ_TARGET

namespace {

namespace fs = std::filesystem;
using Target = int (*)(const uint8_t*, size_t);

struct Replay {
  const char* name;
  Target target;
  int mutationsPerSeed;  // fewer for targets that write a file per input
};

// What is being fed right now, for the abort handler. A plain array: it is read from a signal
// handler.
char gCurrent[512];

extern "C" void ReportCurrentInput(int) {
  const char prefix[] = "\nfuzz replay: the target aborted on ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, gCurrent, ::strnlen(gCurrent, sizeof gCurrent));
  (void)!::write(2, "\n", 1);
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

std::vector<uint8_t> ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Feed(Target target, const std::vector<uint8_t>& input, const std::string& what) {
  std::snprintf(gCurrent, sizeof gCurrent, "%s", what.c_str());
  // A copy of exactly the input's size, so that reading past its end is an error the sanitizer
  // builds catch.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(input.size(), 1)]);
  std::copy(input.begin(), input.end(), copy.get());
  (void)target(copy.get(), input.size());
}

// A damaged copy of seed: bytes changed, inserted or removed, or a piece repeated.
std::vector<uint8_t> Mutate(const std::vector<uint8_t>& seed, std::mt19937& rng) {
  std::vector<uint8_t> m = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const size_t at = m.empty() ? 0 : rng() % m.size();
    switch (rng() % 5) {
      case 0:
        if (!m.empty()) m[at] = static_cast<uint8_t>(rng());
        break;
      case 1:
        if (!m.empty()) m[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        m.insert(m.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
        break;
      case 3:
        if (!m.empty()) m.erase(m.begin() + static_cast<long>(at));
        break;
      default: {
        if (m.empty()) break;
        const size_t len = 1 + rng() % std::min<size_t>(m.size() - at, 64);
        std::vector<uint8_t> piece(m.begin() + static_cast<long>(at),
                                   m.begin() + static_cast<long>(at + len));
        m.insert(m.begin() + static_cast<long>(rng() % (m.size() + 1)), piece.begin(), piece.end());
        break;
      }
    }
  }
  return m;
}

class FuzzCorpus : public ::testing::TestWithParam<Replay> {};

TEST_P(FuzzCorpus, SeedsPrefixesAndMutationsKeepTheTargetsInvariants) {
  const Replay& r = GetParam();
  const fs::path dir = fs::path(QUORNALE_FUZZ_CORPUS) / r.name;
  std::vector<fs::path> seeds;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) seeds.push_back(e.path());
  }
  std::sort(seeds.begin(), seeds.end());
  ASSERT_FALSE(seeds.empty()) << "no seed corpus in " << dir;

  std::signal(SIGABRT, ReportCurrentInput);
  std::mt19937 rng(20260);  // fixed: a failure is reproducible
  size_t fed = 0;
  for (const auto& p : seeds) {
    const auto seed = ReadBytes(p);
    const std::string name = p.filename().string();
    Feed(r.target, seed, name);
    for (size_t n = 0; n < seed.size(); ++n) {
      Feed(r.target, std::vector<uint8_t>(seed.begin(), seed.begin() + static_cast<long>(n)),
           name + " cut to " + std::to_string(n) + " bytes");
    }
    for (int i = 0; i < r.mutationsPerSeed; ++i) {
      Feed(r.target, Mutate(seed, rng), name + " mutation " + std::to_string(i));
    }
    fed += 1 + seed.size() + static_cast<size_t>(r.mutationsPerSeed);
  }
  std::signal(SIGABRT, SIG_DFL);
  std::printf("[figures] %s: %zu seeds, %zu inputs replayed\n", r.name, seeds.size(), fed);
}

const Replay kReplays[] = {
    {"fuzz_envelope", FuzzOne_fuzz_envelope, 500},
    {"fuzz_frame", FuzzOne_fuzz_frame, 500},
    {"fuzz_manifest", FuzzOne_fuzz_manifest, 500},
    {"fuzz_folder_listing", FuzzOne_fuzz_folder_listing, 500},
    {"fuzz_payloads", FuzzOne_fuzz_payloads, 500},
    {"fuzz_invitation", FuzzOne_fuzz_invitation, 500},
    {"fuzz_pair_invitation", FuzzOne_fuzz_pair_invitation, 500},
    {"fuzz_mdns_packet", FuzzOne_fuzz_mdns_packet, 1500},
    {"fuzz_dnssd", FuzzOne_fuzz_dnssd, 1500},
    {"fuzz_history", FuzzOne_fuzz_history, 100},
    {"fuzz_settings", FuzzOne_fuzz_settings, 100},
};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(kReplays),
                         [](const ::testing::TestParamInfo<Replay>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
