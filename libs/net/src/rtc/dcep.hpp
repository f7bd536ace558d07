#pragma once
// The data channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried on the channel's own stream with PPID 50.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "korvan/base/bytes.hpp"
#include "stack.hpp"

namespace korvan::rtc::dcep {

inline constexpr std::uint8_t kAck = 0x02;
inline constexpr std::uint8_t kOpen = 0x03;
// Channel types.
inline constexpr std::uint8_t kReliable = 0x00;
inline constexpr std::uint8_t kPartialRexmit = 0x01;
inline constexpr std::uint8_t kPartialTimed = 0x02;
inline constexpr std::uint8_t kUnorderedBit = 0x80;

struct Open {
  std::uint8_t channel_type = kReliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability = 0;
  std::string label;
  std::string protocol;
  bool operator==(const Open&) const = default;
};
struct Ack {
  bool operator==(const Ack&) const = default;
};
using Message = std::variant<Open, Ack>;

// A whole message, or none: unknown type, unknown channel type, lengths that
// do not add up to the message.
std::optional<Message> read(ByteSpan data);
Bytes write(const Open& m);
Bytes write_ack();
// How the channel sends: ordered or not, retransmissions (a time limit counts
// as no retransmission: a lifetime is not kept here).
ChannelOptions options_of(const Open& m);

}  // namespace korvan::rtc::dcep
