#pragma once
// The IPv4 route towards the internet, and random bytes from the kernel.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace korvan::platform {

using Ipv4Bytes = std::array<std::uint8_t, 4>;

struct DefaultRoute {
  Ipv4Bytes gateway{};  // the next hop
  Ipv4Bytes local{};    // the source address the kernel would pick
};

// Asks the kernel (rtnetlink RTM_GETROUTE) for its route to 1.1.1.1; nothing
// is sent there. Present only when the route has an IPv4 next hop and an IPv4
// source address, neither 0.0.0.0.
std::optional<DefaultRoute> default_route();

// Reads the answer to a route request; the part that takes the kernel's bytes.
std::optional<DefaultRoute> read_route_answer(std::span<const std::uint8_t> answer, std::uint32_t seq);

// Fills `out` from getrandom(2); false when the kernel could not.
bool random_bytes(std::span<std::uint8_t> out);

}  // namespace korvan::platform
