/*
 * Builds the status record shown for a hosted server from what was stored plus what the running
 * host knows now. One overload gathers the live parts from a Host, and the other merges them
 * without touching the Host, though it may probe ports. current_host_status covers the case of no
 * host at all, where just the last error is filled in.
 */
#include "korvan/desktop/status.hpp"

#include <algorithm>
#include <asio/ip/address_v4.hpp>

#include "korvan/desktop/host.hpp"
#include "korvan/net/server_list.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/start_error.hpp"

namespace korvan::desktop {

namespace {

// Takes an unsigned so that p + 1 is worked out before narrowing; callers keep p at 65534 or
// below, or the second port would wrap to 0.
bool pair_free(unsigned p) {
  const auto any = asio::ip::address(asio::ip::address_v4::any());
  return net::port_is_free(any, static_cast<std::uint16_t>(p)) &&
         net::port_is_free(any, static_cast<std::uint16_t>(p + 1));
}

std::string with_port(const std::string& host, std::uint16_t port) {
  // A colon can only mean an IPv6 literal here, which needs brackets to keep its port apart: "::1"
  // and 33700 give "[::1]:33700".
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

std::string link_for(const links::BrowserParams& b, const std::string& address) {
  return weblink::web_link(b.web, address, b.identity_key) + b.rtc_params;
}

}  // namespace

// From 33700 this tries 33710, 33720 and so on to 34190, then 34200, and returns the first whose
// successor is free too.
std::optional<std::uint16_t> suggested_port(std::uint16_t port) {
  const unsigned p = port;
  for (unsigned c = p + 10; c <= p + 490; c += 10) {
    if (c < 1024 || c > 65534) continue;
    if (pair_free(c)) return static_cast<std::uint16_t>(c);
  }
  if (p >= 524 && p <= 65034 && pair_free(p + 500)) return static_cast<std::uint16_t>(p + 500);
  return std::nullopt;
}

host::HostStatus host_status(const StatusParts& parts) {
  host::HostStatus s = parts.stored;
  if (!parts.browser) return s;

  auto ip = parts.browser->address();
  if (ip.is_unspecified() && parts.lan) {
    asio::error_code ec;
    auto lan = asio::ip::make_address(*parts.lan, ec);
    if (!ec) ip = lan;
  }
  const std::string network = with_port(ip.to_string(), parts.browser->port());
  if (parts.links) s.web_link = link_for(*parts.links, network);

  s.internet.router = parts.router;
  s.internet.suggested_port.reset();
  if (parts.router && parts.router->report) {
    const auto& ports = parts.router->report->ports;
    const bool taken = std::any_of(ports.begin(), ports.end(),
                                   [](const nat::PortReport& p) { return p.status == nat::MapStatus::port_in_use; });
    if (taken) s.internet.suggested_port = suggested_port(s.port);
  }

  std::optional<std::string> public_address;
  // The first source that has an answer wins: the configured hostname, the router's external
  // address unless marked not public, then the address from the reach test.
  if (!parts.hostname.empty()) {
    public_address = parts.hostname;
  } else if (parts.router && parts.router->report && parts.router->report->external &&
             !parts.router->report->not_public) {
    public_address = parts.router->report->external->to_string();
  } else if (s.internet.reach && s.internet.reach->ip) {
    public_address = *s.internet.reach->ip;
  }
  if (!public_address) return s;
  const std::string full = with_port(*public_address, s.port);
  // The shown address leaves out port 33700, while the web link below carries the port in either
  // case.
  if (s.port == 33700)
    s.internet.address = public_address->find(':') != std::string::npos ? "[" + *public_address + "]" : *public_address;
  else
    s.internet.address = full;
  s.internet.web_link = parts.links ? link_for(*parts.links, full) : std::string();
  return s;
}

host::HostStatus host_status(const Host& h) {
  StatusParts parts;
  parts.stored = h.stored();
  parts.hostname = h.hostname();
  if (h.router()) parts.router = h.router()->status();
  const auto& handle = h.handle();
  if (handle.browser) {
    parts.browser = handle.browser->endpoint->local_endpoint();
    if (parts.browser->address().is_unspecified()) parts.lan = net::lan_address();
  }
  if (handle.server) parts.links = links::browser_params(*handle.server);
  return host_status(parts);
}

host::HostStatus current_host_status(const Host* host, const std::optional<std::string>& last_error) {
  if (host) return host_status(*host);
  host::HostStatus stopped;
  stopped.error = last_error;
  return stopped;
}

}  // namespace korvan::desktop
