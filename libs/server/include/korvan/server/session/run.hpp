#pragma once
// The task of one client connection.
#include <asio/awaitable.hpp>
#include <memory>

#include "korvan/net/link.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::session {

// Serves the connection: the login, then the session, which the
// connection's callbacks carry on after the task has ended. `hold` is kept
// until the connection is over. Never reports an error.
asio::awaitable<void> run(Link link, std::shared_ptr<server::Server> server, bool via_relay,
                          std::shared_ptr<const void> hold = nullptr);

}  // namespace korvan::session
