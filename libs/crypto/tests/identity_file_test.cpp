/*
 * Checks the password-protected file that holds an identity: reading two prepared files, refusing
 * damaged ones, the cost limits, and writing followed by reading. A file has 86 bytes: 10 of
 * magic, 16 of salt, then memory, passes and lanes as 32-bit numbers at offsets 26, 30 and 34, and
 * from offset 38 the encrypted secret with its tag. The tests patch bytes at these offsets, so
 * they depend on the layout staying fixed. Most of them use the cheap file, because each read that
 * gets past the header checks derives a key with Argon2.
 */
#include "korvan/crypto/identity_file.hpp"

#include <gtest/gtest.h>

#include "korvan/base/encoding.hpp"
#include "korvan/testing/hex.hpp"

namespace korvan::crypto {
namespace {

// Made by fixtures/identity_file.py (python3-argon2 and python3-cryptography).
constexpr std::string_view kPublic = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
// Holds a character outside ASCII, so the result also depends on how the password is turned into
// bytes.
constexpr std::string_view kGoldenPassword = "correct horse \u2713 battery";
constexpr std::string_view kGolden =
    "4b4f5256414e2d49443100112233445566778899aabbccddeeff0001000000000003000000017"
    "0dcb7dec65cc0a184ccda22cd5d4ca6c07a30ff603ac4152852ade3f8c463c2b33467e0e6eb11a5a5e4c0ebd6815fee";
// Same secret, password "password", memory 8 KiB and 1 pass: cheap to derive.
constexpr std::string_view kCheap =
    "4b4f5256414e2d49443100112233445566778899aabbccddeeff0000000800000001000000017"
    "b28c1ebe4764dfd2de137b7afb38bae87fad3f6ebe55ef826d14c9b7c5a33209c7cdf573b4b550e14c8c40bd64a0906";

using test::hex;

// Writes the number with its high byte first, as the file stores it: 262145 becomes 00 04 00 01.
// The file is passed by value, so the caller's bytes stay as they were.
Bytes with_u32(Bytes file, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) file[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  return file;
}
// Changes a single bit in a copy, the smallest damage a file can have.
Bytes flipped(Bytes file, std::size_t offset) {
  file[offset] ^= 0x01;
  return file;
}

TEST(IdentityFile, ReadsTheGoldenFile) {
  auto id = IdentityFile::read(hex(kGolden), kGoldenPassword);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(to_hex(id->public_key()), kPublic);
  auto cheap = IdentityFile::read(hex(kCheap), "password");
  ASSERT_TRUE(cheap.has_value());
  EXPECT_EQ(to_hex(cheap->public_key()), kPublic);
}

// The texts show which check refuses a file. Length and magic give the first message, costs
// outside the accepted range the next two. A changed salt or a different but valid cost passes
// those checks, yields another key and fails only at decryption, with the same text as a wrong
// password.
TEST(IdentityFile, DamagedFiles) {
  const Bytes cheap = hex(kCheap);
  struct Case {
    const char* what;
    Bytes file;
    std::string_view password;
    std::string text;
  } cases[] = {
      {"85 bytes", Bytes(cheap.begin(), cheap.end() - 1), "password", "unexpected message: not a Korvan identity file"},
      {"87 bytes", [&] { Bytes b = cheap; b.push_back(0); return b; }(), "password",
       "unexpected message: not a Korvan identity file"},
      {"changed magic", flipped(cheap, 9), "password", "unexpected message: not a Korvan identity file"},
      {"empty", {}, "password", "unexpected message: not a Korvan identity file"},
      {"parallelism 2", with_u32(cheap, 34, 2), "password", "unexpected message: unknown settings in the file"},
      {"parallelism 0", with_u32(cheap, 34, 0), "password", "unexpected message: unknown settings in the file"},
      {"memory 262145", with_u32(cheap, 26, 262145), "password", "unexpected message: unknown settings in the file"},
      {"time cost 11", with_u32(cheap, 30, 11), "password", "unexpected message: unknown settings in the file"},
      {"memory 4", with_u32(cheap, 26, 4), "password", "unexpected message: invalid Argon2 settings"},
      {"time cost 0", with_u32(cheap, 30, 0), "password", "unexpected message: invalid Argon2 settings"},
      {"salt byte", flipped(cheap, 10), "password", "decryption failed"},
      {"time cost 1 -> 2", with_u32(cheap, 30, 2), "password", "decryption failed"},
      {"memory 8 -> 16", with_u32(cheap, 26, 16), "password", "decryption failed"},
      {"ciphertext byte", flipped(cheap, 40), "password", "decryption failed"},
      {"tag byte", flipped(cheap, 85), "password", "decryption failed"},
      {"wrong password", cheap, "passw0rd", "decryption failed"},
      {"empty password", cheap, "", "decryption failed"},
  };
  for (const auto& c : cases) {
    auto r = IdentityFile::read(c.file, c.password);
    // Must be an ASSERT, as error() below may be read only when there is no value.
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.text) << c.what;
  }
}

// One step more in either cost, 262145 or 11, is refused in DamagedFiles. read_header only parses,
// so the test does not pay for 256 MiB and 10 passes.
TEST(IdentityFile, LimitsOfTheAcceptedCosts) {
  // Accepted without deriving anything: the largest costs a file may ask for.
  Bytes file = with_u32(with_u32(hex(kCheap), 26, 262144), 30, 10);
  auto h = IdentityFile::read_header(file);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->memory_kib, 262144u);
  EXPECT_EQ(h->passes, 10u);
  EXPECT_EQ(h->lanes, 1u);
}

TEST(IdentityFile, WriteThenRead) {
  identity::Identity id = identity::Identity::generate();
  // Only the first byte of each salt is set; the rest are zero.
  const std::array<std::uint8_t, 16> salt1{1}, salt2{2};
  struct Case {
    std::string_view password;
    // The limit of 8 counts characters, not bytes: seven times é is 14 bytes and still too short,
    // eight times é is accepted.
    bool accepted;
  } cases[] = {
      {"1234567", false},
      {"12345678", true},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", false},  // 7 characters in 14 bytes
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", true},
  };
  for (const auto& c : cases) {
    auto file = IdentityFile::write(id, c.password, salt1);
    ASSERT_EQ(file.has_value(), c.accepted) << c.password;
    if (!file) {
      EXPECT_EQ(file.error().text(), "unexpected message: password too short");
      continue;
    }
    ASSERT_EQ(file->size(), 86u);
    EXPECT_EQ(as_chars(ByteSpan(*file).first(10)), "KORVAN-ID1");
    // The costs that write chooses, in the order memory, passes, lanes: 0x00010000 is 65536 KiB,
    // then 3 and 1.
    EXPECT_EQ(Bytes(file->begin() + 26, file->begin() + 38),
              hex("000100000000000300000001"));
  }
  auto a = IdentityFile::write(id, "long enough", salt1).value();
  auto b = IdentityFile::write(id, "long enough", salt2).value();
  // Identity and password are the same, so the difference comes from the salt alone.
  EXPECT_NE(a, b);
  auto back = IdentityFile::read(a, "long enough");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->public_key(), id.public_key());
  EXPECT_EQ(identity::fingerprint(back->public_key()), identity::fingerprint(id.public_key()));
}

}  // namespace
}  // namespace korvan::crypto
