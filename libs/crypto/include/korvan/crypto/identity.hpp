#pragma once
// Ed25519 identities, public keys from outside, fingerprints, safety codes and
// labelled signatures.
#include <span>
#include <string>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/error.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::identity {

using crypto::Key32;
using crypto::Signature64;
using KeyView = std::span<const std::uint8_t, 32>;

// Every label of the system. Signature labels are followed by one 0x00 before
// the data; hash-prefix labels are fed to SHA-256 directly before their input.
namespace label {
inline constexpr std::string_view auth = "korvan-auth-v0";
inline constexpr std::string_view mls_key = "korvan-mls-key-v0";
inline constexpr std::string_view webcert = "korvan-webcert-v0";
inline constexpr std::string_view lan = "korvan-lan-v0";
inline constexpr std::string_view problem = "korvan-problem-v0";
inline constexpr std::string_view blackbox = "korvan-blackbox-v0";
inline constexpr std::string_view list = "korvan-list-v0";
inline constexpr std::string_view update = "korvan-update-v1";
inline constexpr std::string_view safety_code = "korvan-safety-code-v0";
inline constexpr std::string_view web_binding = "korvan-web-binding-v0";
inline constexpr std::string_view invite = "korvan-invite-v0";
inline constexpr std::string_view ai_channel = "korvan-ai-channel-v1";
inline constexpr std::string_view blob = "korvan-blob-v0";
inline constexpr std::string_view tls_exporter = "EXPORTER-korvan-auth";
}  // namespace label

// An Ed25519 signing identity. It owns its secret and wipes it whenever the
// memory is given up (destruction, assignment, move). Copies are independent.
class Identity {
 public:
  // Builds the identity and overwrites the caller's 32 bytes with zeros.
  static Identity from_secret(std::span<std::uint8_t, 32> secret);
  // A fresh identity from the system's random source.
  static Identity generate();

  Identity(const Identity&) = default;
  Identity& operator=(const Identity& other);
  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  ~Identity();

  const Key32& public_key() const { return keys_.public_key; }
  // A copy of the secret for storing; the caller wipes it after use.
  Key32 secret() const { return keys_.seed; }

  Signature64 sign(ByteSpan message) const;

 private:
  Identity() = default;
  crypto::Ed25519KeyPair keys_{};
};

// A public key accepted from outside: 32 bytes that decode to a curve point.
class PublicKey {
 public:
  const Key32& bytes() const { return bytes_; }
  // "PublicKey(" short fingerprint ")": never the key bytes themselves.
  std::string debug_text() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  friend expected<PublicKey, crypto::CryptoError> parse_public_key(ByteSpan bytes);
  Key32 bytes_{};
};

expected<PublicKey, crypto::CryptoError> parse_public_key(ByteSpan bytes);

std::string fingerprint(KeyView key);        // 32 characters of Base32
std::string short_fingerprint(KeyView key);  // its first 10
// Twelve groups of five digits; the same for (a, b) and (b, a).
std::string safety_code(KeyView a, KeyView b);

// Ed25519 over label, 0x00, data.
Signature64 sign_labelled(const Identity& identity, std::string_view label, ByteSpan data);
// Strict; any failure is false.
bool verify_labelled(const PublicKey& key, std::string_view label, ByteSpan data, ByteSpan signature);

// n as u16 big-endian, the challenge, the 32-byte channel binding.
Bytes auth_message(ByteSpan challenge, KeyView binding);
Signature64 sign_auth(const Identity& identity, ByteSpan challenge, KeyView binding);
bool verify_auth(const PublicKey& key, ByteSpan challenge, KeyView binding, ByteSpan signature);

// SHA-256("korvan-web-binding-v0" || server key): the binding of browser connections.
Key32 web_binding(KeyView server_key);

}  // namespace korvan::identity
