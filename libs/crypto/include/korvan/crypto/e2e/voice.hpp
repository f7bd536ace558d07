#pragma once
// The clear 8-byte header of a voice datagram, which the server reads to
// route the frame; the SFrame ciphertext follows it.
#include <cstdint>
#include <optional>

#include "korvan/base/bytes.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::e2e {

inline constexpr std::size_t kVoiceHeaderSize = 8;
inline constexpr std::size_t kMaxDatagramSize = 1200;
inline constexpr std::size_t kMaxSealedSize = kMaxDatagramSize - kVoiceHeaderSize;

enum class VoiceKind : std::uint8_t { Opus = 0, EndOfTalk = 1, NoAudio = 2 };

struct VoiceHeader {
  std::uint8_t kind = 0;     // 0 to 2, carried in bits 2 and 3 of the flags byte
  std::uint8_t whisper = 0;  // 0 for channel voice, else the sender's whisper target id
  std::uint32_t sender = 0;  // 0 from a client; the server writes the speaker's session
  std::uint16_t sequence = 0;
  bool operator==(const VoiceHeader&) const = default;
};

void write_voice_header(const VoiceHeader& header, ByteWriter& w);
// The header of a datagram of 8 to 1200 bytes with valid header bytes; nullopt otherwise.
std::optional<VoiceHeader> read_voice_header(ByteSpan datagram);

// What open_voice gives the owner.
struct VoiceFrame {
  Bytes payload;
  identity::PublicKey from;
  std::uint32_t sender = 0;
  std::uint16_t sequence = 0;
  bool whisper = false;
  std::uint8_t kind = 0;
};

}  // namespace korvan::e2e
