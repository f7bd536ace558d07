#pragma once
// The browser endpoint: WebTransport over HTTP/3 on a QUIC endpoint of its
// own (ALPN "h3", an ECDSA P-256 certificate browsers pin by hash), and the
// web certificate it serves with its attestation and weekly renewal.
#include <asio/any_io_executor.hpp>
#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "korvan/net/quic.hpp"
#include "korvan/net/web_cert.hpp"

namespace korvan::web {

using link::Result;

struct EndpointOptions {
  quic::ServerOptions quic;
  // Set-ups (QUIC handshake, SETTINGS, CONNECT) run side by side, at most
  // this many at once, each given up after the deadline.
  std::size_t max_setups = 64;
  std::chrono::milliseconds setup_deadline{10000};
};

namespace detail {
class EndpointState;
}

class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<detail::EndpointState> s);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The next browser session whose CONNECT was answered with 200; fails once
  // the endpoint is closed.
  asio::awaitable<Result<Link>> accept();
  quic::Udp::endpoint local_endpoint() const;
  std::size_t connection_count() const;
  // Closes every connection with the code and reason and takes no more.
  void close(std::uint32_t code, std::string_view reason);
  // New connections are served with this certificate; open ones keep theirs.
  Result<void> set_certificate(ByteSpan cert_der, ByteSpan key_der);

 private:
  std::shared_ptr<detail::EndpointState> s_;
};

expected<std::shared_ptr<Endpoint>, LinkError> bind(const asio::any_io_executor& ex,
                                                    const quic::Udp::endpoint& address, ByteSpan cert_der,
                                                    ByteSpan key_der, EndpointOptions options = {});

// A browser's side of the endpoint, for the tests and benchmarks of other
// libraries: pins the certificate by its SHA-256, speaks HTTP/3 and opens one
// session, which lasts while the client is held.
struct Client {
  quic::ClientEndpoint endpoint;
  Link link;
};
asio::awaitable<Result<Client>> connect(quic::Udp::endpoint server, std::array<std::uint8_t, 32> cert_hash,
                                        quic::ClientOptions options);

}  // namespace korvan::web

namespace korvan::http {

// The web endpoint with its certificate state: the attestation under one
// lock, the certificate record under another, never both at once.
class WebEndpoint {
 public:
  WebEndpoint(quic::Udp::endpoint bind_address, std::shared_ptr<web::Endpoint> endpoint, Attestation a,
              SecretBytes cert_file, std::shared_ptr<korvan::Clock> clock);

  const quic::Udp::endpoint bind_address;
  const std::shared_ptr<web::Endpoint> endpoint;
  // Its wall time dates the certificates.
  const std::shared_ptr<korvan::Clock> clock;

  // not_after <= now + 6 days: the complement of the reuse test.
  bool renewal_due() const;
  Attestation attestation() const;
  SecretBytes cert_file() const;

 private:
  friend expected<Attestation, LinkError> renew_web_cert(WebEndpoint& ep, const identity::Identity& identity);
  mutable std::mutex attestation_m_;
  Attestation attestation_;
  mutable std::mutex file_m_;
  SecretBytes file_;
};

struct WebCertOptions {
  std::shared_ptr<korvan::Clock> clock;  // the system clock when none
  web::EndpointOptions endpoint;
};

// Reuses the stored record while it has more than 6 days left and the TLS
// library takes it, else makes a new certificate for 13 days; binds the
// endpoint on bind_address.
expected<std::shared_ptr<WebEndpoint>, LinkError> web_cert(const asio::any_io_executor& ex,
                                                           const quic::Udp::endpoint& bind_address,
                                                           const identity::Identity& identity,
                                                           std::optional<ByteSpan> cached,
                                                           WebCertOptions options = {});

// A new 13-day certificate for new connections; nothing changes on failure.
expected<Attestation, LinkError> renew_web_cert(WebEndpoint& ep, const identity::Identity& identity);

}  // namespace korvan::http
