#pragma once
// HPKE (RFC 9180) in base mode for the one suite MLS cipher suite 1 uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and AES-128-GCM, single-shot.
#include <optional>

#include "korvan/base/bytes.hpp"

namespace korvan::hpke {

inline constexpr std::size_t kNsecret = 32;  // KEM shared secret
inline constexpr std::size_t kNpk = 32;
inline constexpr std::size_t kNsk = 32;
inline constexpr std::size_t kNk = 16;
inline constexpr std::size_t kNn = 12;
inline constexpr std::size_t kNh = 32;

struct KeyPair {
  Bytes private_key;
  Bytes public_key;
};

// DeriveKeyPair of DHKEM(X25519, HKDF-SHA256), RFC 9180 section 7.1.3.
KeyPair derive_key_pair(ByteSpan ikm);
std::optional<Bytes> public_from_private(ByteSpan private_key);

struct Context {
  Bytes key;
  Bytes base_nonce;
  Bytes exporter_secret;
  Bytes export_secret(ByteSpan exporter_context, std::size_t length) const;
};

struct Sender {
  Bytes enc;
  Context context;
};

// SetupBaseS / SetupBaseR; `ephemeral_ikm` fixes the ephemeral key (tests only).
// A receiver that already holds its public key passes it and spares a scalar
// multiplication; it must belong to `recipient_private`.
std::optional<Sender> setup_base_s(ByteSpan recipient_public, ByteSpan info, ByteSpan ephemeral_ikm = {});
std::optional<Context> setup_base_r(ByteSpan enc, ByteSpan recipient_private, ByteSpan info,
                                    ByteSpan recipient_public = {});

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};
std::optional<Sealed> seal_base(ByteSpan recipient_public, ByteSpan info, ByteSpan aad, ByteSpan plaintext);
std::optional<Bytes> open_base(ByteSpan enc, ByteSpan recipient_private, ByteSpan info, ByteSpan aad,
                               ByteSpan ciphertext, ByteSpan recipient_public = {});

}  // namespace korvan::hpke
