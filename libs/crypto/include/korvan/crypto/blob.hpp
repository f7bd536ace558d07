#pragma once
// Sealed blobs: AES-256-GCM under a fresh key per blob, zero nonce, and
// "korvan-blob-v0" as associated data. The sealed form is 16 bytes longer.
#include <span>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/error.hpp"

namespace korvan::crypto {

using BlobKeyView = std::span<const std::uint8_t, 32>;

expected<Bytes, CryptoError> seal_blob(BlobKeyView key, ByteSpan plain);
// Decrypt on a wrong key, altered or cut bytes, or fewer than 16 bytes.
expected<Bytes, CryptoError> open_blob(BlobKeyView key, ByteSpan sealed);

}  // namespace korvan::crypto
