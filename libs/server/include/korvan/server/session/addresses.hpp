#pragma once
// How this server can be reached, collected for building links.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "korvan/net/web_cert.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::links {

// What a browser link needs while the browser endpoint runs.
struct BrowserParams {
  http::Attestation web;  // of the browser certificate
  std::array<std::uint8_t, 32> identity_key{};
  std::string rtc_params;  // "&q=..&r=..&rt=..&rs=..", empty while WebRTC is off
};

struct ServerAddresses {
  std::string key;                  // identity public key, Base64url without padding
  std::optional<std::string> host;  // public host, else the router-reported address
  std::optional<std::string> lan;
  std::uint16_t port = 0;  // QUIC
  std::optional<BrowserParams> browser;
  std::uint16_t web_port = 0;
  bool host_configured = false;  // host is the configured public host, not the router's
};

// Reads each lock it needs one after the other; never fails. `lan` finds the
// LAN address (net::lan_address when none is given).
using LanLookup = std::optional<std::string> (*)();
ServerAddresses server_addresses(const server::Server& s, LanLookup lan = nullptr);
// What a browser link needs from the current certificates; none before the
// browser certificate is known.
std::optional<BrowserParams> browser_params(const server::Server& s);

}  // namespace korvan::links
