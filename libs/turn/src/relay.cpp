#include "coro_warnings.hpp"
#include "korvan/turn/relay.hpp"

#include <spdlog/spdlog.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace korvan::quic {

expected<ServerEndpoint, LinkError> relay_endpoint(std::shared_ptr<turn::TurnSocket> socket,
                                                   const identity::Identity& identity, ServerOptions options) {
  auto cert = server_cert(identity);
  if (!cert) return unexpected(cert.error());
  auto tls = server_config(cert->cert_der, cert->pkcs8_der);
  if (!tls) return unexpected(tls.error());
  return server_endpoint_on(std::move(socket), std::move(*tls), std::move(options));
}

}  // namespace korvan::quic

namespace korvan::broker {

namespace {

std::string text(const net::Udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

}  // namespace

asio::awaitable<expected<std::shared_ptr<turn::TurnSocket>, turn::TurnError>> connect_turn(TurnCredentials credentials,
                                                                                          ConnectTurnOptions options) {
  auto blocking = options.blocking;
  auto clock = options.clock ? options.clock : korvan::system_clock();
  auto lookup = asio::co_spawn(
      blocking,
      [urls = credentials.urls, resolve = options.resolve]() -> asio::awaitable<std::vector<net::Udp::endpoint>> {
        co_return turn_servers(urls, resolve);
      },
      asio::use_awaitable);
  std::vector<net::Udp::endpoint> servers;
  try {
    servers = co_await std::move(lookup);
  } catch (const std::exception& e) {
    co_return unexpected(turn::TurnError{turn::TurnError::Kind::no_server, e.what(), {}});
  }
  turn::TurnError last{turn::TurnError::Kind::no_server, "no usable TURN server", {}};
  for (const auto& server : servers) {
    auto op = turn::TurnSocket::connect(server, credentials.username, credentials.credential, clock);
    auto r = co_await std::move(op);
    if (r) co_return std::move(*r);
    last = r.error();
    SPDLOG_INFO("korvan_net::broker: TURN server not usable server={} error={}", text(server), last.text());
  }
  co_return unexpected(last);
}

}  // namespace korvan::broker
