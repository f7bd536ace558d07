#pragma once
// The server's two browser certificates (the WebTransport one and the WebRTC
// one), their signed attestations and the record they are kept in between
// runs. Both are self-signed ECDSA P-256 certificates that browsers pin by
// hash; the attestation ties the hash to the server's identity.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/link_error.hpp"

namespace korvan::http {

inline constexpr std::uint64_t kWebValidity = 1'123'200;           // 13 days
inline constexpr std::uint64_t kWebRenewalMargin = 518'400;        // 6 days
inline constexpr std::uint64_t kRtcValidity = 315'360'000;         // 3650 days
inline constexpr std::uint64_t kRtcRenewalMargin = 31'536'000;     // 365 days
inline constexpr std::uint64_t kNotBeforeBackdate = 3'600;
inline constexpr std::string_view kCertName = "korvan";

// Bytes that hold a private key: wiped whenever they are given up.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : b_(std::move(b)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o);
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }
  ByteSpan span() const { return b_; }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  const Bytes& bytes() const { return b_; }
  // Overwrites every byte with zeros and empties it.
  void wipe();

 private:
  Bytes b_;
};

struct Attestation {
  std::array<std::uint8_t, 64> signature{};
  std::array<std::uint8_t, 32> hash{};
  std::uint64_t not_after = 0;
  bool operator==(const Attestation&) const = default;
};

// One certificate with its key and attestation, as made or reloaded.
struct BrowserCert {
  Bytes cert_der;
  SecretBytes key_der;  // PKCS#8
  Attestation attestation;
};

// The signed message: the hash, then not_after as u64 big-endian.
std::array<std::uint8_t, 40> webcert_message(std::span<const std::uint8_t, 32> hash, std::uint64_t not_after);
Attestation attest(const identity::Identity& identity, ByteSpan cert_der, std::uint64_t not_after);

// A new P-256 key and a self-signed certificate for "korvan", valid from
// now - 3600 (0 at the earliest) to now + validity.
expected<BrowserCert, LinkError> make_cert(const identity::Identity& identity, std::uint64_t now,
                                           std::uint64_t validity);

// The record: 0x01, not_after u64, cert_len u32, the certificate, the key.
SecretBytes encode_cert_file(ByteSpan cert_der, ByteSpan key_der, std::uint64_t not_after);
struct CertFile {
  ByteSpan cert_der;
  ByteSpan key_der;
  std::uint64_t not_after = 0;
};
// Views into `record`, or nothing when it is not usable.
std::optional<CertFile> read_cert_file(ByteSpan record);

// The stored certificate when it is usable and stays valid for more than
// `margin` seconds, with its attestation signed afresh; otherwise nothing.
std::optional<BrowserCert> reuse_cert(const identity::Identity& identity, ByteSpan record, std::uint64_t now,
                                      std::uint64_t margin);

// Whether the private key in key_der belongs to the certificate.
bool key_matches_cert(ByteSpan cert_der, ByteSpan key_der);

// The WebRTC certificate: the stored one while it has more than 365 days
// left and its key matches it, else a new one for 3650 days.
expected<BrowserCert, LinkError> rtc_cert(const identity::Identity& identity, std::optional<ByteSpan> cached,
                                          std::uint64_t now);

}  // namespace korvan::http
