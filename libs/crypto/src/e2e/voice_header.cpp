/*
 * Writes and reads the header at the start of a voice datagram, with the same field order in both
 * directions; the reader refuses out-of-range fields.
 */
#include "korvan/crypto/e2e/voice.hpp"

namespace korvan::e2e {

void write_voice_header(const VoiceHeader& header, ByteWriter& w) {
  w.u8(static_cast<std::uint8_t>(header.kind << 2));
  w.u8(header.whisper);
  w.u32(header.sender);
  w.u16(header.sequence);
}

std::optional<VoiceHeader> read_voice_header(ByteSpan datagram) {
  // This check comes first because the results of the reads below are not tested.
  if (datagram.size() < kVoiceHeaderSize || datagram.size() > kMaxDatagramSize) return std::nullopt;
  ByteReader r(datagram);
  std::uint8_t flags = 0;
  VoiceHeader h;
  r.read_u8(flags);
  r.read_u8(h.whisper);
  r.read_u32(h.sender);
  r.read_u16(h.sequence);
  // Bits 0, 1 and 4 to 7 are zero and the kind is at most 2.
  if ((flags & 0x03) != 0 || flags > 0x0B || h.whisper > 31) return std::nullopt;
  // Kind 2 travels as 0x08, and 0x08 >> 2 gives 2 again.
  h.kind = static_cast<std::uint8_t>(flags >> 2);
  return h;
}

}  // namespace korvan::e2e
