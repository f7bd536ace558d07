#pragma once
// The client side of the relay broker: the list service's address, the
// posting and judging of broker requests with the broker's rate limit, the
// join and peer requests, the TURN credentials record and the TURN server
// addresses its URLs name. Every request blocks its thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/net/datagram_socket.hpp"
#include "korvan/net/http.hpp"

namespace korvan::broker {

// The maker's web host: the list service, the broker and the browser client.
#define KORVAN_MAKER_HOST "korvan.app"
// The list service when KORVAN_LIST_URL names none.
inline constexpr std::string_view kDefaultListUrl = "https://" KORVAN_MAKER_HOST "/wp-json/orvelnet/v1/korvan/servers";
inline constexpr std::chrono::seconds kRequestTimeout{20};
inline constexpr std::size_t kAnswerLimit = 0x400000;
inline constexpr std::chrono::seconds kJoinSpacing{10};

// KORVAN_LIST_URL trimmed and without trailing "/", else the built-in address.
std::string server_list_url();

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::uint64_t ttl = 3600;  // seconds

  static std::optional<TurnCredentials> from_json(const json::Value& v);
  bool operator==(const TurnCredentials&) const = default;
};

// A name lookup: every address of host (the system's resolver when empty).
using Resolver = std::function<std::vector<asio::ip::address>(const std::string& host, std::uint16_t port)>;

// The UDP TURN servers of the URLs, first IPv4 address each, without
// repeats, port 3478 first, then 443, then the rest. Blocks on the lookups.
std::vector<net::Udp::endpoint> turn_servers(const std::vector<std::string>& urls, const Resolver& resolve = {});

// Errors are plain texts, shown and logged as they are.
using Error = std::string;

// The broker's block time and the spacing of joins. The program keeps one
// and passes it in; tests make their own on a clock of their own.
class State {
 public:
  explicit State(std::shared_ptr<korvan::Clock> clock = korvan::system_clock());

  korvan::TimePoint time() const;
  // Blocks the thread until the clock has moved on by d.
  void pause(std::chrono::nanoseconds d) const;
  // Whole seconds left of the block (at least 1), none when there is none.
  std::optional<std::uint64_t> blocked_seconds();
  void block_for(std::uint64_t seconds);
  // How long to wait for the next free join slot, which is taken.
  std::chrono::nanoseconds take_join_slot();

 private:
  std::shared_ptr<korvan::Clock> clock_;
  std::mutex m_;  // never held across a sleep or a request
  std::optional<korvan::TimePoint> blocked_until_;
  std::optional<korvan::TimePoint> last_join_;
};

// The answer of the broker or list service: its JSON, or "rate:<s>", its
// "error" text or "HTTP <status>".
expected<json::Value, Error> broker_answer(std::uint16_t status, ByteSpan body);
// POSTs the compact JSON body to base + "/" + path.
expected<json::Value, Error> broker_post(const std::string& base, std::string_view path, const json::Value& body,
                                         const http::Seams& seams = {});
// A "rate:<s>" text blocks further joins for that long; any other text is ignored.
void note_rate_limit(State& state, std::string_view error);

struct JoinAnswer {
  Bytes key_bytes;
  identity::PublicKey key;
  net::Udp::endpoint relay;  // the server's relayed address, IPv4
  TurnCredentials turn;
  std::string ticket;
};

// The checks of a join answer, in order: "bad_answer" or "key_mismatch".
expected<JoinAnswer, Error> read_join_answer(const json::Value& answer, const std::string& id);
// Asks for the server with this relay id; joins are spaced 10 s apart and
// none is sent while the broker's block lasts.
expected<JoinAnswer, Error> relay_join(const std::string& base, const std::string& id, State& state,
                                       const http::Seams& seams = {});
// Tells the broker the client's own relayed address so the server lets it in.
expected<void, Error> relay_peer(const std::string& base, const std::string& ticket, const net::Udp::endpoint& relay,
                                 State& state, const http::Seams& seams = {});

// "1.2.3.4:5" or "[::1]:5".
std::string address_text(const net::Udp::endpoint& e);
// "a.b.c.d:port" with four decimal octets, nothing else.
std::optional<net::Udp::endpoint> read_ipv4_address(std::string_view text);

}  // namespace korvan::broker
