#pragma once
// SFrame (RFC 9605) for cipher suite 0x0005, AES_256_GCM_SHA512_128: the
// header, key and salt derivation from a base key and KID, sealing and
// opening, and the replay window for received counters.
#include <cstdint>
#include <memory>
#include <optional>

#include "korvan/base/bytes.hpp"
#include "korvan/crypto/primitives.hpp"

namespace korvan::sframe {

inline constexpr std::uint16_t kSuite = 0x0005;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 12;
inline constexpr std::size_t kTagSize = 16;
// The config byte, then a KID and a counter of up to 8 bytes each.
inline constexpr std::size_t kMaxHeaderSize = 17;

struct KeySalt {
  Bytes key;
  Bytes salt;
  // The key's AES-GCM schedule, made once by derive and shared by copies
  // (which stay on one thread with their owner). Without it every call keys
  // a context of its own.
  std::shared_ptr<crypto::GcmKey> gcm;
};

// RFC 9605 section 4.4.2 for suite 5.
KeySalt derive(ByteSpan base_key, std::uint64_t kid);

void encode_header(ByteWriter& w, std::uint64_t kid, std::uint64_t ctr);
struct Header {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
};
bool decode_header(ByteReader& r, Header& h);

// header || ciphertext || tag, with header || metadata as associated data.
std::optional<Bytes> seal(const KeySalt& ks, std::uint64_t kid, std::uint64_t ctr, ByteSpan payload,
                          ByteSpan metadata = {});
// As seal, appended to `out`, which is left as it was when sealing fails.
bool seal_into(const KeySalt& ks, std::uint64_t kid, std::uint64_t ctr, ByteSpan payload, ByteSpan metadata,
               Bytes& out);
struct Opened {
  Header header;
  Bytes payload;
};
// The header and how many bytes of the frame it takes.
struct HeaderAt {
  Header header;
  std::size_t length = 0;
};
std::optional<HeaderAt> peek_header(ByteSpan frame);
std::optional<Opened> open(const KeySalt& ks, ByteSpan frame, ByteSpan metadata = {});
// As open, for a frame whose header the caller has already read: the
// plaintext goes into `payload`, which is left empty when the frame fails.
bool open_body(const KeySalt& ks, ByteSpan frame, const HeaderAt& header, ByteSpan metadata, Bytes& payload);

// Counters received under one KID: a 128-wide window ending at the newest.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kWidth = 128;
  bool acceptable(std::uint64_t ctr) const;
  void record(std::uint64_t ctr);

 private:
  bool any_ = false;
  std::uint64_t newest_ = 0;
  std::uint64_t bits_[2] = {0, 0};  // bit i: newest - i was received
};

}  // namespace korvan::sframe
