#pragma once
// The one error value of identities and end-to-end encryption.
#include <string>
#include <utility>

namespace korvan::crypto {

struct CryptoError {
  enum class Kind { Mls, Sframe, InvalidKey, Unexpected, Decrypt, SuiteUnavailable };

  Kind kind = Kind::InvalidKey;
  std::string detail;  // the implementation's text (Mls, Sframe) or the fixed text (Unexpected)

  static CryptoError mls(std::string text) { return {Kind::Mls, std::move(text)}; }
  static CryptoError sframe(std::string text) { return {Kind::Sframe, std::move(text)}; }
  static CryptoError invalid_key() { return {Kind::InvalidKey, {}}; }
  static CryptoError unexpected_message(std::string text) { return {Kind::Unexpected, std::move(text)}; }
  static CryptoError decrypt() { return {Kind::Decrypt, {}}; }
  static CryptoError suite_unavailable() { return {Kind::SuiteUnavailable, {}}; }

  // The text shown to people.
  std::string text() const {
    switch (kind) {
      case Kind::Mls: return "MLS: " + detail;
      case Kind::Sframe: return "SFrame: " + detail;
      case Kind::InvalidKey: return "invalid key or signature";
      case Kind::Unexpected: return "unexpected message: " + detail;
      case Kind::Decrypt: return "decryption failed";
      case Kind::SuiteUnavailable: return "MLS suite not available";
    }
    return {};
  }

  friend bool operator==(const CryptoError&, const CryptoError&) = default;
};

}  // namespace korvan::crypto
