#pragma once
// The STUN messages of an ICE-lite agent (RFC 5389, RFC 8445): reading any
// message with its integrity and fingerprint, and writing the Binding success
// answer.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/stun_wire.hpp"

namespace korvan::rtc::stun {

inline constexpr std::uint32_t kMagicCookie = net::stun_wire::kMagicCookie;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = net::stun_wire::kMessageIntegrity;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kFingerprint = net::stun_wire::kFingerprint;
// Larger messages are not ICE checks; nothing reads them.
inline constexpr std::size_t kMaxMessage = 1500;
inline constexpr std::size_t kMaxAttributes = 32;

using TransactionId = net::stun_wire::TransactionId;
using Attribute = net::stun_wire::Attribute;

struct Message {
  std::uint16_t type = 0;
  TransactionId transaction{};
  std::vector<Attribute> attributes;  // up to MESSAGE-INTEGRITY or FINGERPRINT, and those two
  std::optional<std::size_t> integrity;    // offset of MESSAGE-INTEGRITY
  std::optional<std::size_t> fingerprint;  // offset of FINGERPRINT
  const Attribute* find(std::uint16_t t) const;
};

// A whole STUN message (header, length, cookie, attribute layout), or none.
std::optional<Message> parse(ByteSpan data);
// MESSAGE-INTEGRITY under the short-term key (the password's bytes).
bool integrity_ok(ByteSpan data, const Message& m, ByteSpan key);
bool fingerprint_ok(ByteSpan data, const Message& m);
std::optional<net::Udp::endpoint> xor_mapped_address(const Message& m);

// The transaction of a Binding Request to us: its USERNAME is our fragment, a
// colon and anything, its MESSAGE-INTEGRITY holds under `password`, and it
// ends with a right FINGERPRINT.
std::optional<TransactionId> check_binding_request(ByteSpan data, std::string_view local_ufrag,
                                                   std::string_view password);
struct OutAttribute {
  std::uint16_t type = 0;
  Bytes value;
};
// A message with the attributes in order, then MESSAGE-INTEGRITY when a
// password is given, then FINGERPRINT.
Bytes encode(std::uint16_t type, const TransactionId& transaction, const std::vector<OutAttribute>& attributes,
             std::optional<std::string_view> password);
// Binding success: XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY, FINGERPRINT.
Bytes binding_success(const TransactionId& transaction, const net::Udp::endpoint& mapped,
                      std::string_view password);

}  // namespace korvan::rtc::stun
