#include "korvan/proto/control.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace korvan::control {
namespace {

using proto::Envelope;
using proto::test::hex;

// An Envelope whose encoding is exactly `len` bytes (len >= 3): an
// AdminRequest of n bytes, with a request id to fill gaps of varint widths.
Envelope of_length(std::size_t len) {
  for (uint32_t id : {0u, 1u, 200u, 20000u}) {
    for (std::size_t n = 0; n <= len; ++n) {
      const std::size_t body = n ? 1 + varint_size(n) + n : 0;
      const std::size_t total = (id ? 1 + varint_size(id) : 0) + 2 + varint_size(body) + body;
      if (total == len) return Envelope::of(proto::AdminRequest{std::string(n, 'a')}, id);
      if (total > len) break;
    }
  }
  throw std::logic_error("no envelope of that length");
}

TEST(EncodeFrame, ShortestPrefixForEveryLength) {
  struct Case {
    std::size_t len;
    Bytes prefix;
  };
  const Case cases[] = {
      {0, {0x00}},
      {5, {0x05}},
      {63, {0x3F}},
      {64, {0x40, 0x40}},
      {300, {0x41, 0x2C}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {65536, {0x80, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const Envelope env = c.len == 0 ? Envelope{} : of_length(c.len);
    ASSERT_EQ(env.encoded_len(), c.len);
    auto frame = encode_frame(env);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), c.prefix.size() + c.len);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), frame->begin()));
    EXPECT_EQ(frame->capacity(), frame->size());  // sized once, never grown
    // Behind what a reused buffer holds already, the same bytes.
    Bytes appended = {0xEE};
    ASSERT_TRUE(encode_frame_into(env, appended));
    EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), *frame);
    Bytes buffer = *frame;
    auto back = decode_frame(buffer);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, env);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(EncodeFrame, RefusesOneByteOverTheLimit) {
  auto refused = encode_frame(of_length(65537));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().length, 65537u);
  Bytes kept = {1, 2, 3};
  EXPECT_FALSE(encode_frame_into(of_length(65537), kept));
  EXPECT_EQ(kept, (Bytes{1, 2, 3}));
}

struct DecodeCase {
  const char* what;
  const char* hex;
  WireError::Kind kind;  // incomplete/too_large/invalid; ignored when ok
  bool ok;
  std::uint64_t length;
};

TEST(DecodeFrame, Outcomes) {
  const DecodeCase cases[] = {
      {"single zero byte", "00", {}, true, 0},
      {"empty buffer", "", WireError::Kind::incomplete, false, 0},
      {"two-byte prefix cut", "40", WireError::Kind::incomplete, false, 0},
      {"longer prefix, body short", "4005 01020304", WireError::Kind::incomplete, false, 0},
      {"longer prefix, complete", "4005 5203220161", {}, true, 0},
      {"eight-byte prefix", "c000000000000005 5203220161", {}, true, 0},
      {"65537 at once", "80010001", WireError::Kind::too_large, false, 65537},
      {"huge 8-byte length", "ffffffffffffffff", WireError::Kind::too_large, false, 0x3FFFFFFFFFFFFFFFull},
      {"undecodable envelope", "02 0a00", WireError::Kind::invalid, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes buffer = hex(c.hex);
    const Bytes before = buffer;
    auto got = decode_frame(buffer);
    if (c.ok) {
      ASSERT_TRUE(got);
      EXPECT_TRUE(buffer.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.kind);
      EXPECT_EQ(got.error().length, c.length);
      EXPECT_EQ(buffer, before);
    }
  }
}

TEST(DecodeFrame, TwoFramesAndAHalf) {
  Bytes buffer;
  for (uint32_t id : {1u, 2u, 3u}) {
    auto f = encode_frame(Envelope::of(proto::Ping{id * 1000, 0}, id));
    ASSERT_TRUE(f);
    buffer.insert(buffer.end(), f->begin(), f->end());
  }
  const std::size_t third = encode_frame(Envelope::of(proto::Ping{3000, 0}, 3))->size();
  buffer.resize(buffer.size() - third / 2);
  const Bytes half(buffer.end() - static_cast<std::ptrdiff_t>(third - third / 2), buffer.end());

  for (uint32_t id : {1u, 2u}) {
    auto env = decode_frame(buffer);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->request_id, id);
    EXPECT_EQ(env->get<proto::Ping>()->t, id * 1000);
  }
  auto rest = decode_frame(buffer);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, WireError::Kind::incomplete);
  EXPECT_EQ(buffer, half);
}

TEST(WireError, Texts) {
  EXPECT_EQ((WireError{WireError::Kind::too_large, 70000}.text()), "message of 70000 bytes is larger than allowed");
  EXPECT_EQ((WireError{WireError::Kind::invalid, 0}.text()), "invalid message");
}

}  // namespace
}  // namespace korvan::control
