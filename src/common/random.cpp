#include "common/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace quornale {

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    std::fputs("fatal: cryptographic random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomHex(size_t nBytes) { return HexEncode(RandomBytes(nBytes)); }

std::string NewUUIDv4() {
  Bytes b = RandomBytes(16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace quornale
