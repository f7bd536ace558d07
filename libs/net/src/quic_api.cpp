// The public QUIC operations: server endpoints, connecting, the exporter.
#include "coro_warnings.hpp"
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "korvan/net/udp_socket.hpp"
#include "quic_endpoint.hpp"
#include "quic_link.hpp"

namespace korvan::quic {

using detail::Completion;
using detail::EndpointCore;

// Handles are counted on the core: one is added here and the destructor drops it. A moved-from
// handle has no core and so drops nothing.
ServerEndpoint::ServerEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {
  if (core_) core_->add_handle();
}

ServerEndpoint& ServerEndpoint::operator=(ServerEndpoint&& o) noexcept {
  if (this != &o) {
    // The old core loses its handle before the pointer is overwritten. The count on the new core
    // stays the same, as the handle passes over from o.
    if (core_) core_->drop_handle();
    core_ = std::move(o.core_);
  }
  return *this;
}

ServerEndpoint::~ServerEndpoint() {
  if (core_) core_->drop_handle();
}

// The lambda holds its own pointer to the core, so a waiting accept does not depend on this
// endpoint object staying alive. The work runs on the core's strand.
asio::awaitable<Result<Link>> ServerEndpoint::accept() {
  auto core = core_;
  return detail::on_strand<Result<Link>>(
      core->strand(), [core](Completion<Result<Link>> done) { core->accept(std::move(done)); },
      unexpected(detail::cancelled_error()));
}

// Needs a core, so it must not be called on a handle that has been moved from.
Udp::endpoint ServerEndpoint::local_endpoint() const { return core_->local(); }
std::size_t ServerEndpoint::connection_count() const { return core_->connection_count(); }
// Unlike the server's, this one answers 0 for a handle without a core.
std::size_t ClientEndpoint::connection_count() const { return core_ ? core_->connection_count() : 0; }

// Returns at once; serving stops when the strand gets to the posted call. The reason is copied
// into Bytes because the caller's view may be gone by then.
void ServerEndpoint::close(std::uint32_t code, std::string_view reason) {
  asio::post(core_->strand(), [core = core_, code, r = Bytes(as_bytes(reason).begin(), as_bytes(reason).end())] {
    core->stop_serving(code, r);
  });
}

// Posted like close, so the core's state is changed on its strand. The new check applies from when
// that handler runs, not from when this returns. The lambda is mutable so that the function can be
// moved out of it.
void ServerEndpoint::set_admission(std::function<bool(const Udp::endpoint&)> admit) {
  asio::post(core_->strand(), [core = core_, a = std::move(admit)]() mutable { core->set_admission(std::move(a)); });
}

void ServerEndpoint::set_send_budget(std::shared_ptr<SendBudget> budget) {
  asio::post(core_->strand(), [core = core_, b = std::move(budget)]() mutable { core->set_send_budget(std::move(b)); });
}

void ServerEndpoint::set_known(std::function<bool(const asio::ip::address&)> known) {
  asio::post(core_->strand(), [core = core_, k = std::move(known)]() mutable { core->set_known(std::move(k)); });
}

Udp::endpoint ClientEndpoint::local_endpoint() const { return core_->local(); }

namespace {

// Shared by the plain and the split server. The core gets its TLS configuration and options before
// it starts.
std::shared_ptr<EndpointCore> make_server_core(std::shared_ptr<net::DatagramSocket> socket,
                                               std::shared_ptr<ServerTls> tls, ServerOptions options) {
  // The clock is read here, before options is moved away on the next line.
  auto core = std::make_shared<EndpointCore>(std::move(socket), true, options.clock);
  core->set_server(std::move(tls), std::move(options));
  core->start();
  return core;
}

// Derives the certificate and its key from the identity; an error from either step goes to the
// caller.
expected<std::shared_ptr<ServerTls>, LinkError> make_tls(const identity::Identity& id) {
  auto cert = server_cert(id);
  if (!cert) return unexpected(cert.error());
  return server_config(cert->cert_der, cert->pkcs8_der);
}

}  // namespace

ServerEndpoint server_endpoint_on(std::shared_ptr<net::DatagramSocket> socket, std::shared_ptr<ServerTls> tls,
                                  ServerOptions options) {
  return ServerEndpoint(make_server_core(std::move(socket), std::move(tls), std::move(options)));
}

// The TLS configuration comes before the socket, so a certificate failure returns without having
// bound a port.
expected<ServerEndpoint, LinkError> server_endpoint(const asio::any_io_executor& ex, const identity::Identity& id,
                                                    const Udp::endpoint& address, ServerOptions options) {
  auto tls = make_tls(id);
  if (!tls) return unexpected(tls.error());
  auto sock = net::UdpSocket::bind(ex, address);
  if (!sock) return unexpected(LinkError::io_error(sock.error()));
  return server_endpoint_on(std::move(*sock), std::move(*tls), std::move(options));
}

// As server_endpoint, but a SplitSocket sits between the UDP socket and the core. The caller gets
// both, and the split socket asks the core whether an address is one of its QUIC peers.
expected<SplitEndpoint, LinkError> server_endpoint_split(const asio::any_io_executor& ex,
                                                         const identity::Identity& id, const Udp::endpoint& address,
                                                         ServerOptions options) {
  auto tls = make_tls(id);
  if (!tls) return unexpected(tls.error());
  auto sock = net::UdpSocket::bind(ex, address);
  if (!sock) return unexpected(LinkError::io_error(sock.error()));
  auto split = direct::SplitSocket::create(std::shared_ptr<net::DatagramSocket>(std::move(*sock)));
  // Both users of the clock get the same one; this must precede the move of options below.
  split->set_clock(options.clock);
  auto core = make_server_core(split, std::move(*tls), std::move(options));
  // Asked on the endpoint's strand, where the receive path runs.
  std::weak_ptr<EndpointCore> weak = core;
  split->set_quic_peer_check([weak](const Udp::endpoint& e) {
    auto core = weak.lock();
    return core && core->is_peer(e);
  });
  return SplitEndpoint{ServerEndpoint(core), std::move(split)};
}

namespace detail {

// Starts the client and waits for the handshake on the core's strand. The parameters are taken by
// value, so they outlive the suspension.
asio::awaitable<Result<void>> client_handshake(std::shared_ptr<EndpointCore> core, std::shared_ptr<Conn> conn,
                                               Udp::endpoint server, std::optional<std::string> expected,
                                               std::string alpn) {
  auto op = on_strand<Result<void>>(
      core->strand(),
      [core, conn, server, expected = std::move(expected), alpn = std::move(alpn)](
          Completion<Result<void>> done) mutable {
        auto init = core->start_client(conn, server, std::move(expected), alpn);
        // A start that fails at once completes the operation here, as there is no handshake to
        // wait for.
        if (!init) {
          done.complete(init);
          return;
        }
        conn->wait_handshake(std::move(done));
      },
      unexpected(LinkError::connect("operation cancelled")));
  auto r = co_await std::move(op);
  // Closes the connection after a failed start, a failed handshake or a cancelled wait, so that it
  // is not left half open.
  if (!r) conn->close_from_user(0, {});
  co_return r;
}

}  // namespace detail

// Runs a whole client connection over a given socket: it starts a core, does the handshake, then
// checks that the server showed its key. On success the caller gets the endpoint handle, the link
// and that key together.
asio::awaitable<Result<Connected>> connect_over(std::shared_ptr<net::DatagramSocket> socket, Udp::endpoint server,
                                                std::optional<std::string> expected_fingerprint,
                                                ClientOptions options) {
  auto core = std::make_shared<EndpointCore>(std::move(socket), false, options.clock);
  core->start();
  ClientEndpoint handle(core);
  // Holds a handle on the core while this coroutine runs. Drop gives it back on each way out, also
  // when the frame is destroyed while suspended.
  core->add_handle();
  struct Drop {
    std::shared_ptr<EndpointCore> core;
    ~Drop() { core->drop_handle(); }
  } drop{core};
  auto conn = std::make_shared<detail::Conn>(*core, core->strand(), false, options.transport);
  // Built outside the co_await: GCC 12 destroys temporaries of a co_await
  // operand twice.
  auto op = detail::client_handshake(core, conn, server, expected_fingerprint, options.alpn);
  auto r = co_await std::move(op);
  if (!r) {
    // A changed server key is read from the connection's close info, so that the error can carry
    // both the expected and the seen fingerprint. Either is empty if not known.
    const auto info = conn->close_info();
    if (info && info->kind == link::CloseInfo::Kind::ServerKeyChanged) {
      auto seen = conn->seen_server_key();
      co_return unexpected(LinkError::server_key_changed(expected_fingerprint.value_or(""),
                                                         seen ? identity::fingerprint(seen->bytes()) : ""));
    }
    co_return unexpected(r.error());
  }
  auto seen = conn->seen_server_key();
  // A finished handshake without a key is refused and closed, because Connected must carry the
  // key.
  if (!seen) {
    conn->close_from_user(0, {});
    co_return unexpected(LinkError::tls("server showed no key"));
  }
  Link link(detail::make_quic_link(core, conn));
  co_return Connected{std::move(handle), std::move(link), *seen};
}

asio::awaitable<Result<Connected>> connect(Udp::endpoint server, std::optional<std::string> expected_fingerprint,
                                           ClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // The wildcard address must be of the server's family, since an IPv4 socket cannot send to an
  // IPv6 address. Port 0 lets the system choose a free port.
  const Udp::endpoint any(server.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                   : asio::ip::address(asio::ip::address_v4::any()),
                          0);
  auto sock = net::UdpSocket::bind(ex, any);
  if (!sock) co_return unexpected(LinkError::io_error(sock.error()));
  auto op = connect_over(std::move(*sock), server, std::move(expected_fingerprint), std::move(options));
  co_return co_await std::move(op);
}

// Not a coroutine itself: it passes on the awaitable of the overload above, which takes its
// options by value, so the temporary does not dangle.
asio::awaitable<Result<Connected>> connect(Udp::endpoint server, std::optional<std::string> expected_fingerprint) {
  return connect(server, std::move(expected_fingerprint), ClientOptions{});
}

}  // namespace korvan::quic

namespace korvan::tls {

// Gives the same error for an empty link, for one that is not QUIC and for a QUIC link whose
// exporter yields nothing. The empty test comes first, so kind() is not asked of an empty link.
link::Result<std::array<std::uint8_t, 32>> auth_exporter(const link::Link& l) {
  if (!l || l.kind() != link::Link::Kind::Quic) return unexpected(link::LinkError::tls("TLS exporter not available"));
  auto v = l.impl().auth_exporter();
  if (!v) return unexpected(link::LinkError::tls("TLS exporter not available"));
  return *v;
}

}  // namespace korvan::tls
