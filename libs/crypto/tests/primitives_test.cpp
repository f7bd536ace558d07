/*
 * Checks the digests, HMAC, HKDF, AES-GCM, X25519 and Ed25519 functions against fixed answers from
 * published standards, and checks that altered or malformed input is refused. Several tests walk a
 * local table of cases, turn hex into bytes, call the function and compare the result. The GcmKey
 * test has no answers of its own: it compares a kept key with the one-shot functions, whose output
 * AesGcmKnownAnswers pins down. The tests share no state, so they can run in any order.
 */
#include "korvan/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvan/base/encoding.hpp"
#include "korvan/testing/hex.hpp"

namespace korvan::crypto {
namespace {

using test::hex;
// The input must be at most 64 hex digits, since the copy is bounded by the input and not by k. A
// shorter one would leave zeros at the end of the key.
Key32 hex32(std::string_view s) {
  Bytes b = hex(s);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Each digest pads its key to its own block (64 bytes, 128 for SHA-512), and a
// key longer than that block is hashed first.
TEST(Primitives, HmacRfc4231AndRfc2202) {
  // key_hex is decoded to bytes, while data is used as the characters it shows. An empty sha1
  // means that there is no SHA-1 answer for the row. The 262 digits of the last key are 131 bytes,
  // 3 more than the SHA-512 block.
  struct Case {
    std::string key_hex, data, sha256, sha512, sha1;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"4a656665", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // test case 6 of RFC 4231: a key longer than either block
      {std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598",
       ""},
  };
  for (const auto& c : cases) {
    const Bytes key = hex(c.key_hex);
    EXPECT_EQ(to_hex(hmac_sha256(key, as_bytes(c.data))), c.sha256) << c.data;
    EXPECT_EQ(to_hex(hmac_sha512(key, as_bytes(c.data))), c.sha512) << c.data;
    if (!c.sha1.empty()) {
      EXPECT_EQ(to_hex(hmac_sha1(key, as_bytes(c.data))), c.sha1) << c.data;
    }
  }
  // RFC 2202 test case 6: SHA-1 with an 80-byte key, longer than its 64-byte block.
  EXPECT_EQ(to_hex(hmac_sha1(Bytes(80, 0xaa), as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(Primitives, HkdfRfc5869) {
  struct Case {
    std::string ikm, salt, info, prk, okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // Extract turns the input key into a 32-byte prk, and expand stretches that prk, so a wrong
    // prk is caught before it spoils the output. The second case has an empty salt, which HKDF
    // treats as 32 zero bytes.
    Digest32 prk = hkdf_extract(hex(c.salt), hex(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    // Two hex digits make a byte, so the 84 digits of an expected output ask for 42 bytes: one
    // full 32-byte block and 10 bytes of a second, which also covers the cut of the last block.
    auto okm = hkdf_expand(prk, hex(c.info), c.okm.size() / 2);
    ASSERT_TRUE(okm.has_value());
    EXPECT_EQ(to_hex(*okm), c.okm);
  }
  Digest32 prk{};
  // HKDF numbers its blocks with a single byte that starts at 1, so 255 blocks are the limit. 255
  // * 32 = 8160 bytes must work and 8161 must be refused.
  EXPECT_TRUE(hkdf_expand(prk, {}, 255 * 32).has_value());
  EXPECT_EQ(hkdf_expand(prk, {}, 255 * 32 + 1).error(), CryptoError::bad_length());
}

TEST(Primitives, Sha2) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The list form hashes its pieces as one message, so where the cuts fall, or an empty piece,
  // must not change the digest.
  EXPECT_EQ(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")}), sha256(as_bytes("abc")));
  // Piece by piece, and again from the start after a digest.
  Sha256 h;
  h.update(as_bytes("a"));
  h.update({});
  h.update(as_bytes("bc"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
  h.update(as_bytes("abc"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
  // Nothing was added since the last finish, so this must be the digest of the empty message.
  // Bytes kept from the earlier input would change it.
  EXPECT_EQ(to_hex(h.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Primitives, AesGcmKnownAnswers) {
  // NIST GCM test cases 4 (AES-128) and 16 (AES-256).
  const Bytes iv = hex("cafebabefacedbaddecaf888");
  const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const Bytes pt = hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  struct Case {
    std::string key, sealed;
  } cases[] = {
      {"feffe9928665731c6d6a8f9467308308",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
       "ac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba"
       "7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const Bytes key = hex(c.key);
    // The sealed form is the ciphertext followed by the 16-byte tag, so 60 bytes of plaintext
    // become 76. As 60 is no multiple of 16, the last block is a partial one of 12 bytes.
    auto sealed = aes_gcm_seal(key, iv, aad, pt);
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(to_hex(*sealed), c.sealed);
    auto opened = aes_gcm_open(key, iv, aad, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
  }
}

TEST(Primitives, AesGcmRefusals) {
  const Bytes key(16, 7), iv(12, 1), aad = hex("0102");
  // Five bytes of text and the tag make 21 bytes. Below, s[0] is therefore ciphertext and s.back()
  // is part of the tag.
  Bytes sealed = aes_gcm_seal(key, iv, aad, as_bytes("hello")).value();
  // Each row changes one argument of an open that would succeed. Data that fails to authenticate
  // gives the decrypt error whatever was altered, and so does input too short to hold a tag. A key
  // or nonce of the wrong size gives bad_length, and that includes the 24-byte key, although AES
  // itself has that size.
  struct Case {
    const char* what;
    Bytes key, iv, aad, sealed;
    CryptoError error;
  } cases[] = {
      {"flipped tag", key, iv, aad, [&] { Bytes s = sealed; s.back() ^= 1; return s; }(), CryptoError::decrypt()},
      {"flipped body", key, iv, aad, [&] { Bytes s = sealed; s[0] ^= 1; return s; }(), CryptoError::decrypt()},
      {"other aad", key, iv, hex("0103"), sealed, CryptoError::decrypt()},
      {"other key", Bytes(16, 8), iv, aad, sealed, CryptoError::decrypt()},
      {"shorter than a tag", key, iv, aad, Bytes(15), CryptoError::decrypt()},
      {"cut tag", key, iv, aad, Bytes(sealed.begin(), sealed.end() - 1), CryptoError::decrypt()},
      {"24-byte key", Bytes(24), iv, aad, sealed, CryptoError::bad_length()},
      {"8-byte nonce", key, Bytes(8), aad, sealed, CryptoError::bad_length()},
  };
  for (const auto& c : cases) {
    auto r = aes_gcm_open(c.key, c.iv, c.aad, c.sealed);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // An empty plaintext still carries a tag.
  EXPECT_EQ(aes_gcm_seal(key, iv, {}, {}).value().size(), 16u);
  EXPECT_TRUE(aes_gcm_open(key, iv, {}, aes_gcm_seal(key, iv, {}, {}).value()).value().empty());
}

// A key schedule kept across calls must give what a fresh one gives, for
// every nonce, and must not be left unusable by a failed open.
TEST(Primitives, GcmKeyMatchesOneShotAcrossCallsAndFailures) {
  for (std::size_t key_size : {16u, 32u}) {
    const Bytes key(key_size, 0x5a), aad = hex("a0a1a2");
    auto gk = GcmKey::create(key);
    ASSERT_TRUE(gk.has_value());
    for (std::uint8_t i = 0; i < 6; ++i) {
      // Nonce, content and length change on each round under one kept key. The lengths run from 40
      // to 45 bytes, so the last block is a partial one of 8 to 13 bytes.
      const Bytes nonce(12, i), pt(40 + i, static_cast<std::uint8_t>(0x30 + i));
      // seal_into writes into a buffer that the caller has sized, here with 16 bytes more than the
      // plaintext for the tag.
      Bytes sealed(pt.size() + 16);
      ASSERT_TRUE(gk->seal_into(nonce, aad, pt, sealed).has_value());
      EXPECT_EQ(sealed, aes_gcm_seal(key, nonce, aad, pt).value()) << int(i);
      Bytes bad = sealed;
      bad[3] ^= 1;
      Bytes out(pt.size());
      // The failed open comes between the seal and the good open on purpose: the same gk and the
      // same out buffer must still work afterwards. out starts as zeros and must hold zeros after
      // the failure.
      auto r = gk->open_into(nonce, aad, bad, out);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CryptoError::decrypt());
      EXPECT_EQ(out, Bytes(pt.size(), 0)) << "no unauthenticated plaintext";
      ASSERT_TRUE(gk->open_into(nonce, aad, sealed, out).has_value()) << int(i);
      EXPECT_EQ(out, pt);
    }
    Bytes tiny(8), tag_only(16);
    // tag_only has the right size for sealing an empty plaintext, so the 8-byte nonce is the one
    // thing wrong. In the next call the nonce is right, and the 8-byte input is too short to hold
    // a tag.
    EXPECT_EQ(gk->seal_into(Bytes(8), {}, {}, tag_only).error(), CryptoError::bad_length());
    EXPECT_EQ(gk->open_into(Bytes(12), {}, tiny, {}).error(), CryptoError::decrypt());
  }
  EXPECT_EQ(GcmKey::create(Bytes(24)).error(), CryptoError::bad_length());
}

TEST(Primitives, X25519Rfc7748) {
  const Key32 a = hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key32 b = hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(to_hex(x25519_public(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(x25519_public(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  EXPECT_EQ(to_hex(x25519_shared(a, x25519_public(b)).value()), shared);
  EXPECT_EQ(to_hex(x25519_shared(b, x25519_public(a)).value()), shared);

  // Small-order peer keys give the all-zero secret, which is refused.
  for (std::string_view bad : {"0000000000000000000000000000000000000000000000000000000000000000",
                               "0100000000000000000000000000000000000000000000000000000000000000",
                               "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto r = x25519_shared(a, hex32(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), CryptoError::zero_shared());
  }
  // Generated keys are random and have no fixed answer, so the pair is checked against itself.
  auto kp = x25519_generate();
  EXPECT_EQ(kp.public_key, x25519_public(kp.private_key));
}

TEST(Primitives, Ed25519Rfc8032) {
  struct Case {
    std::string seed, pub, msg, sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    const Key32 seed = hex32(c.seed);
    const Key32 pub = ed25519_public_from_seed(seed);
    EXPECT_EQ(to_hex(pub), c.pub);
    const Bytes msg = hex(c.msg);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared. Signing takes the
    // public key as well as the seed, and the two must belong together, because the public key is
    // hashed into the signature.
    const Signature64 sig = ed25519_sign(seed, pub, msg);
    EXPECT_EQ(to_hex(sig), c.sig);
    EXPECT_TRUE(ed25519_verify(pub, msg, sig));
    EXPECT_TRUE(ed25519_point_decodes(pub));
    // One added zero byte makes a different message, also for the first case, where the message is
    // empty.
    Bytes other = msg;
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(pub, other, sig));
    // A signature one byte short of 64 must come back as false.
    EXPECT_FALSE(ed25519_verify(pub, msg, ByteSpan(sig).first(63)));
  }
}

TEST(Primitives, Ed25519PointDecoding) {
  // A key is y in little-endian order, with the sign of x in the top bit of the last byte. y must
  // be below p = 2^255 - 19, which is written ed ff ... ff 7f. For y = 1 and y = -1, x is 0 and
  // has no negative, so a set sign bit is refused. Decoding asks just whether the bytes are a
  // point: small-order points pass.
  struct Case {
    const char* what;
    std::string key;
    bool decodes;
  } cases[] = {
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
      {"neutral element (small order, still a point)", "0100000000000000000000000000000000000000000000000000000000000000",
       true},
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = p is not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 1 with x sign bit set (x = 0)", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = -1, x sign bit clear", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = -1 with x sign bit set (x = 0)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p + 1 is 1 unreduced", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1 is not canonical", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"order-8 point with x sign bit set", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_point_decodes(hex(c.key)), c.decodes) << c.what;
  EXPECT_FALSE(ed25519_point_decodes(Bytes(31)));
  EXPECT_FALSE(ed25519_point_decodes(Bytes(33)));
}

TEST(Primitives, ConstantTimeEqualAndZero) {
  EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
  // Inputs of different length are unequal, even when one is the start of the other.
  EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(constant_time_equal({}, {}));
  Bytes b = {1, 2, 3};
  // The bytes are overwritten in place and the size stays, so the result is three zeros and not an
  // empty buffer.
  secure_zero(b);
  EXPECT_EQ(b, Bytes(3, 0));
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

}  // namespace
}  // namespace korvan::crypto
