/*
 * Keeps an Ed25519 key pair and builds signatures, fingerprints and safety codes from keys. The
 * labelled functions put a label in front of the data, so a signature made for one purpose does
 * not verify for another; sign_auth and verify_auth go through them with the same message layout.
 * An Identity wipes its seed when it is destroyed or moved from.
 */
#include "korvan/crypto/identity.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "korvan/base/encoding.hpp"

namespace korvan::identity {

// Zeroes the caller's buffer as well, so the secret lives on only in the returned Identity.
// generate and IdentityFile::read rely on this to clear their copies.
Identity Identity::from_secret(std::span<std::uint8_t, 32> secret) {
  Identity id;
  id.keys_ = crypto::ed25519_from_seed(secret);
  crypto::secure_zero(secret);
  return id;
}

Identity Identity::generate() {
  Key32 secret = crypto::random_key32();
  return from_secret(secret);
}

Identity& Identity::operator=(const Identity& other) {
  if (this != &other) keys_ = other.keys_;
  return *this;
}

// The keys are plain arrays, so a move copies them and then clears the source's seed. A moved-from
// Identity must not be used for signing.
Identity::Identity(Identity&& other) noexcept : keys_(other.keys_) { crypto::secure_zero(other.keys_.seed); }

Identity& Identity::operator=(Identity&& other) noexcept {
  if (this != &other) {
    keys_ = other.keys_;
    crypto::secure_zero(other.keys_.seed);
  }
  return *this;
}

Identity::~Identity() { crypto::secure_zero(keys_.seed); }

Signature64 Identity::sign(ByteSpan message) const {
  return crypto::ed25519_sign(keys_.seed, keys_.public_key, message);
}

std::string PublicKey::debug_text() const { return "PublicKey(" + short_fingerprint(bytes_) + ")"; }

expected<PublicKey, crypto::CryptoError> parse_public_key(ByteSpan bytes) {
  if (!crypto::ed25519_point_decodes(bytes)) return unexpected(crypto::CryptoError::invalid_key());
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

std::string fingerprint(KeyView key) {
  crypto::Digest32 digest = crypto::sha256(key);
  // 20 bytes are 160 bits, which is 32 base32 characters of 5 bits each. short_fingerprint keeps
  // 10 of them, or 50 bits.
  return to_base32(ByteSpan(digest).first(20));
}

std::string short_fingerprint(KeyView key) { return fingerprint(key).substr(0, 10); }

std::string safety_code(KeyView a, KeyView b) {
  // The smaller key is hashed first, so both people get the same code whichever key they pass as
  // a.
  const bool a_first = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  KeyView first = a_first ? a : b;
  KeyView second = a_first ? b : a;
  crypto::Digest32 d = crypto::sha256({as_bytes(label::safety_code), first, second});
  std::string out;
  // Twelve groups of 5 digits and 11 spaces make 71 characters.
  out.reserve(71);
  for (int chunk = 0; chunk < 6; ++chunk) {
    std::uint64_t v = 0;
    // Each chunk packs 5 digest bytes into 40 bits and splits them into two 20-bit halves. A half
    // of 100005 gives 5 and is printed as 00005. Six chunks use 30 of the 32 bytes.
    for (int i = 0; i < 5; ++i) v = (v << 8) | d[static_cast<std::size_t>(chunk * 5 + i)];
    for (std::uint64_t group : {(v >> 20) % 100000, (v & 0xFFFFF) % 100000}) {
      if (!out.empty()) out += ' ';
      out += fmt::format("{:05}", group);
    }
  }
  return out;
}

namespace {
Bytes labelled_message(std::string_view label, ByteSpan data) {
  Bytes msg;
  msg.reserve(label.size() + 1 + data.size());
  ByteWriter w(msg);
  w.bytes(label);
  // The zero byte marks the end of the label, so label "ab" with data "c" differs from label "a"
  // with data "bc". Labels must not contain a zero byte themselves.
  w.u8(0);
  w.bytes(data);
  return msg;
}
}  // namespace

Signature64 sign_labelled(const Identity& identity, std::string_view label, ByteSpan data) {
  return identity.sign(labelled_message(label, data));
}

bool verify_labelled(const PublicKey& key, std::string_view label, ByteSpan data, ByteSpan signature) {
  if (signature.size() != 64) return false;
  return crypto::ed25519_verify(key.bytes(), labelled_message(label, data), signature);
}

Bytes auth_message(ByteSpan challenge, KeyView binding) {
  Bytes msg;
  msg.reserve(2 + challenge.size() + 32);
  ByteWriter w(msg);
  // The length in front fixes where the challenge ends and the binding begins.
  w.u16(static_cast<std::uint16_t>(challenge.size() & 0xFFFF));
  w.bytes(challenge);
  w.bytes(binding);
  return msg;
}

Signature64 sign_auth(const Identity& identity, ByteSpan challenge, KeyView binding) {
  return sign_labelled(identity, label::auth, auth_message(challenge, binding));
}

bool verify_auth(const PublicKey& key, ByteSpan challenge, KeyView binding, ByteSpan signature) {
  return verify_labelled(key, label::auth, auth_message(challenge, binding), signature);
}

Key32 web_binding(KeyView server_key) { return crypto::sha256({as_bytes(label::web_binding), server_key}); }

}  // namespace korvan::identity
