/*
 * Checks the binary frame codec against bytes laid out by hand. RawFrame builds input for
 * DecodeFrame without using the encoder, so a mistake shared by both directions cannot hide. The
 * encoder is then held to a literal byte sequence, and the variant that writes a header in place
 * is held to the output of EncodeFrame. Refusals are checked by their exact text.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "protocol/frame.hpp"

using namespace quornale;
using namespace quornale::protocol;

namespace {

// A header written field by field so the tests do not depend on the encoder.
Bytes RawFrame(uint8_t kind, int64_t offset, uint32_t lenField, size_t payloadBytes, uint8_t version = 1) {
  // The length field and the real payload size are separate arguments, so a test can make them
  // disagree. Payload bytes stay at 0xAB, while the first 24 bytes are overwritten below.
  Bytes b(24 + payloadBytes, 0xAB);
  std::memcpy(b.data(), "QNFT", 4);
  b[4] = version;
  b[5] = kind;
  b[6] = b[7] = 0;
  // The offset is little-endian, lowest byte first. Converting it to unsigned before shifting
  // keeps the top bits of a negative offset intact, so -1 becomes eight 0xFF bytes.
  for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(offset) >> (8 * i));
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(lenField >> (8 * i));
  for (int i = 20; i < 24; ++i) b[i] = 0;
  return b;
}

}  // namespace

TEST(FrameDecode, AcceptsWellFormedFrames) {
  auto ack = DecodeFrame(RawFrame(2, 0, 0, 0));
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->kind, FrameKind::Ack);
  EXPECT_EQ(ack->offset, 0);
  EXPECT_TRUE(ack->payload.empty());

  // The offset spans five bytes with distinct values, stored as 05 04 03 02 01 00 00 00, so a
  // swapped byte order or a cut to 32 bits would show.
  auto data = DecodeFrame(RawFrame(1, 0x0102030405, 3, 3));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, FrameKind::Data);
  EXPECT_EQ(data->offset, 0x0102030405);
  EXPECT_EQ(data->payload, Bytes(3, 0xAB));

  auto full = DecodeFrame(RawFrame(1, 7, 1048576, 1048576));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->payload.size(), 1048576u);
  // END and END_ACK frames carry no payload, and the largest signed offset is still accepted.
  for (uint8_t k : {3, 4}) EXPECT_TRUE(DecodeFrame(RawFrame(k, INT64_MAX, 0, 0))) << int(k);
}

TEST(FrameDecode, RefusesEveryMalformation) {
  // Takes the frame by value, so the shared ack below stays well formed and a row built from it
  // differs in one byte.
  auto mutate = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  // A valid frame, as the accepting test shows, so a refusal of its altered copies comes from the
  // altered byte.
  Bytes ack = RawFrame(2, 0, 0, 0);
  struct Case {
    const char* what;
    Bytes msg;
  } cases[] = {
      {"empty", {}},
      {"23 bytes", Bytes(ack.begin(), ack.end() - 1)},
      {"oversized payload", RawFrame(1, 0, 1048577, 1048577)},
      {"bad magic", mutate(ack, 0, 'X')},
      {"version 0", RawFrame(2, 0, 0, 0, 0)},
      {"version 2", RawFrame(2, 0, 0, 0, 2)},
      {"reserved byte 6", mutate(ack, 6, 1)},
      {"reserved byte 7", mutate(ack, 7, 1)},
      {"reserved byte 20", mutate(ack, 20, 1)},
      {"reserved byte 23", mutate(ack, 23, 0x80)},
      {"negative offset", RawFrame(2, -1, 0, 0)},
      {"min offset", RawFrame(1, INT64_MIN, 1, 1)},
      {"length says 10 carries 11", RawFrame(1, 0, 10, 11)},
      {"length says 11 carries 10", RawFrame(1, 0, 11, 10)},
      {"length field huge", RawFrame(1, 0, 0xFFFFFFFF, 1)},
      {"kind 0", RawFrame(0, 0, 0, 0)},
      {"kind 5", RawFrame(5, 0, 0, 0)},
      {"kind 255 with payload", RawFrame(255, 0, 4, 4)},
      {"DATA without payload", RawFrame(1, 0, 0, 0)},
      {"ACK with payload", RawFrame(2, 0, 1, 1)},
      {"END with payload", RawFrame(3, 0, 1, 1)},
      {"END_ACK with payload", RawFrame(4, 0, 1, 1)},
  };
  // Decoding gives one message whatever the cause, so the row's label is what identifies a
  // failure. An offset is refused as soon as its sign bit is set, which is why both -1 and
  // INT64_MIN are listed.
  for (const auto& c : cases) {
    auto f = DecodeFrame(c.msg);
    ASSERT_FALSE(f) << c.what;
    EXPECT_EQ(f.error().Text(), "invalid QNFT v1 binary frame") << c.what;
  }
}

// The layout is magic in bytes 0 to 3, version in 4, kind in 5, offset in 8 to 15 and length in 16
// to 19. Bytes 6, 7 and 20 to 23 are zero, and the payload starts at 24.
TEST(FrameEncode, WritesTheHeaderLayout) {
  Bytes payload{1, 2, 3};
  auto b = EncodeFrame(FrameKind::Data, 0x1122334455667788, payload);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (Bytes{'Q',  'N',  'F', 'T', 1, 1, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                       0x22, 0x11, 3,   0,   0, 0, 0, 0, 0,    0,    1,    2,    3}));
  auto back = DecodeFrame(*b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Frame{FrameKind::Data, 0x1122334455667788, payload}));

  auto end = EncodeFrame(FrameKind::End, 5 * 1048576);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->size(), 24u);
  EXPECT_EQ(DecodeFrame(*end)->offset, 5 * 1048576);
}

TEST(FrameEncode, RefusesBadPayloadsAndKinds) {
  Bytes one{1};
  Bytes tooBig(1048577, 0);
  Bytes max(1048576, 0);
  // Exactly 1048576 bytes is the largest payload accepted; tooBig has one byte more.
  EXPECT_TRUE(EncodeFrame(kFrameData, 0, max));
  // The kind is a raw byte here, so values outside the enum can be tried. A DATA frame reports
  // both an empty and an oversized payload with the chunk limit message, while the other kinds and
  // unknown ones use the general message.
  struct Case {
    uint8_t kind;
    std::span<const uint8_t> payload;
    const char* error;
  } cases[] = {
      {kFrameData, {}, "QNFT payload exceeds 1 MiB chunk limit"},
      {kFrameData, tooBig, "QNFT payload exceeds 1 MiB chunk limit"},
      {kFrameAck, one, "invalid QNFT v1 binary frame"},
      {kFrameEnd, one, "invalid QNFT v1 binary frame"},
      {kFrameEndAck, one, "invalid QNFT v1 binary frame"},
      {0, {}, "invalid QNFT v1 binary frame"},
      {5, one, "invalid QNFT v1 binary frame"},
  };
  for (const auto& c : cases) {
    auto f = EncodeFrame(c.kind, 0, c.payload);
    ASSERT_FALSE(f) << int(c.kind);
    EXPECT_EQ(f.error().Text(), c.error) << int(c.kind);
  }
}

TEST(FrameEncode, AHeaderInFrontOfItsChunkIsTheSameFrame) {
  // The sender reads a chunk behind 24 stale bytes and writes the header over them.
  for (size_t size : {size_t(1), size_t(3), kMaxFramePayload}) {
    Bytes chunk(size);
    // The varying pattern would expose a chunk that was shifted or overwritten; a constant fill
    // could hide that.
    for (size_t i = 0; i < size; ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    Bytes buffer(kFrameHeaderSize, 0xEE);
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(EncodeDataFrameHeader(1 << 20, size, std::span(buffer).first<kFrameHeaderSize>()));
    // Compares the whole buffer, so one 0xEE left in the header, even in a reserved byte, fails
    // the test, as does any change to the chunk behind it.
    EXPECT_EQ(buffer, *EncodeFrame(FrameKind::Data, 1 << 20, chunk)) << size;
  }
  std::array<uint8_t, kFrameHeaderSize> header{};
  // The sizes just outside the accepted range of 1 to kMaxFramePayload.
  for (size_t size : {size_t(0), kMaxFramePayload + 1}) {
    auto st = EncodeDataFrameHeader(0, size, header);
    ASSERT_FALSE(st) << size;
    EXPECT_EQ(st.error().Text(), "QNFT payload exceeds 1 MiB chunk limit");
  }
}
