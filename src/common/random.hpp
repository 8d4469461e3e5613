#pragma once
// Cryptographic randomness (OpenSSL's RAND_bytes) and the identifiers made from it.
//
// Secrets (tokens, nonces) come from RandomBytes and NewToken, which return the source's failure
// as an error: running on without randomness would silently weaken every token. Names that must
// only be unique (UUIDs, temporary and staging names) never fail: when the source fails they are
// derived from a process-unique counter, the process id and both clocks, hashed, which keeps them
// distinct without pretending to be secret.
#include <string>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace quornale {

// n bytes from the cryptographic random source, or its failure.
Result<Bytes> RandomBytes(size_t n);
// 32 random bytes as 64 lowercase hex digits: invitation tokens, file tokens.
Result<std::string> NewToken();

// n unique bytes as 2n lowercase hexadecimal digits (random when the source works).
std::string RandomHex(size_t nBytes);
// A version-4 UUID in lowercase canonical form (8-4-4-4-12).
std::string NewUUIDv4();

// Makes the random source fail (true) or work again (false), for tests of the failure paths.
void SetRandomSourceFailingForTest(bool failing);

}  // namespace quornale
