#pragma once
// PCP (RFC 6887) MAP and NAT-PMP (RFC 6886) exchanges with the gateway over
// UDP: the datagrams, which answers count, and the retries.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/nat/ipv4.hpp"

namespace korvan::nat::udp {

using Nonce = std::array<std::uint8_t, 12>;
using Waits = std::vector<std::chrono::milliseconds>;

inline constexpr std::size_t kReceiveBuffer = 1100;

struct PcpRequest {
  Nonce nonce{};
  Ipv4 client;  // the local address
  std::uint32_t lifetime = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_port = 0;
};

struct PcpAnswer {
  std::uint32_t lifetime = 0;
  std::uint32_t epoch = 0;
  Nonce nonce{};
  std::uint8_t protocol = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::optional<Ipv4> external;  // when the address bytes are an IPv4-mapped address
  friend bool operator==(const PcpAnswer&, const PcpAnswer&) = default;
};

struct NatPmpAnswer {
  std::uint16_t internal_port = 0;
  std::uint16_t external_port = 0;
  std::uint32_t epoch = 0;
  std::uint32_t lifetime = 0;
  friend bool operator==(const NatPmpAnswer&, const NatPmpAnswer&) = default;
};

// The answer to an external-address request that was not "other version":
// result 0 carries the address (none for 0.0.0.0), any other result none.
struct AddressAnswer {
  std::uint16_t result = 0;
  std::optional<Ipv4> address;
  friend bool operator==(const AddressAnswer&, const AddressAnswer&) = default;
};

// How an exchange ended without a success answer.
struct Outcome {
  enum class Kind : std::uint8_t {
    no_answer,      // every wait ran out, or the socket failed
    refused,        // the gateway reported that nothing listens on its port
    other_version,  // PCP answered in the NAT-PMP version; NAT-PMP result 1
    error_answer,   // an error answer with result `code`
  };
  Kind kind = Kind::no_answer;
  std::uint16_t code = 0;

  static Outcome of(Kind k, std::uint16_t c = 0) { return {k, c}; }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The request datagrams.
Bytes pcp_map_request(const PcpRequest& r);
Bytes natpmp_map_request(std::uint16_t internal_port, std::uint16_t suggested_port, std::uint32_t lifetime);
Bytes natpmp_address_request();

// The answer tests: none when the datagram is ignored and the exchange waits
// on, else what the accepted datagram means.
std::optional<expected<PcpAnswer, Outcome>> read_pcp_answer(const PcpRequest& request, ByteSpan datagram);
std::optional<expected<NatPmpAnswer, Outcome>> read_natpmp_map_answer(std::uint16_t internal_port, ByteSpan datagram);
std::optional<expected<AddressAnswer, Outcome>> read_natpmp_address_answer(ByteSpan datagram);

struct Peer {
  Ipv4 local;
  Ipv4 gateway;
  std::uint16_t port = 5351;
};

expected<PcpAnswer, Outcome> pcp_map(const Peer& peer, const PcpRequest& request, const Waits& waits);
expected<NatPmpAnswer, Outcome> natpmp_map(const Peer& peer, std::uint16_t internal_port,
                                           std::uint16_t suggested_port, std::uint32_t lifetime,
                                           const Waits& waits);
expected<AddressAnswer, Outcome> natpmp_external_address(const Peer& peer, const Waits& waits);

}  // namespace korvan::nat::udp
