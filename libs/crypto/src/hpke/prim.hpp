#pragma once
// Byte-vector forms of the crypto primitives for HPKE, MLS and SFrame, so
// that their code reads like the RFC pseudocode. Only korvan::crypto below.
#include <optional>

#include "korvan/crypto/primitives.hpp"

namespace korvan::prim {

inline Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

inline Bytes random(std::size_t n) { return crypto::random_bytes(n); }
inline Bytes sha256(ByteSpan d) { return to_bytes(crypto::sha256(d)); }
inline Bytes hmac_sha256(ByteSpan k, ByteSpan d) { return to_bytes(crypto::hmac_sha256(k, d)); }
inline Bytes hkdf_extract(ByteSpan salt, ByteSpan ikm) { return to_bytes(crypto::hkdf_extract(salt, ikm)); }
// Every caller passes a prk from extract or a 32-byte secret; a bad one yields empty bytes.
inline Bytes hkdf_expand(ByteSpan prk, ByteSpan info, std::size_t n) {
  auto r = crypto::hkdf_expand(prk, info, n);
  return r ? std::move(*r) : Bytes{};
}
inline Bytes hkdf512_extract(ByteSpan salt, ByteSpan ikm) { return to_bytes(crypto::hkdf_sha512_extract(salt, ikm)); }
inline Bytes hkdf512_expand(ByteSpan prk, ByteSpan info, std::size_t n) {
  auto r = crypto::hkdf_sha512_expand(prk, info, n);
  return r ? std::move(*r) : Bytes{};
}

inline std::optional<Bytes> aead_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan pt) {
  auto r = crypto::aes_gcm_seal(key, nonce, aad, pt);
  if (!r) return std::nullopt;
  return std::move(*r);
}
inline std::optional<Bytes> aead_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ct) {
  auto r = crypto::aes_gcm_open(key, nonce, aad, ct);
  if (!r) return std::nullopt;
  return std::move(*r);
}

inline Bytes x25519_public(ByteSpan sk) {
  if (sk.size() != 32) return {};
  return to_bytes(crypto::x25519_public(crypto::Key32View(sk.data(), 32)));
}
inline std::optional<Bytes> x25519(ByteSpan sk, ByteSpan pk) {
  if (sk.size() != 32 || pk.size() != 32) return std::nullopt;
  auto r = crypto::x25519_shared(crypto::Key32View(sk.data(), 32), crypto::Key32View(pk.data(), 32));
  if (!r) return std::nullopt;
  return to_bytes(*r);
}

inline Bytes ed25519_public(ByteSpan seed) {
  if (seed.size() != 32) return {};
  return to_bytes(crypto::ed25519_public_from_seed(crypto::Key32View(seed.data(), 32)));
}
// The key is the 32-byte seed, or the seed followed by its public key (which saves deriving it).
inline Bytes ed25519_sign(ByteSpan key, ByteSpan msg) {
  if (key.size() == 64)
    return to_bytes(crypto::ed25519_sign(crypto::Key32View(key.data(), 32), crypto::Key32View(key.data() + 32, 32), msg));
  if (key.size() != 32) return {};
  auto pk = crypto::ed25519_public_from_seed(crypto::Key32View(key.data(), 32));
  return to_bytes(crypto::ed25519_sign(crypto::Key32View(key.data(), 32), pk, msg));
}
inline bool ed25519_verify(ByteSpan pk, ByteSpan msg, ByteSpan sig) {
  if (pk.size() != 32) return false;
  return crypto::ed25519_verify(crypto::Key32View(pk.data(), 32), msg, sig);
}

inline bool ct_equal(ByteSpan a, ByteSpan b) { return crypto::constant_time_equal(a, b); }
inline void wipe(Bytes& b) {
  crypto::secure_zero(b);
  b.clear();
}

}  // namespace korvan::prim
