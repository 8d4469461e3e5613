/*
 * Builds and checks the data channel's binary messages. Both encoding paths share putHeader, which
 * relies on its buffer being zeroed first. On the way in, ParseFrameView does the checking and
 * DecodeFrame adds a copy of the payload.
 */
#include "protocol/frame.hpp"

#include <cstring>

namespace quornale::protocol {
namespace {

// Shifting gives the same byte order on any host: 258 with n = 2 is stored as 2, 1.
void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The header into 24 zeroed bytes.
void putHeader(uint8_t* p, uint8_t kind, int64_t offset, size_t payloadSize) {
  // Bytes 6-7 and 20-23 are not written here, and ParseFrameView refuses a frame where they are
  // nonzero.
  std::memcpy(p, kFrameMagic, 4);
  p[4] = kFrameVersion;
  p[5] = kind;
  PutLE(p + 8, static_cast<uint64_t>(offset), 8);
  PutLE(p + 16, payloadSize, 4);
}

}  // namespace

Result<Bytes> EncodeFrame(uint8_t kind, int64_t offset, std::span<const uint8_t> payload) {
  switch (kind) {
    case kFrameData:
      if (payload.empty() || payload.size() > kMaxFramePayload) return Fail(kErrFramePayloadLimit);
      break;
    case kFrameAck:
    case kFrameEnd:
    case kFrameEndAck:
      if (!payload.empty()) return Fail(kErrInvalidFrame);
      break;
    default:
      return Fail(kErrInvalidFrame);
  }
  Bytes out(kFrameHeaderSize + payload.size(), 0);
  putHeader(out.data(), kind, offset, payload.size());
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeaderSize, payload.data(), payload.size());
  return out;
}

Status EncodeDataFrameHeader(int64_t offset, size_t size, std::span<uint8_t, kFrameHeaderSize> out) {
  if (size == 0 || size > kMaxFramePayload) return Fail(kErrFramePayloadLimit);
  // A reused buffer may hold old bytes, which would end up in the header's unwritten fields.
  std::memset(out.data(), 0, out.size());
  putHeader(out.data(), kFrameData, offset, size);
  return Ok();
}

Result<FrameView> ParseFrameView(std::span<const uint8_t> msg) {
  // The lower bound comes first, so the subtraction cannot wrap and the header reads below stay
  // inside msg.
  if (msg.size() < kFrameHeaderSize || msg.size() - kFrameHeaderSize > kMaxFramePayload)
    return Fail(kErrInvalidFrame);
  const uint8_t* p = msg.data();
  if (std::memcmp(p, kFrameMagic, 4) != 0) return Fail(kErrInvalidFrame);
  if (p[4] != kFrameVersion) return Fail(kErrInvalidFrame);
  if (GetLE(p + 6, 2) != 0 || GetLE(p + 20, 4) != 0) return Fail(kErrInvalidFrame);
  auto offset = static_cast<int64_t>(GetLE(p + 8, 8));
  if (offset < 0) return Fail(kErrInvalidFrame);
  size_t payloadLen = msg.size() - kFrameHeaderSize;
  // The declared length must match exactly, so a cut-off message and one with trailing bytes both
  // fail.
  if (GetLE(p + 16, 4) != payloadLen) return Fail(kErrInvalidFrame);
  uint8_t kind = p[5];
  if (kind == kFrameData) {
    if (payloadLen == 0) return Fail(kErrInvalidFrame);
  } else if (kind == kFrameAck || kind == kFrameEnd || kind == kFrameEndAck) {
    if (payloadLen != 0) return Fail(kErrInvalidFrame);
  } else {
    return Fail(kErrInvalidFrame);
  }
  // The payload still points into msg, so the view must not outlive the message buffer.
  return FrameView{static_cast<FrameKind>(kind), offset, msg.subspan(kFrameHeaderSize)};
}

Result<Frame> DecodeFrame(std::span<const uint8_t> msg) {
  auto view = ParseFrameView(msg);
  if (!view) return Fail(view.error());
  return Frame{view->kind, view->offset, Bytes(view->payload.begin(), view->payload.end())};
}

}  // namespace quornale::protocol
