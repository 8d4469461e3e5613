/*
 * Wraps an OpenSSL digest context for streaming hashes and adds one-shot helpers. The constructor
 * starts a hash, Update feeds it, and Finish takes the digest and starts the next one on the same
 * context. A failing digest call ends the process through Check, so callers have no error to
 * handle. A moved-from object has a null context and may only be destroyed or assigned to.
 */
#include "common/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/encoding.hpp"

namespace quornale {
namespace {

EVP_MD_CTX* Ctx(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

void Check(int ok) {
  if (ok != 1) {
    std::fputs("fatal: SHA-256 failed\n", stderr);
    std::abort();
  }
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Check(EVP_DigestInit_ex(Ctx(ctx_), EVP_sha256(), nullptr));
}

Sha256::~Sha256() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(Ctx(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // Without this test a self-assignment would free the context and then keep using it.
  if (this != &other) {
    if (ctx_ != nullptr) EVP_MD_CTX_free(Ctx(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::Update(std::span<const uint8_t> data) {
  if (!data.empty()) Check(EVP_DigestUpdate(Ctx(ctx_), data.data(), data.size()));
}

void Sha256::Update(std::string_view data) {
  Update(AsBytes(data));
}

Sha256Digest Sha256::Finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(Ctx(ctx_), out.data(), &len));
  // Starts a fresh hash at once, so a second Finish with no Update in between gives the digest of
  // empty input.
  Check(EVP_DigestInit_ex(Ctx(ctx_), EVP_sha256(), nullptr));
  return out;
}

std::string Sha256::FinishHex() {
  return HexEncode(Finish());
}

Sha256Digest Sha256Of(std::span<const uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

std::string Sha256Hex(std::string_view data) {
  return HexEncode(Sha256Of(AsBytes(data)));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quornale
