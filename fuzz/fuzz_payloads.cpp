// Control and data-channel payloads: hello, hello reply, binding, offer/status/cancel replies,
// grant, file handshake and its reply. The first byte picks the parser; whatever parses writes
// out and reads back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/messages.hpp"

using namespace quornale;
using namespace quornale::protocol;

namespace {

template <class T, class Parse, class ToJson>
void RoundTrip(std::string_view text, Parse parse, ToJson toJson) {
  Result<T> v = parse(text);
  if (!v) return;
  Result<T> back = parse(DumpJson(toJson(*v)));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 9) {
    case 0:
      RoundTrip<Hello>(text, ParseHello, HelloToJson);
      break;
    case 1:
      RoundTrip<HelloReply>(text, ParseHelloReply, HelloReplyToJson);
      break;
    case 2: {
      Binding b = ParseBinding(text);
      FUZZ_CHECK(ParseBinding(DumpJson(BindingToJson(b))) == b);
      break;
    }
    case 3:
      RoundTrip<OfferReply>(text, ParseOfferReply, OfferReplyToJson);
      break;
    case 4:
      RoundTrip<StatusReply>(text, ParseStatusReply, StatusReplyToJson);
      break;
    case 5:
      RoundTrip<Grant>(text, ParseGrant, GrantToJson);
      break;
    case 6:
      RoundTrip<CancelReply>(text, ParseCancelReply, CancelReplyToJson);
      break;
    case 7:
      RoundTrip<FileHandshake>(text, ParseFileHandshake, FileHandshakeToJson);
      break;
    case 8:
      RoundTrip<FileHandshakeReply>(text, ParseFileHandshakeReply, FileHandshakeReplyToJson);
      break;
  }
  return 0;
}
