#pragma once
// The links people share to join: app links with the korvan scheme and
// browser links, each for the LAN address and the public host.
#include <optional>
#include <string>
#include <string_view>

#include "korvan/proto/messages.hpp"
#include "korvan/server/session/addresses.hpp"

namespace korvan::links {

// The code and its four links, as the Invite message carries them.
using InviteLinks = proto::Invite;

// IPv6 addresses go in brackets.
std::string host_text(std::string_view host);
std::string app_link(const ServerAddresses& a, std::string_view code, std::string_view host);
// "" without browser parameters.
std::string web_invite_link(const std::optional<BrowserParams>& browser, std::string_view host,
                            const ServerAddresses& a, std::string_view code);
InviteLinks invite_links(const ServerAddresses& a, std::string_view code);
// The browser link for a host, with the WebRTC parameters while WebRTC runs;
// none without the browser endpoint.
std::optional<std::string> browser_link(const ServerAddresses& a, std::string_view host);
// The server's own link for the public host, without an invite.
std::optional<std::string> direct_link(const ServerAddresses& a, bool browser);

}  // namespace korvan::links
