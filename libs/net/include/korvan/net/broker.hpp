#pragma once
// What a client or server needs from the relay broker's side before it takes
// a TURN allocation: the list service's address, the TURN credentials record
// and the TURN server addresses its URLs name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/net/datagram_socket.hpp"

namespace korvan::broker {

// The list service when KORVAN_LIST_URL names none.
inline constexpr std::string_view kDefaultListUrl = "https://korvan.app/wp-json/orvelnet/v1/korvan/servers";

// KORVAN_LIST_URL trimmed and without trailing "/", else the built-in address.
std::string server_list_url();

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::uint64_t ttl = 3600;  // seconds

  static std::optional<TurnCredentials> from_json(const json::Value& v);
  bool operator==(const TurnCredentials&) const = default;
};

// A name lookup: every address of host (the system's resolver when empty).
using Resolver = std::function<std::vector<asio::ip::address>(const std::string& host, std::uint16_t port)>;

// The UDP TURN servers of the URLs, first IPv4 address each, without
// repeats, port 3478 first, then 443, then the rest. Blocks on the lookups.
std::vector<net::Udp::endpoint> turn_servers(const std::vector<std::string>& urls, const Resolver& resolve = {});

}  // namespace korvan::broker
