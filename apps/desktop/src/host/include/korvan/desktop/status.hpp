#pragma once
// The hosted server's status as the page sees it: the part fixed at start,
// and the links, router state, port suggestion and public address that are
// built anew on every call.
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "korvan/bridge/records.hpp"
#include "korvan/server/session/addresses.hpp"

namespace korvan::desktop {

class Host;

// What a running host shows besides its stored status.
struct StatusParts {
  host::HostStatus stored;
  std::string hostname;
  std::optional<host::RouterStatus> router;  // none without a router thread
  // The browser endpoint's bound address; none when it has none.
  std::optional<asio::ip::udp::endpoint> browser;
  // The certificate data of links; none before the first certificate.
  std::optional<links::BrowserParams> links;
  // The LAN address of this PC, used for an unspecified bound address.
  std::optional<std::string> lan;
};

host::HostStatus host_status(const StatusParts& parts);
host::HostStatus host_status(const Host& host);
// The running host's status, else the stopped one with the last host error.
host::HostStatus current_host_status(const Host* host, const std::optional<std::string>& last_error);

// A free UDP port pair on 0.0.0.0 to propose instead of a taken `port`.
std::optional<std::uint16_t> suggested_port(std::uint16_t port);

}  // namespace korvan::desktop
