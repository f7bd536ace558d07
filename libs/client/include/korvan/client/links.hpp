#pragma once
// Invite and direct links as the native clients read them, and the turning
// of a server address into one socket address.
#include <asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/client/error.hpp"
#include "korvan/crypto/identity.hpp"

namespace korvan::client {

inline constexpr std::uint16_t kDefaultPort = 33700;
inline constexpr std::string_view kRelayPrefix = "relay:";

struct ParsedLink {
  std::string address;             // host:port, or "relay:" and the upper-cased relay id
  std::optional<std::string> key;  // `k`, decoded (URL-safe Base64 of the server key)
  std::optional<std::string> invite;
  bool operator==(const ParsedLink&) const = default;
};

// "korvan://<address>/?k=..&i=.." or any text with "#a=..&q=..&k=..&i=..";
// nothing when the text is neither.
std::optional<ParsedLink> parse_link(std::string_view text);

// The relay id of a trimmed address that names a relayed server ("relay:"
// exactly, then the id, trimmed and upper-cased); nothing for any other.
std::optional<std::string> relay_id_of(std::string_view address);

// An address and the port 33700 when it has none; the first address the
// resolver gives. Fails with "address <text> not found[: <why>]".
expected<asio::ip::udp::endpoint, Error> resolve_address(std::string_view address);

// A direct link the client may use: it carries a valid server key and names
// a reachable address (not the relay).
struct ResolvedLink {
  std::string address;
  identity::PublicKey key;
};
std::optional<ResolvedLink> resolve_link(std::string_view text);

// The server key of an invite, from unpadded URL-safe Base64.
std::optional<identity::PublicKey> decode_server_key(std::string_view text);

// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const asio::ip::udp::endpoint& ep);

}  // namespace korvan::client
