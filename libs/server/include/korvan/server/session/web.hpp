#pragma once
// Browser access of the server core: the two browser certificates kept in
// the key store across restarts, the WebCert message built from them, and
// the loop that takes browser sessions and renews the web certificate.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "korvan/base/clock.hpp"
#include "korvan/net/web.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::server {

inline constexpr std::chrono::seconds kWebCertCheck{3600};

// The WebRTC certificate: set once per Server; read from "rtc-cert" (any
// failure counts as none), reused while good, and written back when new.
expected<std::shared_ptr<const http::BrowserCert>, Error> load_rtc_cert(Server& server);
// Writes the endpoint's certificate record to "web-cert"; a failure is logged.
void save_web_cert(const std::optional<std::filesystem::path>& data_dir, const http::WebEndpoint& ep);
proto::WebCert web_cert_message(const http::Attestation& web, Server& server);

// Start step 13 up to the loop: the stored record, the endpoint on `at`,
// the record saved again and the current WebCert set.
expected<std::shared_ptr<http::WebEndpoint>, Error> open_browser_access(const asio::any_io_executor& ex,
                                                                       Server& server,
                                                                       const asio::ip::udp::endpoint& at,
                                                                       http::WebCertOptions options);

// One certificate check: renews when due, then saves, replaces the current
// WebCert and hands it to every browser session.
void check_web_cert(const std::optional<std::filesystem::path>& data_dir, http::WebEndpoint& ep, Server& server,
                    const identity::Identity& signer);

// Takes browser sessions until the endpoint is closed; checks the
// certificate every hour, the first check an hour after the start.
asio::awaitable<void> accept_web(std::optional<std::filesystem::path> data_dir,
                                 std::shared_ptr<http::WebEndpoint> ep, std::shared_ptr<Server> server,
                                 crypto::Key32 secret, std::shared_ptr<korvan::Clock> clock);

}  // namespace korvan::server
