#pragma once
// IPv4 addresses as the router protocols carry them, and the one table of
// blocks that never count as a public address.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::nat {

struct Ipv4 {
  std::array<std::uint8_t, 4> bytes{};

  static constexpr Ipv4 of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {{a, b, c, d}}; }
  constexpr std::uint32_t value() const {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
  }
  constexpr bool unspecified() const { return value() == 0; }
  std::string to_string() const;

  friend constexpr auto operator<=>(const Ipv4&, const Ipv4&) = default;
};

// Four decimal numbers 0 to 255 without leading zeros, joined by dots.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// False for this network, private, shared (carrier-grade NAT), loopback,
// link-local, IETF assignment, documentation, benchmarking, multicast and
// reserved blocks; true for every other address.
bool is_public(Ipv4 a);

// 10/8, 172.16/12, 192.168/16 and 169.254/16: where a LAN device may live.
bool is_private_lan(Ipv4 a);

}  // namespace korvan::nat
