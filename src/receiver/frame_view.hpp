#pragma once
// A QNFT frame read in place: the upload writes the payload straight from the message buffer, so
// each payload byte is copied once on its way to disk. The rules are those of the frame decoder.
#include <cstdint>
#include <optional>
#include <span>

namespace quornale::receiver {

struct FrameView {
  uint8_t kind = 0;
  int64_t offset = 0;
  std::span<const uint8_t> payload;  // points into the message
};

std::optional<FrameView> ParseFrameView(std::span<const uint8_t> message);

}  // namespace quornale::receiver
