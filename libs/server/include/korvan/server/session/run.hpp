#pragma once
// The task of one client connection.
#include <asio/awaitable.hpp>
#include <memory>

#include "korvan/net/link.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::session {

// Serves the connection until it is over; never reports an error.
asio::awaitable<void> run(Link link, std::shared_ptr<server::Server> server, bool via_relay);

}  // namespace korvan::session
