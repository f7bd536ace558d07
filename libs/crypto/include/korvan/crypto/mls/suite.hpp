#pragma once
// The labelled operations of RFC 9420 section 5 for cipher suite 1
// (SHA-256, HMAC-SHA256, HKDF-SHA256, AES-128-GCM, HPKE X25519, Ed25519).
#include <optional>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/crypto/mls/messages.hpp"

namespace korvan::mls::suite {

inline constexpr std::size_t kNh = 32;  // hash and KDF output
inline constexpr std::size_t kNk = 16;  // AEAD key
inline constexpr std::size_t kNn = 12;  // AEAD nonce

Bytes hash(ByteSpan data);
Bytes mac(ByteSpan key, ByteSpan data);
Bytes extract(ByteSpan salt, ByteSpan ikm);
Bytes expand_with_label(ByteSpan secret, std::string_view label, ByteSpan context, std::size_t length);
Bytes derive_secret(ByteSpan secret, std::string_view label);
Bytes derive_tree_secret(ByteSpan secret, std::string_view label, std::uint32_t generation, std::size_t length);
Bytes ref_hash(std::string_view label, ByteSpan value);

// Ed25519 over SignContent; the private key is the 32-byte seed, or the seed
// followed by the public key as generate_signature_key makes it.
Bytes sign_with_label(ByteSpan private_key, std::string_view label, ByteSpan content);
bool verify_with_label(ByteSpan public_key, std::string_view label, ByteSpan content, ByteSpan signature);
Bytes signature_public_key(ByteSpan private_key);
struct SignatureKeyPair {
  Bytes private_key;
  Bytes public_key;
};
SignatureKeyPair generate_signature_key();

std::optional<HpkeCiphertext> encrypt_with_label(ByteSpan public_key, std::string_view label, ByteSpan context,
                                                 ByteSpan plaintext);
// `public_key`, when known, must belong to `private_key`.
std::optional<Bytes> decrypt_with_label(ByteSpan private_key, std::string_view label, ByteSpan context,
                                        ByteSpan kem_output, ByteSpan ciphertext, ByteSpan public_key = {});

std::optional<Bytes> aead_seal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext);
std::optional<Bytes> aead_open(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan ciphertext);

Bytes random(std::size_t n);
bool equal(ByteSpan a, ByteSpan b);  // constant time for equal lengths
void wipe(Bytes& b);

}  // namespace korvan::mls::suite
