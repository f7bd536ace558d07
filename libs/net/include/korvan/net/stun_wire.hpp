#pragma once
// The STUN framing (RFC 5389) that the ICE-lite agent and the TURN client
// share: the header, the walk over attributes, address values,
// MESSAGE-INTEGRITY and FINGERPRINT. What attributes mean, the limits and the
// errors stay with each user.
#include <array>
#include <cstdint>
#include <optional>

#include "korvan/base/bytes.hpp"
#include "korvan/net/datagram_socket.hpp"

namespace korvan::net::stun_wire {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kFingerprint = 0x8028;

using TransactionId = std::array<std::uint8_t, 12>;

struct Attribute {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of its header within the message
  ByteSpan value;
};

// One whole message, read from the header on.
class Reader {
 public:
  // None unless the bytes are one STUN message: the two top bits of the type
  // clear, the magic cookie, and a length that is a multiple of 4 and ends
  // with the bytes.
  static std::optional<Reader> open(ByteSpan message);

  std::uint16_t type() const { return type_; }
  const TransactionId& transaction() const { return transaction_; }
  bool done() const { return rest_.empty(); }
  // The next attribute, past its padding. False when the message ends inside
  // it; `out.type` then holds its type if its header was whole, else 0.
  bool next(Attribute& out);

 private:
  explicit Reader(ByteSpan message) : message_(message), rest_(message) {}
  ByteSpan message_;
  ByteReader rest_;
  std::uint16_t type_ = 0;
  TransactionId transaction_{};
};

// The header, its length left for finish().
void begin(ByteWriter& w, std::uint16_t type, const TransactionId& transaction);
// Type, length (saturated), value and zero padding.
void put_attribute(ByteWriter& w, std::uint16_t type, ByteSpan value);
// MESSAGE-INTEGRITY under `key` when there is one, then FINGERPRINT, each
// over the message with the length field as it reads with that attribute.
void finish(Bytes& message, std::optional<ByteSpan> key);

// MESSAGE-INTEGRITY at `offset` holds under `key`.
bool integrity_ok(ByteSpan message, std::size_t offset, ByteSpan key);
// FINGERPRINT at `offset` is the last attribute and holds.
bool fingerprint_ok(ByteSpan message, std::size_t offset);

// A (XOR-)MAPPED-ADDRESS style value: reserved byte, family, port, address.
void put_address(ByteWriter& w, const Udp::endpoint& a, bool xored, const TransactionId& transaction);
// Bytes after the address are left to the caller.
std::optional<Udp::endpoint> read_address(ByteSpan value, bool xored, const TransactionId& transaction);

}  // namespace korvan::net::stun_wire
