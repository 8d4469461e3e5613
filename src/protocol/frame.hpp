#pragma once
// QNFT v1 binary frames of the data channel "/file": a 24-byte little-endian header and, for DATA
// only, a payload of 1 byte to 1 MiB.
#include <cstdint>
#include <span>
#include <string_view>

#include "common/encoding.hpp"
#include "common/error.hpp"

namespace quornale::protocol {

enum class FrameKind : uint8_t {
  Data = 1,    // sender -> receiver, content bytes; offset = stream position of the first byte
  Ack = 2,     // receiver -> sender; offset = bytes received and written so far
  End = 3,     // sender -> receiver; offset = total stream size
  EndAck = 4,  // receiver -> sender; offset = total, everything verified and saved
};

inline constexpr uint8_t kFrameData = 1;
inline constexpr uint8_t kFrameAck = 2;
inline constexpr uint8_t kFrameEnd = 3;
inline constexpr uint8_t kFrameEndAck = 4;

inline constexpr char kFrameMagic[] = "QNFT";  // the 4 bytes without the terminator
inline constexpr uint8_t kFrameVersion = 1;
inline constexpr size_t kFrameHeaderSize = 24;
inline constexpr size_t kMaxFramePayload = 1048576;  // 1 MiB, also the chunk size
// Read limit of a data-channel WebSocket message: one full frame plus 1024 bytes to spare.
inline constexpr size_t kMaxDataMessage = kMaxFramePayload + kFrameHeaderSize + 1024;
// Stream rules shared by sender and receiver.
inline constexpr int64_t kAckEveryBytes = 2097152;    // receiver acknowledges at least every 2 MiB
inline constexpr int64_t kSendWindowBytes = 8388608;  // sender keeps at most 8 MiB unacknowledged

inline constexpr char kErrInvalidFrame[] = "invalid QNFT v1 binary frame";
inline constexpr char kErrFramePayloadLimit[] = "QNFT payload exceeds 1 MiB chunk limit";

struct Frame {
  FrameKind kind = FrameKind::Ack;
  int64_t offset = 0;
  Bytes payload;  // a copy of its own; empty except for DATA

  bool operator==(const Frame&) const = default;
};

// Encodes one frame. DATA with an empty or over-long payload fails with kErrFramePayloadLimit; any
// other kind with a payload, or an unknown kind, fails with kErrInvalidFrame.
Result<Bytes> EncodeFrame(uint8_t kind, int64_t offset, std::span<const uint8_t> payload = {});
inline Result<Bytes> EncodeFrame(FrameKind kind, int64_t offset, std::span<const uint8_t> payload = {}) {
  return EncodeFrame(static_cast<uint8_t>(kind), offset, payload);
}

// Writes the header of a DATA frame of `size` payload bytes into out, for a payload that follows
// it in the same buffer: a sender reads each chunk right behind its header and sends both without
// copying the chunk. A size outside 1 .. kMaxFramePayload fails with kErrFramePayloadLimit.
Status EncodeDataFrameHeader(int64_t offset, size_t size, std::span<uint8_t, kFrameHeaderSize> out);

// A frame read in place: the receiver writes the payload straight from the message buffer, so each
// payload byte is copied once on its way to disk.
struct FrameView {
  FrameKind kind = FrameKind::Ack;
  int64_t offset = 0;
  std::span<const uint8_t> payload;  // points into the message; empty except for DATA
};

// Checks one binary message and reads it in place; every malformation is kErrInvalidFrame.
Result<FrameView> ParseFrameView(std::span<const uint8_t> message);

// The same checks, with the payload copied out of the message.
Result<Frame> DecodeFrame(std::span<const uint8_t> message);
inline Result<Frame> DecodeFrame(std::string_view message) {
  return DecodeFrame(AsBytes(message));
}

}  // namespace quornale::protocol
