#pragma once
// Cryptographic randomness (OpenSSL's RAND_bytes) and the identifiers made from it.
#include <string>

#include "common/encoding.hpp"

namespace quornale {

// n bytes from the cryptographic random source. Aborts if the source fails: running on without
// randomness would silently weaken every token and key.
Bytes RandomBytes(size_t n);
// n random bytes as 2n lowercase hexadecimal digits.
std::string RandomHex(size_t nBytes);
// A random version-4 UUID in lowercase canonical form (8-4-4-4-12).
std::string NewUUIDv4();
// 32 random bytes as 64 lowercase hex digits: invitation tokens, file tokens.
inline std::string NewToken() { return RandomHex(32); }

}  // namespace quornale
