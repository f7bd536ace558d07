/*
 * Checks the byte reader and writer at their edges: reads beyond the end, and both variable-length
 * integer formats. Values are written, compared with known bytes or sizes, and read back, with the
 * reader expected to be empty where the whole input should be used.
 */
#include "korvan/base/bytes.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

TEST(ByteReader, FixedWidthReadsFailWithoutMoving) {
  const Bytes data{0x01, 0x02, 0x03};
  ByteReader r(data);
  std::uint32_t v32;
  // Four bytes are asked for and three are left. The failed read must use up none of them, or the
  // big-endian 0x0102 below would not come out.
  EXPECT_FALSE(r.read_u32(v32));
  EXPECT_EQ(r.remaining(), 3u);
  std::uint16_t v16;
  ASSERT_TRUE(r.read_u16(v16));
  EXPECT_EQ(v16, 0x0102);
  ByteSpan s;
  EXPECT_FALSE(r.read_bytes(2, s));
  ASSERT_TRUE(r.read_bytes(1, s));
  EXPECT_TRUE(r.empty());
}

TEST(ByteReader, ProtobufVarints) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::uint64_t value;
  };
  // Seven bits per byte, lowest first: 0x96 0x01 is 22 + (1 << 7) = 150. Nine bytes carry 63 bits,
  // so the tenth may only add one more.
  const Case cases[] = {
      {{0x00}, true, 0},
      {{0x96, 0x01}, true, 150},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, true, ~0ull},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, false, 0},  // tenth byte above 1
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, 0},  // 11 bytes
      {{0x80}, false, 0},  // cut off
      {{}, false, 0},
  };
  for (const auto& c : cases) {
    ByteReader r(c.bytes);
    std::uint64_t v = 0;
    EXPECT_EQ(r.read_varint(v), c.ok) << ::testing::PrintToString(c.bytes);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
      EXPECT_TRUE(r.empty());
    }
  }
}

TEST(ByteWriter, VarintsRoundTripAtEveryWidthBoundary) {
  for (int bits = 0; bits <= 64; ++bits) {
    // The largest value of each bit length: 7 bits give 127 in one byte, 8 bits give 255 in two.
    // Shifting by 64 is undefined, hence the separate case.
    const std::uint64_t v = bits == 64 ? ~0ull : (bits == 0 ? 0 : (1ull << bits) - 1);
    Bytes out;
    ByteWriter(out).varint(v);
    EXPECT_EQ(out.size(), varint_size(v));
    ByteReader r(out);
    std::uint64_t back;
    ASSERT_TRUE(r.read_varint(back));
    EXPECT_EQ(back, v);
  }
}

TEST(QuicVarint, ShortestFormsAndAllReadForms) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // RFC 9000, appendix A.1.
  const Case cases[] = {
      {37, {0x25}},
      {15293, {0x7b, 0xbd}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {151288809941952652ull, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
  };
  for (const auto& c : cases) {
    Bytes out;
    ByteWriter(out).quic_varint(c.value);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(quic_varint_size(c.value), c.bytes.size());
    ByteReader r(c.bytes);
    std::uint64_t v;
    ASSERT_TRUE(r.read_quic_varint(v));
    EXPECT_EQ(v, c.value);
  }
  // The top two bits, 01, announce two bytes, and the remaining 14 bits hold 0x25, which is 37.
  const Bytes longer{0x40, 0x25};  // a longer form than needed still reads
  ByteReader r(longer);
  std::uint64_t v;
  ASSERT_TRUE(r.read_quic_varint(v));
  EXPECT_EQ(v, 37u);
}

}  // namespace
}  // namespace korvan
