// Sealed blobs: the seal round-trips and every kind of damage is refused.
#include "korvan/crypto/blob.hpp"

#include <gtest/gtest.h>

namespace korvan::crypto {
namespace {

// Bytes of a literal, embedded zeros included.
template <std::size_t N>
Bytes lit(const char (&s)[N]) {
  // N counts the literal's closing zero, which is left out.
  return Bytes(s, s + N - 1);
}

TEST(SealedBlob, SealAndTamper) {
  std::array<std::uint8_t, 32> key{}, other{};
  key.fill(1);
  other.fill(2);
  const Bytes plain = lit("a picture, in bytes");
  Bytes sealed = seal_blob(key, plain).value();
  // 19 bytes of text become 35: the ciphertext is as long as the text, and the rest is the tag.
  EXPECT_EQ(sealed.size(), plain.size() + 16);
  EXPECT_EQ(open_blob(key, sealed).value(), plain);
  Bytes sealed_other = seal_blob(other, plain).value();
  // Leaves out the 16 tag bytes at the end, so the ciphertext itself must depend on the key.
  EXPECT_NE(Bytes(sealed.begin(), sealed.end() - 16), Bytes(sealed_other.begin(), sealed_other.end() - 16));

  // Each row departs from the good pair in one way; the lambdas change copies, so `sealed` stays
  // whole for the rows after them.
  struct Case {
    const char* what;
    std::array<std::uint8_t, 32> key;
    Bytes sealed;
  } cases[] = {
      {"flipped byte", key, [&] { Bytes b = sealed; b[3] ^= 0x80; return b; }()},
      {"flipped tag byte", key, [&] { Bytes b = sealed; b.back() ^= 1; return b; }()},
      {"wrong key", other, sealed},
      {"cut tag", key, Bytes(sealed.begin(), sealed.end() - 1)},
      {"one byte more", key, [&] { Bytes b = sealed; b.push_back(0); return b; }()},
      {"fewer than 16 bytes", key, Bytes(sealed.begin(), sealed.begin() + 15)},
      {"empty", key, {}},
  };
  for (const auto& c : cases) {
    auto r = open_blob(c.key, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    // One text for all rows: the error does not tell whether key, tag or length was at fault.
    EXPECT_EQ(r.error().text(), "decryption failed") << c.what;
  }
}

}  // namespace
}  // namespace korvan::crypto
