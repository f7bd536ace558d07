/*
 * Writes the links people open to reach a server, for the app and for the browser, from an already
 * gathered ServerAddresses. invite_links builds the full set for one invite code, using the LAN
 * address and, when known, the public host; browser_link and direct_link carry no code. Browser
 * links need the browser values and come out empty or absent without them.
 */
#include "korvan/server/session/links.hpp"

#include <fmt/format.h>

#include "korvan/net/server_list.hpp"

namespace korvan::links {
namespace {

// The browser link up to its "s" key, for an address of host text and web port.
std::string web_link(const BrowserParams& b, std::string_view address) {
  return weblink::web_link(b.web, address, b.identity_key);
}

std::string web_address(const ServerAddresses& a, std::string_view host) {
  return fmt::format("{}:{}", host_text(host), a.web_port);
}

}  // namespace

std::string host_text(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
  return std::string(host);
}

std::string app_link(const ServerAddresses& a, std::string_view code, std::string_view host) {
  return fmt::format("korvan://{}:{}/?k={}&i={}", host_text(host), a.port, a.key, code);
}

std::string web_invite_link(const std::optional<BrowserParams>& browser, std::string_view host,
                            const ServerAddresses& a, std::string_view code) {
  if (!browser) return {};
  auto link = web_link(*browser, web_address(a, host));
  // A link carries one "q": the WebRTC port when WebRTC is on, else the QUIC port.
  if (!browser->rtc_params.empty()) return fmt::format("{}{}&i={}", link, browser->rtc_params, code);
  return fmt::format("{}&i={}&q={}", link, code, a.port);
}

InviteLinks invite_links(const ServerAddresses& a, std::string_view code) {
  // With no LAN address known, the local links point at this machine itself.
  std::string lan = a.lan.value_or("127.0.0.1");
  InviteLinks out;
  out.code = std::string(code);
  out.link = web_invite_link(a.browser, lan, a, code);
  out.app_link = app_link(a, code, lan);
  // Without a public host both internet links keep their default values.
  if (a.host) {
    out.internet_link = web_invite_link(a.browser, *a.host, a, code);
    out.internet_app_link = app_link(a, code, *a.host);
  }
  return out;
}

std::optional<std::string> browser_link(const ServerAddresses& a, std::string_view host) {
  if (!a.browser) return std::nullopt;
  return web_link(*a.browser, web_address(a, host)) + a.browser->rtc_params;
}

std::optional<std::string> direct_link(const ServerAddresses& a, bool browser) {
  if (!a.host) return std::nullopt;
  // The app's form needs no certificate, so it is answered before the browser values are looked
  // at.
  if (!browser) return fmt::format("korvan://{}:{}/?k={}", host_text(*a.host), a.port, a.key);
  if (!a.browser) return std::nullopt;
  auto link = web_link(*a.browser, web_address(a, *a.host));
  if (!a.browser->rtc_params.empty()) return link + a.browser->rtc_params;
  return fmt::format("{}&q={}", link, a.port);
}

}  // namespace korvan::links
