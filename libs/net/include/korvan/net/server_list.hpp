#pragma once
// The public server list as the desktop page shows it, and the links that
// open a server in the browser client.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/net/broker.hpp"
#include "korvan/net/http.hpp"
#include "korvan/net/web_cert.hpp"

namespace korvan::broker {

// Other people write the list: every text is cleaned and cut.
struct ServerListing {
  std::string id;  // the relay id, exactly 10 bytes
  std::string name;
  std::string description;
  std::string mode;
  std::uint64_t users = 0;
  std::string version;
  std::string lang;
  std::uint64_t max = 0;
  bool operator==(const ServerListing&) const = default;
};

// The text of a JSON string without control characters, at most max
// characters; anything else gives "".
std::string clean_text(const json::Value& v, std::size_t max);
// The entries of a list answer that can be used, in order.
std::vector<ServerListing> read_server_list(const json::Value& answer);
// GETs the list; a rate limit here does not block relay joins.
expected<std::vector<ServerListing>, Error> server_list_fetch(const std::string& url, const http::Seams& seams = {});

}  // namespace korvan::broker

namespace korvan::weblink {

// The browser client on the maker's web host.
inline constexpr std::string_view kBrowserClientUrl = "https://" KORVAN_MAKER_HOST "/";

// "a=<address>&k=..&h=..&t=..&s=..": the address is written as it is.
std::string web_link_with(const http::Attestation& web, std::string_view address, identity::KeyView key);
// The browser client's address, "#" and the fields above.
std::string web_link(const http::Attestation& web, std::string_view address, identity::KeyView key);
// "&q=<port>&r=..&rt=..&rs=..", appended for WebRTC.
std::string webcert_rtc_params(const http::Attestation& rtc, std::uint16_t port);

}  // namespace korvan::weblink
