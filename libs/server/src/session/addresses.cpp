/*
 * Gathers what a server's links are built from. server_addresses fills one struct in steps and
 * returns early, so the browser fields stay unset unless the admin control reports a web port and
 * browser_params finds a usable certificate. browser_params turns that certificate and the
 * server's key into fixed-size values, or gives nothing.
 */
#include "korvan/server/session/addresses.hpp"

#include <algorithm>

#include "korvan/base/encoding.hpp"
#include "korvan/net/server_list.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::links {

ServerAddresses server_addresses(const server::Server& s, LanLookup lan) {
  ServerAddresses a;
  a.key = to_base64url(s.identity.public_key());
  auto configured = s.config()->public_host;
  auto admin = s.admin_control.reach(s);
  // A configured host wins over the address the admin control reports.
  if (!configured.empty()) {
    a.host = std::move(configured);
    a.host_configured = true;
  } else if (admin) {
    a.host = admin->public_address;
  }
  a.lan = lan ? lan() : net::lan_address();
  if (admin) a.port = admin->quic_port;
  if (!admin || admin->web_port == 0) return a;
  a.browser = browser_params(s);
  if (!a.browser) return a;
  // Set only together with browser, so a present browser means a web port other than 0.
  a.web_port = admin->web_port;
  return a;
}

std::optional<BrowserParams> browser_params(const server::Server& s) {
  // The current browser certificate's attestation, and WebRTC's when it runs.
  auto cert = s.web_cert.with([](const std::optional<proto::WebCert>& w) { return w; });
  BrowserParams b;
  // The copies below fill fixed arrays, so a hash or signature of another length ends here.
  if (!cert || cert->hash.size() != b.web.hash.size() || cert->signature.size() != b.web.signature.size())
    return std::nullopt;
  std::copy(cert->hash.begin(), cert->hash.end(), b.web.hash.begin());
  std::copy(cert->signature.begin(), cert->signature.end(), b.web.signature.begin());
  b.web.not_after = cert->not_after;
  const auto key = s.identity.public_key();
  std::copy(key.begin(), key.end(), b.identity_key.begin());
  http::Attestation rtc;
  // Without a fitting WebRTC pair rtc_params stays empty, and invite links then carry the QUIC
  // port.
  if (cert->rtc_hash.size() == rtc.hash.size() && cert->rtc_signature.size() == rtc.signature.size()) {
    std::copy(cert->rtc_hash.begin(), cert->rtc_hash.end(), rtc.hash.begin());
    std::copy(cert->rtc_signature.begin(), cert->rtc_signature.end(), rtc.signature.begin());
    rtc.not_after = cert->rtc_not_after;
    b.rtc_params = weblink::webcert_rtc_params(rtc, static_cast<std::uint16_t>(cert->rtc_port));
  }
  return b;
}

}  // namespace korvan::links
