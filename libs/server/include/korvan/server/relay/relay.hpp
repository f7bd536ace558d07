#pragma once
// The relay: while the listing is "private" or "open" and approved, one TURN
// allocation on the maker's relay with the broker's credentials, QUIC and
// WebRTC guests served on its relayed address, the players the broker names
// permitted, and the credentials renewed before they run out.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvan/net/broker.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/web_cert.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/relay/list_service.hpp"
#include "korvan/turn/relay.hpp"
#include "korvan/turn/socket.hpp"

namespace korvan::server {
class Server;
struct ServerHandle;
}  // namespace korvan::server

namespace korvan::relay {

using Endpoint = asio::ip::udp::endpoint;
using RtcCert = std::shared_ptr<const http::BrowserCert>;

inline constexpr std::chrono::seconds kPass{3};
inline constexpr std::chrono::seconds kBackOff{120};
// Below this many free channel numbers a relay is replaced: its peers only grow.
inline constexpr std::size_t kMinFreeChannels = 64;

// 4/5 of the ttl (at least 1 s), never under 60 s; ttls beyond 2^32 s count as 2^32 s.
std::chrono::nanoseconds renew_delay(std::uint64_t ttl);
// "a.b.c.d:port" or "[v6]:port".
using broker::address_text;

json::Value relay_payload(const std::optional<Endpoint>& relayed, const identity::Identity& id,
                          const http::Attestation& rtc, bool want_turn, std::uint64_t unix_s);
json::Value peers_payload(const identity::Identity& id, std::uint64_t since, std::uint64_t unix_s);

// The "relay/server" answer: credentials only when asked for ("bad_answer" without usable ones).
expected<std::optional<broker::TurnCredentials>, server::Error> read_relay_answer(const json::Value& answer,
                                                                                  bool want_turn);
// The "relay/peers" answer: the IPv4 peers in answer order, and the next cursor when given.
struct PeersAnswer {
  std::vector<Endpoint> peers;
  std::optional<std::uint64_t> now;
  static PeersAnswer from_json(const json::Value& v);
};

asio::awaitable<expected<std::optional<broker::TurnCredentials>, server::Error>> request_server(
    std::optional<Endpoint> relayed, std::shared_ptr<const identity::Identity> id, const ListService& service,
    http::Attestation rtc, bool want_turn, std::uint64_t unix_s);
asio::awaitable<expected<broker::TurnCredentials, server::Error>> request_turn(
    std::optional<Endpoint> relayed, std::shared_ptr<const identity::Identity> id, const ListService& service,
    http::Attestation rtc, std::uint64_t unix_s);

// One TURN allocation in use, with what runs on it.
struct Relay {
  std::shared_ptr<turn::TurnSocket> socket;
  std::shared_ptr<quic::ServerEndpoint> endpoint;
  // The QUIC and WebRTC accept loops; each holds the list until it has finished.
  std::shared_ptr<std::list<asio::cancellation_signal>> loops = std::make_shared<std::list<asio::cancellation_signal>>();
  std::shared_ptr<std::atomic<std::uint32_t>> rtc_live = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unordered_set<Endpoint, net::EndpointHash, net::EndpointEq> permitted;
  std::uint64_t baseline = 0;
  korvan::TimePoint renew_deadline{};

  Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Closes with "relay closed" unless closed before.
  ~Relay();
  // Ends both loops and closes the endpoint with code 0 and the reason; the
  // socket goes with the last handle.
  void close(std::string_view reason);
  bool carries_guests() const;

 private:
  std::atomic<bool> closed_{false};
};

// The relays of a server, so its stop closes their endpoints with its own reason.
void close_all(server::Server& server, std::string_view reason);

// The WebRTC side of a relay on its socket: a listener fed from the socket's
// side channel, and the accept loop with its live count.
void start_rtc(const asio::any_io_executor& ex, Relay& relay, RtcCert cert, std::shared_ptr<server::Server> server,
               std::shared_ptr<korvan::Clock> clock);

struct RelayOptions {
  ListService service;
  std::shared_ptr<korvan::Clock> clock;  // the pauses, renewal deadlines and TURN sockets; steady when empty
  broker::ConnectTurnOptions turn;
  // The WebRTC certificate; the server's own when empty.
  std::function<expected<RtcCert, server::Error>(server::Server&)> load_cert;
};

// Runs until the server is gone (or the task is cancelled).
asio::awaitable<void> task(std::weak_ptr<server::Server> server, std::shared_ptr<const identity::Identity> id,
                           RelayOptions options);

struct SpawnOptions {
  asio::any_io_executor blocking;  // the program's pool for the list service and the TURN lookups
  http::Seams seams;
  std::shared_ptr<korvan::Clock> clock;
  broker::ConnectTurnOptions turn;
  // What the listing task runs once the list approves an open listing; the
  // administration's, which stands above the relay.
  std::function<void()> on_open_approved;
};

// Starts the relay task and the listing task for a started server; both end
// with it, and the stop cancels them with the server's other tasks.
void spawn(const asio::any_io_executor& ex, server::ServerHandle& handle, const identity::Identity& id,
           std::string list_url, SpawnOptions options = {});

}  // namespace korvan::relay
