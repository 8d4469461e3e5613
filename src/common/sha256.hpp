#pragma once
// Streaming SHA-256 on OpenSSL's EVP interface.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quornale {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // Finishes the hash; the object is reset and may be reused.
  Sha256Digest Finish();
  std::string FinishHex();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

Sha256Digest Sha256Of(std::span<const uint8_t> data);
std::string Sha256Hex(std::string_view data);

// Compares two byte strings in time independent of where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quornale
