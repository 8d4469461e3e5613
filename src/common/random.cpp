/*
 * Draws bytes from OpenSSL and shapes them into tokens, hex names and UUIDs along two paths.
 * RandomBytes, and NewToken on top of it, hand a failure to the caller; RandomHex and NewUUIDv4 go
 * through uniqueOrRandom, which switches to hashed unique seeds instead. Both paths meet in
 * fillRandom, where the test switch acts.
 */
#include "common/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/sha256.hpp"

namespace quornale {
namespace {

std::atomic<bool> failForTest{false};

bool fillRandom(Bytes& out) {
  // Checked before the test switch, so a request for zero bytes succeeds even while the source is
  // made to fail.
  if (out.empty()) return true;
  if (failForTest.load(std::memory_order_relaxed)) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Unique, not secret: a counter that never repeats within the process, told apart from other
// processes by the pid and the start instant of both clocks.
Bytes uniqueBytes(size_t n) {
  static std::atomic<uint64_t> counter{0};
  // Both start times are read once, at the first call, and stay fixed for the process.
  static const auto wallStart = std::chrono::system_clock::now().time_since_epoch().count();
  static const auto monoStart = std::chrono::steady_clock::now().time_since_epoch().count();
  Bytes out;
  for (uint64_t block = 0; out.size() < n; ++block) {
    const std::string seed = std::to_string(counter.fetch_add(1)) + "/" + std::to_string(::getpid()) + "/" +
                             std::to_string(wallStart) + "/" + std::to_string(monoStart) + "/" +
                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                             "/" + std::to_string(block);
    const Sha256Digest d = Sha256Of(AsBytes(seed));
    // Each round adds 32 bytes and takes a new counter value: n = 40 needs two rounds, and the 64
    // bytes are then cut to 40.
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(n);
  return out;
}

Bytes uniqueOrRandom(size_t n) {
  Bytes out(n);
  if (!fillRandom(out)) {
    // The failure is handled here; an entry left in OpenSSL's error queue could be taken for the
    // error of a later call.
    ERR_clear_error();
    out = uniqueBytes(n);
  }
  return out;
}

}  // namespace

Result<Bytes> RandomBytes(size_t n) {
  Bytes out(n);
  if (!fillRandom(out)) {
    ERR_clear_error();
    return Fail("cryptographic random source failed");
  }
  return out;
}

Result<std::string> NewToken() {
  auto b = RandomBytes(32);
  if (!b) return Fail(b.error());
  return HexEncode(*b);
}

std::string RandomHex(size_t nBytes) {
  return HexEncode(uniqueOrRandom(nBytes));
}

std::string NewUUIDv4() {
  Bytes b = uniqueOrRandom(16);
  // The high four bits become the version and the top two bits of byte 8 the variant: 0xab turns
  // into 0x4b here, and 0xff into 0xbf below.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

void SetRandomSourceFailingForTest(bool failing) {
  failForTest.store(failing);
}

}  // namespace quornale
