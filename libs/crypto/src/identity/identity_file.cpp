/*
 * Stores an identity's secret in a password-protected file: a readable header with the salt and
 * Argon2id settings, then the secret sealed with AES-GCM. write derives the key from the password
 * and header and authenticates the header along with the secret. read has read_header check the
 * settings, derives the same key and opens the rest.
 */
#include "korvan/crypto/identity_file.hpp"

#include <algorithm>

namespace korvan::crypto {
namespace {

constexpr std::string_view kMagic = "KORVAN-ID1";
// A fixed nonce requires a key that is used once. The key depends on password and salt, so write
// needs a fresh salt for each file.
const std::array<std::uint8_t, kGcmNonceSize> kZeroNonce{};

// Wipes a key on every way out of the function that owns it.
struct WipedKey {
  Key32 bytes{};
  ~WipedKey() { secure_zero(bytes); }
};

// Counts every byte that is not a UTF-8 continuation byte, so a two-byte letter counts once and
// the minimum of 8 in write means characters.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// These bytes are also the associated data of the seal, so any change in order or width makes
// existing files fail to open.
Bytes header_bytes(const IdentityFileHeader& h) {
  Bytes out;
  out.reserve(IdentityFile::kHeaderSize);
  ByteWriter w(out);
  w.bytes(kMagic);
  w.bytes(h.salt);
  w.u32(h.memory_kib);
  w.u32(h.passes);
  w.u32(h.lanes);
  return out;
}

expected<void, CryptoError> derive(std::string_view password, const IdentityFileHeader& h, Key32& out) {
  auto d = argon2id(password, h.salt, h.memory_kib, h.passes, out);
  if (!d) {
    secure_zero(out);
    return unexpected(CryptoError::unexpected_message(d.error().kind == CryptoError::Kind::BadLength ? "invalid Argon2 settings"
                                                                                              : "Argon2 failed"));
  }
  return {};
}

}  // namespace

expected<Bytes, CryptoError> IdentityFile::write(const identity::Identity& identity, std::string_view password,
                                                 std::span<const std::uint8_t, 16> salt) {
  if (scalar_count(password) < 8) return unexpected(CryptoError::unexpected_message("password too short"));
  IdentityFileHeader h;
  std::copy(salt.begin(), salt.end(), h.salt.begin());
  h.memory_kib = kMemoryKib;
  h.passes = kPasses;
  h.lanes = kLanes;
  Bytes header = header_bytes(h);

  // Held in a WipedKey so that the early returns below clear it too.
  WipedKey key;
  KORVAN_TRY(derive(password, h, key.bytes));
  WipedKey secret;
  secret.bytes = identity.secret();
  auto sealed = aes_gcm_seal(key.bytes, kZeroNonce, header, secret.bytes);
  if (!sealed) return unexpected(CryptoError::decrypt());
  header.insert(header.end(), sealed->begin(), sealed->end());
  return header;
}

expected<IdentityFileHeader, CryptoError> IdentityFile::read_header(ByteSpan file) {
  ByteReader r(file);
  ByteSpan magic, salt;
  // The exact size check is what lets the later reads go untested.
  if (file.size() != kSize || !r.read_bytes(kMagic.size(), magic) || as_chars(magic) != kMagic)
    return unexpected(CryptoError::unexpected_message("not a Korvan identity file"));
  IdentityFileHeader h;
  r.read_bytes(16, salt);
  std::copy(salt.begin(), salt.end(), h.salt.begin());
  r.read_u32(h.memory_kib);
  r.read_u32(h.passes);
  r.read_u32(h.lanes);
  // The settings are authenticated only when the file is opened, after Argon2 has run with them,
  // so their limits must be enforced here first.
  if (h.lanes != 1 || h.memory_kib > kMaxMemoryKib || h.passes > kMaxPasses)
    return unexpected(CryptoError::unexpected_message("unknown settings in the file"));
  return h;
}

expected<identity::Identity, CryptoError> IdentityFile::read(ByteSpan file, std::string_view password) {
  auto h = read_header(file);
  KORVAN_TRY(h);
  WipedKey key;
  KORVAN_TRY(derive(password, *h, key.bytes));
  auto plain = aes_gcm_open(key.bytes, kZeroNonce, file.first(kHeaderSize), file.subspan(kHeaderSize));
  // AES-GCM cannot tell a wrong password from a changed file, so both end in this error.
  if (!plain) return unexpected(CryptoError::decrypt());
  if (plain->size() != 32) {
    secure_zero(*plain);
    return unexpected(CryptoError::unexpected_message("identity damaged"));
  }
  // from_secret also zeroes the decrypted buffer.
  return identity::Identity::from_secret(std::span<std::uint8_t, 32>(plain->data(), 32));
}

}  // namespace korvan::crypto
