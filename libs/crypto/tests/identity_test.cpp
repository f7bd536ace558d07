/*
 * Checks the identity keys and what is built on them: parsing, fingerprints, safety codes,
 * labelled signatures and the login proof. An Identity holds the secret and signs; a PublicKey
 * comes from parse_public_key and is what signatures are verified against. Signatures go over a
 * label, a zero byte and the data, and the login proof is such a signature over the message that
 * auth_message builds from challenge and binding. Expected values are mostly fixed strings, so a
 * change in any derived format shows up as a failure.
 */
#include "korvan/crypto/identity.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "korvan/base/encoding.hpp"
#include "korvan/testing/hex.hpp"

namespace korvan::identity {
namespace {

using test::hex;
// Takes at most 64 hex digits, since the copy is bounded by the input and not by the key. Shorter
// input leaves zeros at the end.
Key32 hex32(std::string_view s) {
  Bytes b = hex(s);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
// Only for keys that must parse; refusals are tested through parse_public_key itself.
PublicKey parsed(std::string_view s) { return parse_public_key(hex(s)).value(); }

// kPub1 is the public half of kSeed1, which FromSecretWipesTheCallersBytes confirms. No secret is
// given for kPub2, which serves as somebody else's key.
constexpr std::string_view kSeed1 = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kPub2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

Identity identity1() {
  // Needs a local variable, because from_secret overwrites the bytes it is given with zeros.
  Key32 seed = hex32(kSeed1);
  return Identity::from_secret(seed);
}

// All 1024 cases of the Ed25519 test file that Debian ships with the
// cryptography vectors (the first ones are those of RFC 8032).
TEST(Identity, Ed25519VectorFile) {
  std::ifstream in("/usr/lib/python3/dist-packages/cryptography_vectors/asymmetric/Ed25519/sign.input");
  if (!in) GTEST_SKIP() << "python3-cryptography-vectors is not installed";
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // An empty message leaves an empty field between two colons, which getline keeps, so the
    // positions do not shift. The colon at the end of the line adds no field.
    for (std::string part; std::getline(ss, part, ':');) f.push_back(part);
    ASSERT_GE(f.size(), 4u);
    // The first field holds the seed followed by the public key, so only its first 64 digits are
    // used. In the same way the fourth field is the signature followed by the message, and 128
    // digits are the 64 signature bytes.
    Key32 seed = hex32(f[0].substr(0, 64));
    Identity id = Identity::from_secret(seed);
    ASSERT_EQ(to_hex(id.public_key()), f[1]) << n;
    Bytes msg = hex(f[2]);
    Signature64 sig = id.sign(msg);
    ASSERT_EQ(to_hex(sig), f[3].substr(0, 128)) << n;
    ASSERT_TRUE(crypto::ed25519_verify(id.public_key(), msg, sig)) << n;
    ++n;
  }
  // Catches a file that is cut short, which would otherwise pass with fewer cases.
  EXPECT_EQ(n, 1024);
}

TEST(Identity, FromSecretWipesTheCallersBytes) {
  Key32 seed = hex32(kSeed1);
  Identity id = Identity::from_secret(seed);
  EXPECT_EQ(seed, Key32{});
  EXPECT_EQ(to_hex(id.public_key()), kPub1);
  EXPECT_EQ(to_hex(id.secret()), kSeed1);

  // The copy is made before the move, so that the moved identity has something to be compared
  // with. Ed25519 signatures are deterministic, so equal secrets give equal signatures.
  Identity copy = id;
  Identity moved = std::move(id);
  EXPECT_EQ(moved.public_key(), copy.public_key());
  EXPECT_EQ(moved.sign(as_bytes("x")), copy.sign(as_bytes("x")));
  EXPECT_NE(Identity::generate().public_key(), Identity::generate().public_key());
}

// A key is refused for a wrong length, for a y with no point on the curve and for a y that is not
// fully reduced. All of them give the same error text.
TEST(Identity, ParsePublicKey) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"RFC 8032 key", hex(kPub1), true},
      {"31 bytes", [] { Bytes b = hex(kPub1); b.pop_back(); return b; }(), false},
      {"33 bytes", [] { Bytes b = hex(kPub1); b.push_back(0); return b; }(), false},
      {"empty", {}, false},
      {"y = 2 is not on the curve", hex("0200000000000000000000000000000000000000000000000000000000000000"), false},
      {"non-canonical y", hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
  };
  for (const auto& c : cases) {
    auto r = parse_public_key(c.bytes);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().text(), "invalid key or signature") << c.what;
    }
  }
  PublicKey key = parsed(kPub1);
  // The debug text shows just the first ten characters of the fingerprint, the same ones that
  // short_fingerprint returns.
  EXPECT_EQ(key.debug_text(), "PublicKey(EH7DDX5BKS)");
}

TEST(Identity, FingerprintsMatchIndependentValues) {
  // From fixtures/identity_vectors.py.
  struct Case {
    std::string_view key, fp;
  } cases[] = {
      {kPub1, "EH7DDX5BKSRGCYTL7BKAI36SE4NXX3KL"},
      {kPub2, "HH3RHUFGIQST6BCSSQQ3T5I3TMEJPHII"},
      {"000000000000000000000000000000000000000000000000000000000000007f", "USF5MTOI3Y76CQ4PKXIZ5WDX74AOFPIT"},
  };
  for (const auto& c : cases) {
    Key32 k = hex32(c.key);
    std::string fp = fingerprint(k);
    EXPECT_EQ(fp, c.fp);
    EXPECT_EQ(short_fingerprint(k), fp.substr(0, 10));
    // What remains is the Base32 alphabet, A to Z and 2 to 7. The 32 characters carry 5 bits each,
    // 160 in all, which is 20 whole bytes and needs no padding.
    EXPECT_EQ(fp.find_first_of("=0189abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
}

TEST(Identity, SafetyCodes) {
  const Key32 a = hex32(kPub1), b = hex32(kPub2);
  const Key32 low = hex32("000000000000000000000000000000000000000000000000000000000000007f");
  // Differs from low in the last byte only, 0x80 against 0x7f. Compared as signed chars, 0x80
  // would be -128 and sort first, which would change the code.
  const Key32 high = hex32("0000000000000000000000000000000000000000000000000000000000000080");
  struct Case {
    const char* what;
    Key32 x, y;
    std::string code;
  } cases[] = {
      {"two keys", a, b, "54656 98154 43760 19127 09388 94786 74633 56778 05630 70820 43837 19977"},
      {"a key with itself", a, a, "22858 69365 31110 78689 30854 48067 89793 20651 13461 28532 09656 23545"},
      {"unsigned order of the last byte", high, low,
       "47666 08490 51052 13386 12156 18485 45351 58728 86859 40639 24909 91931"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safety_code(c.x, c.y), c.code) << c.what;
    // Both people must read the same code, whichever of the two keys each of them passes first.
    EXPECT_EQ(safety_code(c.y, c.x), c.code) << c.what;
    // Twelve groups of five digits with eleven spaces between them: 60 + 11 = 71.
    EXPECT_EQ(safety_code(c.x, c.y).size(), 71u);
  }
}

TEST(Identity, LabelledSignatures) {
  const Identity id = identity1();
  const PublicKey key = parsed(kPub1);
  const Bytes data = hex("00010203");

  Signature64 sig = sign_labelled(id, label::lan, data);
  EXPECT_EQ(sig, sign_labelled(id, label::lan, data));  // deterministic
  EXPECT_TRUE(verify_labelled(key, label::lan, data, sig));

  // The signed bytes are label, one zero byte, data, also when data starts with zero.
  Bytes msg(label::lan.begin(), label::lan.end());
  msg.push_back(0);
  msg.insert(msg.end(), data.begin(), data.end());
  EXPECT_TRUE(crypto::ed25519_verify(key.bytes(), msg, sig));
  // With no data the signed bytes are still the label and its zero byte.
  Bytes empty_msg(label::auth.begin(), label::auth.end());
  empty_msg.push_back(0);
  EXPECT_TRUE(crypto::ed25519_verify(key.bytes(), empty_msg, sign_labelled(id, label::auth, {})));

  // S + L: the same signature for a lax verifier.
  Bytes non_canonical(sig.begin(), sig.end());
  // The group order L with its low byte first, the same order in which S is stored in the second
  // half of the signature.
  const Bytes order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Adds byte by byte: 0xF0 + 0xED is 0x1DD, so 0xDD is stored and 1 carried on. S is below L,
    // so the sum fits into the 32 bytes and no carry is left over at the end.
    unsigned s = non_canonical[32 + i] + order[i] + carry;
    non_canonical[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  // parse_public_key accepts this point, so the refusal has to come from the verification. With
  // the neutral element as key and as R, and S = 0, the signature equation holds for every
  // message.
  const PublicKey neutral = parsed("0100000000000000000000000000000000000000000000000000000000000000");
  Bytes trivial = hex("0100000000000000000000000000000000000000000000000000000000000000");
  trivial.resize(64, 0);  // R = neutral element, S = 0

  // Each row departs from the signature accepted above, most of them in a single point, so a
  // failing row names the check that is missing.
  struct Case {
    const char* what;
    PublicKey key;
    std::string_view label;
    Bytes data, sig;
  } refusals[] = {
      {"other label", key, label::auth, data, Bytes(sig.begin(), sig.end())},
      {"altered data", key, label::lan, hex("00010204"), Bytes(sig.begin(), sig.end())},
      {"other key", parsed(kPub2), label::lan, data, Bytes(sig.begin(), sig.end())},
      {"non-canonical S", key, label::lan, data, non_canonical},
      {"63 bytes", key, label::lan, data, Bytes(sig.begin(), sig.end() - 1)},
      {"65 bytes", key, label::lan, data, [&] { Bytes s(sig.begin(), sig.end()); s.push_back(0); return s; }()},
      {"small-order key with the trivial signature", neutral, label::lan, data, trivial},
      {"small-order R", key, label::lan, data, trivial},
  };
  for (const auto& c : refusals) EXPECT_FALSE(verify_labelled(c.key, c.label, c.data, c.sig)) << c.what;
}

TEST(Identity, LoginProof) {
  const Identity id = identity1();
  const PublicKey key = parsed(kPub1);
  const Bytes challenge(32, 0xAB);
  Key32 binding{}, other_binding{};
  binding.fill(0x11);
  other_binding.fill(0x12);

  Bytes msg = auth_message(challenge, binding);
  // Two bytes of length, 32 of challenge and 32 of binding. The length comes high byte first, so
  // 32 reads 00 20.
  ASSERT_EQ(msg.size(), 66u);
  EXPECT_EQ(msg[0], 0x00);
  EXPECT_EQ(msg[1], 0x20);
  EXPECT_EQ(Bytes(msg.begin() + 2, msg.begin() + 34), challenge);
  EXPECT_EQ(Bytes(msg.begin() + 34, msg.end()), Bytes(binding.begin(), binding.end()));
  // The length is cut to its low 16 bits.
  Bytes long_msg = auth_message(Bytes(0x10005, 1), binding);
  EXPECT_EQ(long_msg[0], 0x00);
  EXPECT_EQ(long_msg[1], 0x05);
  // Only the length field is cut: 0x10005 becomes 00 05, while the whole challenge still follows
  // it.
  EXPECT_EQ(long_msg.size(), 2u + 0x10005 + 32);

  Signature64 proof = sign_auth(id, challenge, binding);
  EXPECT_EQ(proof, sign_labelled(id, label::auth, msg));
  EXPECT_TRUE(verify_auth(key, challenge, binding, proof));
  EXPECT_FALSE(verify_auth(key, challenge, other_binding, proof));
  EXPECT_FALSE(verify_auth(key, Bytes(32, 0xAC), binding, proof));
  // The same message and key under another label: a login proof must not pass for a signature made
  // for a different purpose.
  EXPECT_FALSE(verify_labelled(key, label::lan, msg, proof));
}

TEST(Identity, WebBinding) {
  // Pins the derived binding to a fixed value. Both ends of a login have to arrive at the same
  // bytes, since a proof does not verify under another binding.
  EXPECT_EQ(to_hex(web_binding(hex32(kPub1))), "50f45c9f32692bc59ae16e304d0f3b1198d2cedee292af0e58b774877381ecf3");
}

}  // namespace
}  // namespace korvan::identity
