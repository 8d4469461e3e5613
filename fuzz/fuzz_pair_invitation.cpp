// Six-digit connection codes: the sealed payload a code query returns (arbitrary bytes from the
// network), code normalisation, and sealing then opening an invitation under a code.
// First byte: 0 opens the rest as a payload, 1 seals the rest (when it is an invitation) and
// opens it again, 2 normalises the rest as typed code text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "identity/invitation.hpp"
#include "identity/pinpair.hpp"

using namespace quornale::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::string_view kCode = "482913";
  switch (data[0] % 3) {
    case 0:
      (void)DecryptPairInvitation(kCode, rest);
      break;
    case 1: {
      auto inv = ParseInvitation(rest);
      auto sealed = EncryptPairInvitation(kCode, rest);
      FUZZ_CHECK(inv.has_value() == sealed.has_value());
      if (!sealed) break;
      auto opened = DecryptPairInvitation(kCode, sealed->payload);
      FUZZ_CHECK(opened.has_value());
      FUZZ_CHECK(opened->Host == inv->Host && opened->Port == inv->Port &&
                 opened->Invitation == inv->Invitation);
      FUZZ_CHECK(!DecryptPairInvitation("482914", sealed->payload).has_value());
      break;
    }
    case 2:
      if (auto code = NormalizeSixDigits(rest)) {
        FUZZ_CHECK(code->size() == 6);
        (void)DerivePairRoomAndKey(*code);
      }
      break;
  }
  return 0;
}
