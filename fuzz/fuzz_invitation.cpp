// Invitation texts as a user pastes or scans them. One that parses formats and parses back to
// the same endpoint, pin and token.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "identity/invitation.hpp"

using namespace quornale::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto inv = ParseInvitation(text);
  if (!inv) return 0;
  FUZZ_CHECK(inv->Port >= 1 && inv->Port <= 65535);
  auto again = FormatInvitation(inv->Host, inv->Port, inv->CertificateSHA256, inv->Invitation);
  if (!again) return 0;
  auto back = ParseInvitation(*again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->Host == inv->Host && back->Port == inv->Port);
  FUZZ_CHECK(back->CertificateSHA256 == inv->CertificateSHA256 && back->Invitation == inv->Invitation);
  return 0;
}
