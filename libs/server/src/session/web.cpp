/*
 * Gives browsers their way in: it loads or makes the certificates they check, opens the web
 * endpoint and runs a session for each link it accepts. Certificates are kept in the key store
 * when there is a data folder, and a failed save is logged while the certificate stays in use. The
 * current certificate message lies in server.web_cert, built from the endpoint's attestation and
 * whatever the shared rtc slot holds at that moment. While accept_web loops, a timer checks for
 * renewal, and a renewed certificate is saved, published and sent to connected browsers.
 */
#include "korvan/server/session/web.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "check_timer.hpp"
#include "korvan/server/session/accept.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/server/session/run.hpp"

namespace korvan::server {
namespace {

// A key-store entry; a failing read counts as none. Wiped when it goes.
std::optional<http::SecretBytes> load_entry(const std::optional<std::filesystem::path>& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  auto r = keystore::load(*dir, name);
  // The outer result tells whether the read worked, the inner one whether the entry exists; both
  // must hold before the bytes are moved out.
  if (!r || !*r) return std::nullopt;
  return http::SecretBytes(std::move(**r));
}

}  // namespace

expected<std::shared_ptr<const http::BrowserCert>, Error> load_rtc_cert(Server& server) {
  // A certificate already in the slot is shared as it is, so the key store is read only while the
  // slot is empty.
  if (auto c = server.rtc.with([](Server::RtcSlot& s) { return s.cert; })) return c;
  auto stored = load_entry(server.data_dir, "rtc-cert");
  auto made = http::rtc_cert(server.identity, stored ? std::optional<ByteSpan>(stored->span()) : std::nullopt,
                             server.clock->unix_seconds());
  if (!made) return unexpected(Error::of(Error::Kind::certificate, made.error().text()));
  if (server.data_dir) {
    auto encoded = http::encode_cert_file(made->cert_der, made->key_der.span(), made->attestation.not_after);
    // The stored entry goes in as a candidate, so the result may encode to the same bytes; the
    // file is then left alone.
    if (!stored || stored->bytes() != encoded.bytes()) {
      if (auto w = keystore::store(*server.data_dir, "rtc-cert", encoded.span()); !w)
        SPDLOG_WARN("saving WebRTC certificate failed: {}", w.error().text());
    }
  }
  auto cert = std::make_shared<const http::BrowserCert>(std::move(*made));
  // The slot was not held while the certificate was made, so another caller may have filled it
  // meanwhile. The first one in stays, and every caller gets that same object.
  return server.rtc.with([&](Server::RtcSlot& s) {
    if (!s.cert) s.cert = cert;
    return s.cert;
  });
}

void save_web_cert(const std::optional<std::filesystem::path>& data_dir, const http::WebEndpoint& ep) {
  if (!data_dir) return;
  auto file = ep.cert_file();
  if (auto w = keystore::store(*data_dir, "web-cert", file.span()); !w)
    SPDLOG_WARN("saving browser certificate failed: {}", w.error().text());
}

proto::WebCert web_cert_message(const http::Attestation& web, Server& server) {
  proto::WebCert m;
  m.hash.assign(web.hash.begin(), web.hash.end());
  m.not_after = web.not_after;
  m.signature.assign(web.signature.begin(), web.signature.end());
  // Without rtc info the rtc fields keep their defaults. The message is a snapshot, so info set
  // later shows up only in a message built after it.
  server.rtc.with([&](Server::RtcSlot& s) {
    if (!s.info) return;
    m.rtc_hash.assign(s.info->attestation.hash.begin(), s.info->attestation.hash.end());
    m.rtc_not_after = s.info->attestation.not_after;
    m.rtc_signature.assign(s.info->attestation.signature.begin(), s.info->attestation.signature.end());
    m.rtc_port = s.info->port;
  });
  return m;
}

expected<std::shared_ptr<http::WebEndpoint>, Error> open_browser_access(const asio::any_io_executor& ex,
                                                                       Server& server,
                                                                       const asio::ip::udp::endpoint& at,
                                                                       http::WebCertOptions options) {
  auto stored = load_entry(server.data_dir, "web-cert");
  auto ep = http::web_cert(ex, at, server.identity, stored ? std::optional<ByteSpan>(stored->span()) : std::nullopt,
                           std::move(options));
  if (!ep) {
    const auto& e = ep.error();
    const bool io = e.kind == link::LinkError::Kind::Io;
    // Only an Io error for an address in use becomes port_in_use; every other failure is reported
    // as a certificate error.
    auto kind = io && e.io == asio::error::address_in_use ? Error::Kind::port_in_use : Error::Kind::certificate;
    return unexpected(Error::of(kind, io && e.detail.empty() ? e.io.message() : e.text()));
  }
  save_web_cert(server.data_dir, **ep);
  auto message = web_cert_message((*ep)->attestation(), server);
  server.web_cert.with([&](std::optional<proto::WebCert>& w) { w = std::move(message); });
  return std::move(*ep);
}

void check_web_cert(const std::optional<std::filesystem::path>& data_dir, http::WebEndpoint& ep, Server& server,
                    const identity::Identity& signer) {
  if (!ep.renewal_due()) return;
  auto renewed = http::renew_web_cert(ep, signer);
  if (!renewed) {
    SPDLOG_WARN("renewing browser certificate failed: {}", renewed.error().text());
    return;
  }
  // Saving reads the certificate from the endpoint, so it has to follow the renewal.
  save_web_cert(data_dir, ep);
  auto message = web_cert_message(*renewed, server);
  // Copied rather than moved, because the same message is sent to the browsers next.
  server.web_cert.with([&](std::optional<proto::WebCert>& w) { w = message; });
  server.with_state([&](State& st) { state::send_to_browsers(st, proto::Body(message)); });
}

asio::awaitable<void> accept_web(std::optional<std::filesystem::path> data_dir,
                                 std::shared_ptr<http::WebEndpoint> ep, std::shared_ptr<Server> server,
                                 crypto::Key32 secret, std::shared_ptr<korvan::Clock> clock) {
  const auto signer = identity::Identity::from_secret(secret);
  auto ex = co_await asio::this_coro::executor;
  if (!clock) clock = korvan::system_clock();
  // The ticks run beside the sessions' set-ups: a browser half-way through
  // its CONNECT holds up neither the check nor other browsers.
  auto checks = std::make_shared<CheckTimer>(ex, clock, kWebCertCheck);
  // The timer holds weak pointers, so it does not keep the endpoint or the server alive; a tick
  // after either is gone does nothing.
  checks->start([data_dir, weak_ep = std::weak_ptr<http::WebEndpoint>(ep), weak = std::weak_ptr<Server>(server),
                 signer] {
    auto e = weak_ep.lock();
    auto s = weak.lock();
    if (e && s) check_web_cert(data_dir, *e, *s, signer);
  });
  for (;;) {
    auto accepted = ep->endpoint->accept();
    auto link = co_await std::move(accepted);
    if (!link) break;
    // Detached, so the loop goes straight back to accepting while the session runs.
    asio::co_spawn(sibling_strand(ex), session::run(std::move(*link), server, false), asio::detached);
  }
  checks->stop();
}

}  // namespace korvan::server
