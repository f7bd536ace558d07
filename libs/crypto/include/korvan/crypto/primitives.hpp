#pragma once
// The narrow boundary to the crypto primitives. Everything above this header
// (identities, MLS, HPKE, SFrame, the e2e session) calls only these free
// functions, so another build can supply its own implementation of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/error.hpp"

namespace korvan::crypto {

// Failures are CryptoError kinds BadLength, Decrypt (the tag did not match),
// ZeroShared and Internal.

using Key32 = std::array<std::uint8_t, 32>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;
using Signature64 = std::array<std::uint8_t, 64>;
using Key32View = std::span<const std::uint8_t, 32>;

// Operating system's cryptographic random source. Cannot fail.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
Key32 random_key32();

// SHA-2. The list form hashes the concatenation of its parts.
Digest32 sha256(ByteSpan data);
Digest32 sha256(std::initializer_list<ByteSpan> parts);
Digest64 sha512(ByteSpan data);

// SHA-256 of bytes that arrive piece by piece (a download too large to hold).
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void update(ByteSpan data);
  // The digest of everything given; the object starts over afterwards.
  Digest32 finish();

 private:
  struct State;
  std::unique_ptr<State> st_;
};

// HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
Digest32 hmac_sha256(ByteSpan key, ByteSpan data);
Digest32 hkdf_extract(ByteSpan salt, ByteSpan ikm);
// length at most 255 * 32; the prk must be at least 32 bytes.
expected<Bytes, CryptoError> hkdf_expand(ByteSpan prk, ByteSpan info, std::size_t length);

// AES-GCM with a 16- or 32-byte key, a 12-byte nonce and a 16-byte tag.
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
// Returns ciphertext followed by the tag.
expected<Bytes, CryptoError> aes_gcm_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
// Takes ciphertext followed by the tag; fails with Decrypt on a bad tag.
expected<Bytes, CryptoError> aes_gcm_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed);
// Allocation-free forms: out must be exactly plaintext + 16 (seal) or sealed - 16 (open) bytes.
expected<void, CryptoError> aes_gcm_seal_into(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext,
                                                 std::span<std::uint8_t> out);
expected<void, CryptoError> aes_gcm_open_into(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan sealed,
                                                 std::span<std::uint8_t> out);

// An AES-GCM key whose key schedule is made once, for the many seals and
// opens of a long-lived key such as a voice key. Used by one thread at a time.
class GcmKey {
 public:
  // BadLength unless the key is 16 or 32 bytes.
  static expected<GcmKey, CryptoError> create(ByteSpan key);
  // As aes_gcm_seal_into and aes_gcm_open_into with this key.
  expected<void, CryptoError> seal_into(ByteSpan nonce, ByteSpan aad, ByteSpan plaintext, std::span<std::uint8_t> out);
  expected<void, CryptoError> open_into(ByteSpan nonce, ByteSpan aad, ByteSpan sealed, std::span<std::uint8_t> out);

  GcmKey(GcmKey&&) noexcept;
  GcmKey& operator=(GcmKey&&) noexcept;
  ~GcmKey();

 private:
  struct Contexts;
  explicit GcmKey(std::unique_ptr<Contexts> c);
  std::unique_ptr<Contexts> ctx_;
};

// X25519 (RFC 7748). Private keys are 32 random bytes; clamping happens inside.
struct X25519KeyPair {
  Key32 private_key;
  Key32 public_key;
};
X25519KeyPair x25519_generate();
Key32 x25519_public(Key32View private_key);
// Fails with ZeroShared when the result is all zeros.
expected<Key32, CryptoError> x25519_shared(Key32View private_key, Key32View peer_public);

// Ed25519 (RFC 8032, pure). The private key is the 32-byte seed.
struct Ed25519KeyPair {
  Key32 seed;
  Key32 public_key;
};
Key32 ed25519_public_from_seed(Key32View seed);
Ed25519KeyPair ed25519_from_seed(Key32View seed);
Ed25519KeyPair ed25519_generate();
// public_key must belong to seed (as given by ed25519_public_from_seed).
Signature64 ed25519_sign(Key32View seed, Key32View public_key, ByteSpan message);
// Strict: refuses non-canonical S, small-order R or key, and keys that do not decode.
bool ed25519_verify(Key32View public_key, ByteSpan message, ByteSpan signature);
// True when the bytes decode to a curve point exactly as RFC 8032 section 5.1.3 says.
bool ed25519_point_decodes(ByteSpan public_key);

// Constant time for equal lengths; different lengths compare unequal.
bool constant_time_equal(ByteSpan a, ByteSpan b);
// Zeroing the optimiser keeps.
void secure_zero(std::span<std::uint8_t> data);

// Argon2id (version 0x13, one lane) of password and a 16-byte salt into out (16 bytes or more).
// BadLength for costs Argon2id refuses (memory below 8 KiB, no pass); Internal when deriving fails.
expected<void, CryptoError> argon2id(std::string_view password, ByteSpan salt, std::uint32_t memory_kib,
                                        std::uint32_t passes, std::span<std::uint8_t> out);

// --- Added for SFrame cipher suite 0x0005 (HKDF with SHA-512) ---
Digest64 hmac_sha512(ByteSpan key, ByteSpan data);
Digest64 hkdf_sha512_extract(ByteSpan salt, ByteSpan ikm);
// length at most 255 * 64; the prk must be at least 64 bytes.
expected<Bytes, CryptoError> hkdf_sha512_expand(ByteSpan prk, ByteSpan info, std::size_t length);
// --- end of SFrame additions ---

// --- Added for STUN (message integrity and the long-term credential key) ---
using Digest20 = std::array<std::uint8_t, 20>;
using Digest16 = std::array<std::uint8_t, 16>;
Digest20 hmac_sha1(ByteSpan key, ByteSpan data);
Digest16 md5(ByteSpan data);
// --- end of STUN additions ---

}  // namespace korvan::crypto
