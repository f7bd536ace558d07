/*
 * Checks the base32, base64, URL-safe base64 and hex converters against fixed texts, in both
 * directions. Text goes through as_bytes on the way in and as_chars on the way out, so decoded
 * bytes compare as plain strings. Malformed text must come back as a failed result.
 */
#include "korvan/base/encoding.hpp"

#include <gtest/gtest.h>

namespace korvan {
namespace {

struct Rfc4648Case {
  std::string_view plain, base32, base64;
};

// RFC 4648, section 10.
constexpr Rfc4648Case kCases[] = {
    {"", "", ""},
    {"f", "MY======", "Zg=="},
    {"fo", "MZXQ====", "Zm8="},
    {"foo", "MZXW6===", "Zm9v"},
    {"foob", "MZXW6YQ=", "Zm9vYg=="},
    {"fooba", "MZXW6YTB", "Zm9vYmE="},
    {"foobar", "MZXW6YTBOI======", "Zm9vYmFy"},
};

TEST(Encoding, Rfc4648VectorsBothWays) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(to_base32(as_bytes(c.plain), true), c.base32);
    EXPECT_EQ(to_base64(as_bytes(c.plain)), c.base64);
    auto b32 = from_base32(c.base32);
    ASSERT_TRUE(b32);
    EXPECT_EQ(as_chars(*b32), c.plain);
    auto b64 = from_base64(c.base64);
    ASSERT_TRUE(b64);
    EXPECT_EQ(as_chars(*b64), c.plain);
    // Unpadded forms read back too.
    std::string bare(c.base32.substr(0, c.base32.find('=')));
    EXPECT_EQ(to_base32(as_bytes(c.plain)), bare);
    ASSERT_TRUE(from_base32(bare));
    EXPECT_EQ(as_chars(*from_base32(bare)), c.plain);
  }
}

TEST(Encoding, RejectsMalformedText) {
  // The first letter picks the decoder. `MZ` and `Zh==` fail on leftover bits: `h` is 100001, and
  // its low four bits belong to no byte, so they must be zero, as in `Zg==`.
  for (std::string_view bad : {"MY=====", "my======", "M1======", "MZ", "Z", "Zh==", "Zm9v!"}) {
    SCOPED_TRACE(bad);
    if (bad[0] == 'Z') {
      EXPECT_FALSE(from_base64(bad));
    } else {
      EXPECT_FALSE(from_base32(bad));
    }
  }
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
}

TEST(Encoding, HexAndUrlSafeBase64) {
  const Bytes data{0x00, 0xfb, 0xff, 0x10};
  EXPECT_EQ(to_hex(data), "00fbff10");
  EXPECT_EQ(*from_hex("00FBff10"), data);
  // The fourth group of six bits is 63, the digit written `/` here and `_` in the URL-safe form.
  EXPECT_EQ(to_base64(data), "APv/EA==");
  EXPECT_EQ(to_base64url(data), "APv_EA");
  EXPECT_EQ(*from_base64url("APv_EA"), data);
  EXPECT_FALSE(from_base64url("APv/EA"));
}

}  // namespace
}  // namespace korvan
