// Control channel input: envelope decoding, then the payload parser the receiver's dispatch picks
// for the message type (hello, offer + validation and digest, binding), and the requester's
// response check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/envelope.hpp"
#include "protocol/manifest.hpp"
#include "protocol/messages.hpp"

using namespace quornale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)CheckResponse(text, "r");
  auto env = Decode(text);
  if (!env) {
    FUZZ_CHECK(!env.error().Text().empty());
    return 0;
  }
  // Whatever decodes must encode, and decode again to the same envelope.
  auto encoded = Encode(*env);
  FUZZ_CHECK(encoded.has_value());
  auto again = Decode(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->v == env->v && again->id == env->id && again->type == env->type && again->ts == env->ts);
  FUZZ_CHECK(again->ok == env->ok && again->error.has_value() == env->error.has_value());

  if (env->type == kTypeHello) {
    if (auto h = ParseHello(env->payload)) (void)HelloToJson(*h).dump();
  } else if (env->type == kTypeOffer) {
    if (auto m = ParseOfferPayload(env->payload)) {
      auto d = m->Digest();
      if (d) FUZZ_CHECK(IsContentDigest(*d));
    } else {
      FUZZ_CHECK(m.error().kind() == quornale::ErrorKind::Rpc);
    }
  } else {
    (void)ParseBinding(env->payload);
  }
  return 0;
}
