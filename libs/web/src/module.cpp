/*
 * Offers the page stateless helpers around identities: packing a secret into a password-protected
 * file and back, printing fingerprints, checking a signed certificate hash and drawing QR codes.
 * Raw bytes from the caller go through identity_of or key_of, which check the length and build
 * typed keys, and a refusal there travels back as a WebError. Nothing is kept between calls, so
 * their order is free.
 */
#include <algorithm>

#include "korvan/base/json.hpp"
#include "korvan/bridge/qr.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/identity_file.hpp"
#include "korvan/web/session.hpp"

namespace korvan::web {

namespace {

expected<identity::Identity, WebError> identity_of(ByteSpan secret) {
  // The length is checked first because the copy below would write past the 32-byte array on
  // longer input.
  if (secret.size() != 32) return unexpected(WebError{WebError::Kind::identity, "identity must be 32 bytes"});
  std::array<std::uint8_t, 32> s{};
  std::copy(secret.begin(), secret.end(), s.begin());
  return identity::Identity::from_secret(s);
}

expected<identity::PublicKey, WebError> key_of(ByteSpan key) {
  auto k = identity::parse_public_key(key);
  if (key.size() != 32 || !k) return unexpected(WebError{WebError::Kind::server_key, "invalid public key"});
  return *k;
}

}  // namespace

expected<Bytes, WebError> export_identity(ByteSpan secret, std::string_view password, ByteSpan salt) {
  auto id = identity_of(secret);
  if (!id) return unexpected(id.error());
  // first<16>() needs at least 16 bytes, so the length is settled before the call.
  if (salt.size() != 16) return unexpected(WebError{WebError::Kind::salt, "salt must be 16 bytes"});
  auto file = crypto::IdentityFile::write(*id, password, salt.first<16>());
  if (!file) return unexpected(WebError{WebError::Kind::file, file.error().text()});
  return std::move(*file);
}

expected<Bytes, WebError> import_identity(ByteSpan file, std::string_view password) {
  auto id = crypto::IdentityFile::read(file, password);
  if (!id) {
    if (id.error().kind == crypto::CryptoError::Kind::Decrypt)
      return unexpected(WebError{WebError::Kind::file, "wrong password or file changed"});
    return unexpected(WebError{WebError::Kind::file, id.error().text()});
  }
  auto secret = id->secret();
  return Bytes(secret.begin(), secret.end());
}

expected<std::string, WebError> identity_fingerprint(ByteSpan secret) {
  auto id = identity_of(secret);
  if (!id) return unexpected(id.error());
  return identity::fingerprint(id->public_key()) + " " + identity::short_fingerprint(id->public_key());
}

expected<std::string, WebError> fingerprint_of(ByteSpan public_key) {
  auto k = key_of(public_key);
  if (!k) return unexpected(k.error());
  return identity::fingerprint(k->bytes());
}

expected<std::string, WebError> short_fingerprint_of(ByteSpan public_key) {
  auto k = key_of(public_key);
  if (!k) return unexpected(k.error());
  return identity::short_fingerprint(k->bytes());
}

bool verify_web_cert(ByteSpan server_key, ByteSpan cert_hash, std::uint64_t not_after, ByteSpan signature,
                     std::uint64_t now_unix) {
  auto key = key_of(server_key);
  // The expiry is exclusive: with not_after 1000, a clock at 999 goes on to the signature check
  // and 1000 is refused.
  if (!key || cert_hash.size() != 32 || now_unix >= not_after) return false;
  Bytes message(cert_hash.begin(), cert_hash.end());
  // The signed message is the 32 hash bytes followed by not_after as eight big-endian bytes, 40 in
  // all; a value of 258 ends in the bytes 1, 2.
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(not_after >> shift));
  return identity::verify_labelled(*key, identity::label::webcert, message, signature);
}

std::string qr(std::string_view text) {
  auto code = bridge::qr_code(text);
  // The text null is valid JSON, so the caller can parse the result on either path.
  if (!code) return "null";
  json::Value rows = json::Value::array();
  for (auto& r : code->rows) rows.push(json::Value(std::move(r)));
  json::Value o = json::Value::object();
  o.set("rows", std::move(rows));
  o.set("size", json::Value(unsigned{code->size}));
  return json::sorted(o);
}

}  // namespace korvan::web
