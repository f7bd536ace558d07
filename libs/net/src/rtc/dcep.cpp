#include "dcep.hpp"

namespace korvan::rtc::dcep {

std::optional<Message> read(ByteSpan data) {
  ByteReader r(data);
  std::uint8_t type = 0;
  if (!r.read_u8(type)) return std::nullopt;
  if (type == kAck) {
    // Trailing bytes are tolerated, as RFC 8832 asks of receivers.
    return Ack{};
  }
  if (type != kOpen) return std::nullopt;
  Open m;
  std::uint16_t label_len = 0, proto_len = 0;
  ByteSpan label, proto;
  if (!r.read_u8(m.channel_type) || !r.read_u16(m.priority) || !r.read_u32(m.reliability) ||
      !r.read_u16(label_len) || !r.read_u16(proto_len) || !r.read_bytes(label_len, label) ||
      !r.read_bytes(proto_len, proto) || !r.empty())
    return std::nullopt;
  switch (m.channel_type & ~kUnorderedBit) {
    case kReliable:
    case kPartialRexmit:
    case kPartialTimed:
      break;
    default:
      return std::nullopt;
  }
  m.label.assign(as_chars(label));
  m.protocol.assign(as_chars(proto));
  return m;
}

Bytes write(const Open& m) {
  Bytes out;
  ByteWriter w(out);
  w.u8(kOpen);
  w.u8(m.channel_type);
  w.u16(m.priority);
  w.u32(m.reliability);
  w.u16(static_cast<std::uint16_t>(m.label.size()));
  w.u16(static_cast<std::uint16_t>(m.protocol.size()));
  w.bytes(m.label);
  w.bytes(m.protocol);
  return out;
}

Bytes write_ack() { return Bytes{kAck}; }

ChannelOptions options_of(const Open& m) {
  ChannelOptions o;
  o.ordered = (m.channel_type & kUnorderedBit) == 0;
  const auto kind = m.channel_type & ~kUnorderedBit;
  if (kind == kPartialRexmit) o.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint32_t>(m.reliability, 0xFFFF));
  if (kind == kPartialTimed) o.max_retransmits = 0;
  return o;
}

}  // namespace korvan::rtc::dcep
