#pragma once
// QUIC over a TURN allocation: the server endpoint on a TurnSocket, and the
// first TURN server of a set of credentials that gives an allocation.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "korvan/net/broker.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/turn/socket.hpp"

namespace korvan::quic {

// The server's own QUIC and TLS configuration on the relayed socket. Nothing is spawned.
expected<ServerEndpoint, LinkError> relay_endpoint(std::shared_ptr<turn::TurnSocket> socket,
                                                   const identity::Identity& identity, ServerOptions options = {});

}  // namespace korvan::quic

namespace korvan::broker {

struct ConnectTurnOptions {
  Resolver resolve;                       // the system's when empty
  std::shared_ptr<korvan::Clock> clock;      // the steady clock when empty
  asio::any_io_executor blocking;         // for the name lookups: the program's pool
};

// Tries the credentials' TURN servers in order; the first allocation wins.
// The last server's failure, or no_server when none could be tried.
asio::awaitable<expected<std::shared_ptr<turn::TurnSocket>, turn::TurnError>> connect_turn(TurnCredentials credentials,
                                                                                          ConnectTurnOptions options);

}  // namespace korvan::broker
