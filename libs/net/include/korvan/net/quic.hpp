#pragma once
// QUIC links with the pinned server key: the client's connect, the server
// endpoint, the server certificate and the transport settings both sides use.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/crypto/identity.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/direct.hpp"
#include "korvan/net/link.hpp"
#include "korvan/net/send_budget.hpp"

namespace korvan::quic {

using link::LinkError;
using link::Result;
using net::Udp;

inline constexpr std::string_view kAlpn = "korvan/0";
inline constexpr std::string_view kServerName = "korvan";

// The transport settings of every connection, client and server.
struct TransportConfig {
  std::chrono::milliseconds keep_alive{10000};  // 0: none
  std::chrono::milliseconds idle_timeout{30000};
  std::uint64_t max_bidi_streams = 4;   // the peer may open at once
  std::uint64_t max_uni_streams = 16;
  std::uint64_t stream_window = 94381056;
  std::uint64_t connection_window = 20973568;
  std::size_t datagram_receive_buffer = 262144;
  std::size_t datagram_send_buffer = 1048576;
  std::uint64_t send_window = 10000000;
  std::chrono::milliseconds initial_rtt{333};
  // A handshake not done by then fails with "timed out".
  std::chrono::milliseconds handshake_timeout{10000};
};
TransportConfig transport_config();

// The server certificate: self-signed, the identity's Ed25519 key, the one
// name "korvan". The PKCS#8 form of the key is wiped when this goes.
struct ServerCert {
  Bytes cert_der;
  Bytes pkcs8_der;
  ServerCert() = default;
  ServerCert(ServerCert&&) noexcept = default;
  ServerCert& operator=(ServerCert&&) noexcept;
  ~ServerCert();
};
expected<ServerCert, LinkError> server_cert(const identity::Identity& identity);

// The Ed25519 key of a certificate, or nothing when it is not X.509, not
// Ed25519 or not a curve point.
std::optional<identity::PublicKey> cert_identity_key(ByteSpan cert_der);

// The certificate check of a client connection: the key of the server's
// certificate must have the expected fingerprint (any key on first contact).
class PinnedServerKey {
 public:
  enum class Verdict { Accepted, BadEncoding, KeyChanged };
  explicit PinnedServerKey(std::optional<std::string> expected) : expected_(std::move(expected)) {}

  // Only the end-entity certificate counts; validity, names and its own
  // signature do not: the TLS 1.3 handshake signature proves the key.
  Verdict check_certificate(ByteSpan end_entity_der);
  const std::optional<std::string>& expected() const { return expected_; }
  std::optional<identity::PublicKey> seen() const;
  // The outcome of the latest check.
  Verdict last_verdict() const;
  std::string debug_text() const;

 private:
  std::optional<std::string> expected_;
  mutable std::mutex m_;
  std::optional<identity::PublicKey> seen_;
  Verdict last_ = Verdict::Accepted;
};

// The TLS server side: certificate and key loaded into the TLS library.
class ServerTls;
expected<std::shared_ptr<ServerTls>, LinkError> server_config(ByteSpan cert_der, ByteSpan pkcs8_der);

namespace detail {
class EndpointCore;
}

struct ServerOptions {
  TransportConfig transport = transport_config();
  // Shared with the server's other endpoints; none: each connection holds
  // up to its send window with no bound over all.
  std::shared_ptr<SendBudget> send_budget;
  // Answer first Initials with Retry and take only validated addresses.
  bool require_address_validation = false;
  std::size_t max_connections = 4096;
  // The endpoint's time; the steady clock when none is given.
  std::shared_ptr<korvan::Clock> clock;
};

class ServerEndpoint {
 public:
  ServerEndpoint() = default;
  explicit ServerEndpoint(std::shared_ptr<detail::EndpointCore> core);
  ServerEndpoint(ServerEndpoint&&) noexcept = default;
  ServerEndpoint& operator=(ServerEndpoint&&) noexcept;
  ~ServerEndpoint();

  // The next connection whose handshake completed.
  asio::awaitable<Result<Link>> accept();
  Udp::endpoint local_endpoint() const;
  std::size_t connection_count() const;
  // Closes every connection with the code and reason, ends waiting accepts
  // and refuses new connections. The socket stays open until the last handle
  // and link are gone, so closing connections can finish their exchange.
  void close(std::uint32_t code, std::string_view reason);
  // Decides each new peer whose address is validated, before any handshake;
  // a refused peer gets a connection refusal.
  void set_admission(std::function<bool(const Udp::endpoint&)> admit);
  // Whether an address logged in before: such addresses may take the places
  // kept back from a crowd of unfinished handshakes. Called on the
  // endpoint's strand, only when those places are at stake.
  void set_known(std::function<bool(const asio::ip::address&)> known);
  // The budget the connections accepted from now on count against.
  void set_send_budget(std::shared_ptr<SendBudget> budget);

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

expected<ServerEndpoint, LinkError> server_endpoint(const asio::any_io_executor& ex, const identity::Identity& id,
                                                    const Udp::endpoint& address, ServerOptions options = {});

struct SplitEndpoint {
  ServerEndpoint endpoint;
  std::shared_ptr<direct::SplitSocket> socket;
};
expected<SplitEndpoint, LinkError> server_endpoint_split(const asio::any_io_executor& ex,
                                                         const identity::Identity& id, const Udp::endpoint& address,
                                                         ServerOptions options = {});

// A server endpoint on a socket and TLS configuration of the caller's.
ServerEndpoint server_endpoint_on(std::shared_ptr<net::DatagramSocket> socket, std::shared_ptr<ServerTls> tls,
                                  ServerOptions options = {});

struct ClientOptions {
  TransportConfig transport = transport_config();
  std::string alpn = std::string(kAlpn);
  // The connection's time; the steady clock when none is given.
  std::shared_ptr<korvan::Clock> clock;
};

// The client's own endpoint; the connection keeps it running.
class ClientEndpoint {
 public:
  ClientEndpoint() = default;
  explicit ClientEndpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}
  Udp::endpoint local_endpoint() const;
  // 1 until the connection has ended, its closing period included.
  std::size_t connection_count() const;

 private:
  std::shared_ptr<detail::EndpointCore> core_;
};

struct Connected {
  ClientEndpoint endpoint;
  Link link;
  identity::PublicKey server_key;
};

// Opens one connection on a UDP socket of its own bound to the unspecified
// address of the server address's family. The caller bounds the time.
asio::awaitable<Result<Connected>> connect(Udp::endpoint server, std::optional<std::string> expected_fingerprint,
                                           ClientOptions options);
// (Coroutines take no default arguments: GCC 12 copies those into the frame bitwise.)
asio::awaitable<Result<Connected>> connect(Udp::endpoint server, std::optional<std::string> expected_fingerprint);
// The same over a datagram socket of the caller's (for example a relay allocation).
asio::awaitable<Result<Connected>> connect_over(std::shared_ptr<net::DatagramSocket> socket, Udp::endpoint server,
                                                std::optional<std::string> expected_fingerprint,
                                                ClientOptions options);

}  // namespace korvan::quic

namespace korvan::tls {

// "X25519MLKEM768" where the TLS library offers it, else "X25519".
std::string_view key_exchange_group();
// The TLS library's priority string both ends use.
const std::string& priority();

// 32 bytes exported with "EXPORTER-korvan-auth" and an empty context.
link::Result<std::array<std::uint8_t, 32>> auth_exporter(const link::Link& link);

}  // namespace korvan::tls
