#include "korvan/crypto/blob.hpp"

#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::crypto {
namespace {
// Every blob has a key of its own, so one fixed nonce is safe.
const std::array<std::uint8_t, kGcmNonceSize> kBlobNonce{};
}  // namespace

expected<Bytes, CryptoError> seal_blob(BlobKeyView key, ByteSpan plain) {
  auto sealed = aes_gcm_seal(key, kBlobNonce, as_bytes(identity::label::blob), plain);
  if (!sealed) return unexpected(CryptoError::decrypt());
  return std::move(*sealed);
}

expected<Bytes, CryptoError> open_blob(BlobKeyView key, ByteSpan sealed) {
  auto plain = aes_gcm_open(key, kBlobNonce, as_bytes(identity::label::blob), sealed);
  if (!plain) return unexpected(CryptoError::decrypt());
  return std::move(*plain);
}

}  // namespace korvan::crypto
