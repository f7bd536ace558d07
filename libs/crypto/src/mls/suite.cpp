/*
 * Gives the MLS code its single cipher suite, built on SHA-256, Ed25519, HPKE and an AEAD, mostly
 * as thin calls into prim and hpke. Signatures, HPKE and key derivation take their input through
 * labelled(), so a result made under one label does not serve under another. Both ends must
 * therefore pass identical labels and contexts.
 */
#include "korvan/crypto/mls/suite.hpp"

#include "hpke/prim.hpp"
#include "korvan/crypto/hpke/hpke.hpp"
#include "korvan/crypto/mls/codec.hpp"

namespace korvan::mls::suite {
namespace {

Bytes labelled(std::string_view label, ByteSpan content) {
  Bytes out;
  ByteWriter w(out);
  // The 8 counts the characters of the prefix written on the next line, so the label "tree" gives
  // a length of 12. Prefix and number must change together.
  put_varint(w, 8 + label.size());
  w.bytes("MLS 1.0 ");
  w.bytes(label);
  put_opaque(w, content);
  return out;
}

}  // namespace

Bytes hash(ByteSpan data) { return prim::sha256(data); }
Bytes mac(ByteSpan key, ByteSpan data) { return prim::hmac_sha256(key, data); }
Bytes extract(ByteSpan salt, ByteSpan ikm) { return prim::hkdf_extract(salt, ikm); }

Bytes expand_with_label(ByteSpan secret, std::string_view label, ByteSpan context, std::size_t length) {
  Bytes info;
  ByteWriter w(info);
  // The length is part of the derivation input, so asking for 16 bytes does not yield the first
  // half of a 32-byte result. It must fit in 16 bits.
  w.u16(static_cast<std::uint16_t>(length));
  w.bytes(labelled(label, context));
  return prim::hkdf_expand(secret, info, length);
}

Bytes derive_secret(ByteSpan secret, std::string_view label) { return expand_with_label(secret, label, {}, kNh); }

Bytes derive_tree_secret(ByteSpan secret, std::string_view label, std::uint32_t generation, std::size_t length) {
  // The generation becomes the context as four big-endian bytes: 258 gives 00 00 01 02. Host byte
  // order would make peers derive different keys.
  const std::uint8_t g[4] = {static_cast<std::uint8_t>(generation >> 24), static_cast<std::uint8_t>(generation >> 16),
                             static_cast<std::uint8_t>(generation >> 8), static_cast<std::uint8_t>(generation)};
  return expand_with_label(secret, label, g, length);
}

Bytes ref_hash(std::string_view label, ByteSpan value) {
  Bytes in;
  ByteWriter w(in);
  // Label and value each get their own length, so bytes cannot move from one to the other and
  // still give the same hash. Unlike labelled(), this adds no prefix to the label.
  put_opaque(w, as_bytes(label));
  put_opaque(w, value);
  return hash(in);
}

Bytes sign_with_label(ByteSpan private_key, std::string_view label, ByteSpan content) {
  return prim::ed25519_sign(private_key, labelled(label, content));
}

bool verify_with_label(ByteSpan public_key, std::string_view label, ByteSpan content, ByteSpan signature) {
  return prim::ed25519_verify(public_key, labelled(label, content), signature);
}

// Uses the first 32 bytes, so it takes a bare seed as well as the 64-byte form from
// generate_signature_key. The min keeps first() in range for a shorter span.
Bytes signature_public_key(ByteSpan private_key) { return prim::ed25519_public(private_key.first(std::min<std::size_t>(32, private_key.size()))); }

SignatureKeyPair generate_signature_key() {
  SignatureKeyPair kp;
  kp.private_key = prim::random(32);
  kp.public_key = prim::ed25519_public(kp.private_key);
  // Seed followed by the public key, so that signing need not derive it again.
  kp.private_key.insert(kp.private_key.end(), kp.public_key.begin(), kp.public_key.end());
  return kp;
}

std::optional<HpkeCiphertext> encrypt_with_label(ByteSpan public_key, std::string_view label, ByteSpan context,
                                                 ByteSpan plaintext) {
  auto sealed = hpke::seal_base(public_key, labelled(label, context), {}, plaintext);
  if (!sealed) return std::nullopt;
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

std::optional<Bytes> decrypt_with_label(ByteSpan private_key, std::string_view label, ByteSpan context,
                                        ByteSpan kem_output, ByteSpan ciphertext, ByteSpan public_key) {
  return hpke::open_base(kem_output, private_key, labelled(label, context), {}, ciphertext, public_key);
}

std::optional<Bytes> aead_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
  return prim::aead_seal(key, nonce, aad, plaintext);
}
std::optional<Bytes> aead_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext) {
  return prim::aead_open(key, nonce, aad, ciphertext);
}

Bytes random(std::size_t n) { return prim::random(n); }
// The size test comes first and shows whether the lengths differ; the contents go to ct_equal.
bool equal(ByteSpan a, ByteSpan b) { return a.size() == b.size() && prim::ct_equal(a, b); }
void wipe(Bytes& b) { prim::wipe(b); }

}  // namespace korvan::mls::suite
