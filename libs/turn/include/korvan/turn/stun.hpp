#pragma once
// The STUN wire codec of the TURN client (RFC 5389 framing, the TURN methods
// and attributes of RFC 5766/8656): messages, MESSAGE-INTEGRITY (HMAC-SHA1),
// FINGERPRINT, the long-term key and ChannelData. No state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/stun_wire.hpp"

namespace korvan::stun {

using Address = net::Udp::endpoint;
using TransactionId = net::stun_wire::TransactionId;
using Key = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kMagicCookie = net::stun_wire::kMagicCookie;
inline constexpr std::size_t kHeaderSize = net::stun_wire::kHeaderSize;

// The 12-bit method; any other number is carried as it is.
enum class Method : std::uint16_t {
  Binding = 0x001,
  Allocate = 0x003,
  Refresh = 0x004,
  Send = 0x006,
  Data = 0x007,
  CreatePermission = 0x008,
  ChannelBind = 0x009,
};
enum class Class : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace attr {
inline constexpr std::uint16_t MappedAddress = 0x0001;
inline constexpr std::uint16_t Username = 0x0006;
inline constexpr std::uint16_t MessageIntegrity = net::stun_wire::kMessageIntegrity;
inline constexpr std::uint16_t ErrorCode = 0x0009;
inline constexpr std::uint16_t ChannelNumber = 0x000C;
inline constexpr std::uint16_t Lifetime = 0x000D;
inline constexpr std::uint16_t XorPeerAddress = 0x0012;
inline constexpr std::uint16_t Data = 0x0013;
inline constexpr std::uint16_t Realm = 0x0014;
inline constexpr std::uint16_t Nonce = 0x0015;
inline constexpr std::uint16_t XorRelayedAddress = 0x0016;
inline constexpr std::uint16_t RequestedTransport = 0x0019;
inline constexpr std::uint16_t XorMappedAddress = 0x0020;
inline constexpr std::uint16_t Software = 0x8022;
inline constexpr std::uint16_t Fingerprint = net::stun_wire::kFingerprint;
}  // namespace attr

// One attribute. Which member holds the value follows from the type:
// addresses in `address`; LIFETIME, REQUESTED-TRANSPORT, CHANNEL-NUMBER and the
// ERROR-CODE number in `number`; USERNAME, REALM, NONCE, SOFTWARE and the
// ERROR-CODE reason in `text`; DATA and every unknown type raw in `data`.
struct Attribute {
  std::uint16_t type = 0;
  Address address;
  std::uint32_t number = 0;
  std::string text;
  Bytes data;

  static Attribute with_address(std::uint16_t type, const Address& a);
  static Attribute with_number(std::uint16_t type, std::uint32_t n);
  static Attribute with_text(std::uint16_t type, std::string t);
  static Attribute with_data(std::uint16_t type, ByteSpan d);
  static Attribute error_code(std::uint16_t code, std::string reason);
  bool operator==(const Attribute&) const = default;
};

bool is_known(std::uint16_t type);
bool is_address(std::uint16_t type);

struct Message {
  Method method = Method::Binding;
  Class cls = Class::Request;
  TransactionId transaction_id{};
  std::vector<Attribute> attributes;

  // The first attribute of the type, or none.
  const Attribute* find(std::uint16_t type) const;
};

struct Decoded {
  Message message;
  std::optional<std::size_t> integrity_offset;
};

struct DecodeError {
  enum class Kind { NotStun, BadAttribute, BadFingerprint };
  Kind kind = Kind::NotStun;
  std::uint16_t type = 0;  // BadAttribute: the offending attribute (0 when its header was cut)
  std::string text() const;
  bool operator==(const DecodeError&) const = default;
};

// Always ends with FINGERPRINT; with a key MESSAGE-INTEGRITY stands before it.
Bytes encode(const Message& m, const std::optional<Key>& key = std::nullopt);
expected<Decoded, DecodeError> decode(ByteSpan data);
bool verify_integrity(ByteSpan data, std::size_t integrity_offset, const Key& key);
// MD5 of username ":" realm ":" password, the raw bytes (no SASLprep).
Key long_term_key(ByteSpan username, ByteSpan realm, ByteSpan password);

// ChannelData: channel, payload length, payload, zero padding to 4.
Bytes channel_data(std::uint16_t channel, ByteSpan payload);
void channel_data_into(std::uint16_t channel, ByteSpan payload, Bytes& out);
struct ChannelDataView {
  std::uint16_t channel;
  std::size_t length;  // payload bytes after the 4-byte header
};
// A datagram is ChannelData when its first word is 0x4000-0x4FFF and its
// length field fits; anything else is for the STUN decoder.
std::optional<ChannelDataView> read_channel_data(ByteSpan data);

}  // namespace korvan::stun
