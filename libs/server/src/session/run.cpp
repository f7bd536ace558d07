#include "korvan/server/session/run.hpp"

#include "korvan/server/core/server.hpp"

namespace korvan::session {

// Until logins are served, a connection is held open (keep-alive does the
// rest) and ends when the client or the server closes it.
asio::awaitable<void> run(Link link, std::shared_ptr<server::Server> server, bool via_relay) {
  (void)server;
  (void)via_relay;
  for (;;) {
    auto d = co_await link::read_datagram(link);
    if (!d) break;
  }
}

}  // namespace korvan::session
