// Data channel input: QNFT frames as the receiver reads them (in place) and as the sender reads them
// (copied out of the message text). All three agree, and a frame that decodes re-encodes to the same
// bytes, a DATA frame's header also through the sender's in-place header writer.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz_check.hpp"
#include "protocol/frame.hpp"

using namespace quornale::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> msg(data, size);
  auto view = ParseFrameView(msg);
  auto f = DecodeFrame(msg);
  auto fromText = DecodeFrame(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(view.has_value() == f.has_value());
  FUZZ_CHECK(fromText.has_value() == f.has_value());
  if (!f) {
    FUZZ_CHECK(f.error().Text() == kErrInvalidFrame);
    return 0;
  }
  FUZZ_CHECK(view->kind == f->kind && view->offset == f->offset);
  FUZZ_CHECK(*fromText == *f);
  FUZZ_CHECK(view->payload.data() == data + kFrameHeaderSize && view->payload.size() == f->payload.size());
  FUZZ_CHECK(f->offset >= 0);
  FUZZ_CHECK(f->payload.size() <= kMaxFramePayload);
  auto back = EncodeFrame(f->kind, f->offset, f->payload);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->size() == size && std::equal(back->begin(), back->end(), data));
  if (f->kind == FrameKind::Data) {
    std::array<uint8_t, kFrameHeaderSize> header{};
    FUZZ_CHECK(EncodeDataFrameHeader(f->offset, f->payload.size(), header).has_value());
    FUZZ_CHECK(std::equal(header.begin(), header.end(), data));
  }
  return 0;
}
