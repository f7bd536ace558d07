#pragma once
// The client's way to a server that is reached only through the relay: the
// broker's join, a TURN allocation of our own, the peer report that makes the
// server let us in, and QUIC through the two allocations with the server's
// key pinned; then the renewal of our TURN credentials during the call.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "korvan/base/expected.hpp"
#include "korvan/client/session.hpp"
#include "korvan/net/broker.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/link_error.hpp"

namespace korvan::turn {
class TurnSocket;
}

namespace korvan::client {

inline constexpr std::chrono::milliseconds kRelayAttempt{2500};
inline constexpr std::chrono::seconds kRelayQuicDeadline{10};
inline constexpr std::chrono::milliseconds kRelayRetryPause{300};
inline constexpr std::chrono::seconds kRenewRetry{60};

// What the relay path uses; tests put a fixture broker and their own time behind it.
struct RelayOptions {
  http::Seams seams;
  broker::State* state = nullptr;         // the program's; quic_transport's own when none
  std::shared_ptr<korvan::Clock> clock;      // the steady clock when none
  asio::any_io_executor blocking;         // the program's pool; quic_transport's own when none
  broker::Resolver resolve;               // the TURN hosts' lookup; the system's when empty
};

// Connects through the relay; `alive` expires when the caller no longer
// waits, and the operation then lets go of everything at its next step.
asio::awaitable<expected<Connection, RelayConnectError>> connect_via_broker(std::string base, std::string relay_id,
                                                                          RelayOptions options,
                                                                          std::weak_ptr<void> alive);

// max(ttl, 5) s × 0.8, ttl capped at 2^32 s.
std::chrono::nanoseconds renew_delay(std::uint64_t ttl);

// Fresh TURN credentials from the broker before the old ones run out; ends
// when the socket is gone, its allocation is lost or the server refuses.
asio::awaitable<void> relay_renew(std::string base, std::string relay_id, std::weak_ptr<turn::TurnSocket> socket,
                                  std::uint64_t ttl, RelayOptions options);

// QUIC for plain addresses and the relay path for "relay:" ones. A program
// keeps one and hands it to each session, so that the broker's join spacing
// and block hold across them.
std::shared_ptr<Transport> quic_transport(RelayOptions relay);

}  // namespace korvan::client
