// Voice packets as a remote speaker could send them: any sequence numbers,
// any bytes, end-of-talk marks, through the jitter buffer into the decoder.
// Input: records of [seq u16][flags u8][length u8][length bytes].
#include <cstddef>
#include <cstdint>

#include "korvan/base/bytes.hpp"
#include "korvan/media/jitter_buffer.hpp"
#include "korvan/media/opus.hpp"

using namespace korvan;
using namespace korvan::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto dec = Decoder::create();
  if (!dec) return 0;
  JitterBuffer jb;
  ByteReader in(ByteSpan(data, size));
  std::uint64_t now = 0;
  std::uint16_t seq = 0;
  std::uint8_t flags = 0, length = 0;
  ByteSpan packet;
  while (in.read_u16(seq) && in.read_u8(flags) && in.read_u8(length) && in.read_bytes(length, packet)) {
    now += flags >> 4;  // irregular arrival
    if (flags & 1) jb.end_talk();
    else jb.push(seq, Bytes(packet.begin(), packet.end()), now * 7);
    if (jb.buffered() > JitterBuffer::kMaxBuffered) __builtin_trap();
    for (int pops = (flags >> 1) & 7; pops > 0; --pops) {
      const Playout p = jb.pop();
      switch (p.kind) {
        case Playout::Kind::Packet:
        case Playout::Kind::Fec:
        case Playout::Kind::Conceal: {
          auto out = dec->decode(p.bytes, p.kind == Playout::Kind::Fec);
          if (out && out->size() != kFrameSamples) __builtin_trap();
          break;
        }
        case Playout::Kind::Idle: break;
      }
    }
  }
  return 0;
}
