#pragma once
// The password-protected identity file "KORVAN-ID1": 86 bytes, Argon2id for the
// file key, AES-256-GCM over the 32-byte secret with the header as associated data.
#include <cstdint>
#include <span>
#include <string_view>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/error.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::crypto {

struct IdentityFileHeader {
  std::array<std::uint8_t, 16> salt{};
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
};

class IdentityFile {
 public:
  static constexpr std::size_t kSize = 86;
  static constexpr std::size_t kHeaderSize = 38;
  static constexpr std::uint32_t kMemoryKib = 65536, kPasses = 3, kLanes = 1;
  static constexpr std::uint32_t kMaxMemoryKib = 262144, kMaxPasses = 10;

  // Blocking: one Argon2id derivation with 64 MiB.
  static expected<Bytes, CryptoError> write(const identity::Identity& identity, std::string_view password,
                                            std::span<const std::uint8_t, 16> salt);
  // Blocking: one derivation with the file's costs (at most 256 MiB, 10 passes).
  static expected<identity::Identity, CryptoError> read(ByteSpan file, std::string_view password);
  // The size, magic and cost checks that come before any derivation.
  static expected<IdentityFileHeader, CryptoError> read_header(ByteSpan file);
};

}  // namespace korvan::crypto
