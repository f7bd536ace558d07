/*
 * Gathers what is needed to reach this server: its public key, a host, a LAN address and the port.
 * A configured host wins over the one the admin context holds; once that context is gone, the port
 * keeps its default.
 */
#include "korvan/server/core/addresses.hpp"

#include "korvan/base/encoding.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::links {

ServerAddresses server_addresses(const server::Server& s, LanLookup lan) {
  ServerAddresses a;
  a.key = to_base64url(s.identity.public_key());
  auto configured = s.config()->public_host;
  auto admin = s.admin.with([](const std::weak_ptr<server::AdminContext>& w) { return w.lock(); });
  if (!configured.empty()) {
    a.host = std::move(configured);
    a.host_configured = true;
  } else if (admin) {
    a.host = admin->public_address.with([](const std::optional<std::string>& h) { return h; });
  }
  a.lan = lan ? lan() : net::lan_address();
  if (admin) a.port = admin->quic_port;
  // The browser endpoint is not served yet: no browser parameters.
  return a;
}

}  // namespace korvan::links
