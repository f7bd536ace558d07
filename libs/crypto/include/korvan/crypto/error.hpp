#pragma once
// The one error value of identities, pictures' sealing, MLS, SFrame and the
// end-to-end session; the primitives below them fail with it too.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace korvan::crypto {

struct CryptoError {
  enum class Kind {
    Mls,               // the MLS engine's text
    Sframe,            // the SFrame layer's text
    InvalidKey,
    Unexpected,        // a fixed text
    Decrypt,
    SuiteUnavailable,
    Credential,        // an MLS credential the identity rules refuse, with its text
    Session,           // a session operation refused, with its fixed text
    BadLength,         // primitives: a key, nonce or output size the primitive does not take
    ZeroShared,        // primitives: X25519 gave the all-zero value (small-order peer key)
    Internal,          // primitives: the library refused for its own reasons
  };

  Kind kind = Kind::InvalidKey;
  std::string detail;  // the text of Mls, Sframe, Unexpected, Credential and Session
  // Mls: the joiner's identity already holds this leaf of the group.
  std::optional<std::uint32_t> duplicate_leaf;

  static CryptoError mls(std::string text) { return {Kind::Mls, std::move(text), {}}; }
  static CryptoError sframe(std::string text) { return {Kind::Sframe, std::move(text), {}}; }
  static CryptoError invalid_key() { return {Kind::InvalidKey, {}, {}}; }
  static CryptoError unexpected_message(std::string text) { return {Kind::Unexpected, std::move(text), {}}; }
  static CryptoError decrypt() { return {Kind::Decrypt, {}, {}}; }
  static CryptoError suite_unavailable() { return {Kind::SuiteUnavailable, {}, {}}; }
  static CryptoError credential(std::string text) { return {Kind::Credential, std::move(text), {}}; }
  static CryptoError session(std::string text) { return {Kind::Session, std::move(text), {}}; }
  static CryptoError bad_length() { return {Kind::BadLength, {}, {}}; }
  static CryptoError zero_shared() { return {Kind::ZeroShared, {}, {}}; }
  static CryptoError internal() { return {Kind::Internal, {}, {}}; }

  // The text shown to people.
  std::string text() const {
    switch (kind) {
      case Kind::Mls: return "MLS: " + detail;
      case Kind::Sframe: return "SFrame: " + detail;
      case Kind::InvalidKey: return "invalid key or signature";
      case Kind::Unexpected: return "unexpected message: " + detail;
      case Kind::Decrypt: return "decryption failed";
      case Kind::SuiteUnavailable: return "MLS suite not available";
      case Kind::Credential:
      case Kind::Session: return detail;
      case Kind::BadLength: return "invalid length";
      case Kind::ZeroShared: return "invalid key or signature";
      case Kind::Internal: return "crypto library failure";
    }
    return {};
  }

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace korvan::crypto
