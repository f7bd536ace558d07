#pragma once
// TLS sessions of QUIC connections (GnuTLS under ngtcp2's crypto glue).
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <memory>
#include <string>

#include "korvan/net/quic.hpp"

namespace korvan::quic {

class ServerTls {
 public:
  ServerTls() = default;
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;
  gnutls_certificate_credentials_t cred = nullptr;
  // The one application protocol served; clients offering no other are refused.
  std::string alpn = std::string(kAlpn);
  // The browser endpoint signs with ECDSA P-256 instead of Ed25519.
  bool web = false;
};

// The browser endpoint's TLS: ALPN "h3" and ECDSA P-256 handshake signatures.
expected<std::shared_ptr<ServerTls>, LinkError> web_server_config(ByteSpan cert_der, ByteSpan pkcs8_der);

namespace detail {

struct SessionDeleter {
  void operator()(gnutls_session_int* s) const { gnutls_deinit(s); }
};
using Session = std::unique_ptr<gnutls_session_int, SessionDeleter>;

// What the TLS session points at (gnutls_session_set_ptr): ngtcp2's glue
// reads the conn_ref at its front, the client's certificate check the pin.
struct TlsLink {
  ngtcp2_crypto_conn_ref ref{};
  PinnedServerKey* pin = nullptr;
  // Set for a client that pins the certificate's SHA-256 the way browsers do.
  const std::array<std::uint8_t, 32>* cert_hash = nullptr;
};

expected<Session, LinkError> server_session(const ServerTls& tls, TlsLink& link);
// link.pin checks the server's certificate.
expected<Session, LinkError> client_session(TlsLink& link, const std::string& alpn);
// A client of the browser endpoint: link.cert_hash checks the certificate.
expected<Session, LinkError> web_client_session(TlsLink& link, const std::string& alpn);

bool export_auth(gnutls_session_t s, std::array<std::uint8_t, 32>& out);
std::string alert_text(std::uint8_t alert);

}  // namespace detail
}  // namespace korvan::quic
