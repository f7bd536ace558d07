// The relay broker's two requests: "relay/server" and "relay/peers".
#include "coro_warnings.hpp"
#include <algorithm>

#include "korvan/base/encoding.hpp"
#include "korvan/server/relay/relay.hpp"

namespace korvan::relay {

// Waits 80 percent of the lifetime, as t * 800 ms, but at least a minute: 600 s gives 480 s, while
// 60 s would give 48 s and is raised to 60 s.
std::chrono::nanoseconds renew_delay(std::uint64_t ttl) {
  // A longer lifetime is no lifetime the broker means; 2^32 s keeps the arithmetic whole.
  const std::uint64_t t = std::clamp<std::uint64_t>(ttl, 1, std::uint64_t{1} << 32);
  // At the upper limit this is about 3.4e18 ns, which still fits in 64 signed bits for the
  // comparison below.
  const auto delay = std::chrono::milliseconds(t * 800);
  return std::max<std::chrono::nanoseconds>(delay, std::chrono::seconds(60));
}

// With no relayed address the field is set to an empty text. The proof is written in base64url,
// unlike the key, which listing::request writes in plain base64.
json::Value relay_payload(const std::optional<Endpoint>& relayed, const identity::Identity& id,
                          const http::Attestation& rtc, bool want_turn, std::uint64_t unix_s) {
  auto p = listing::request("relay", id, unix_s);
  p.relay = relayed ? address_text(*relayed) : std::string();
  p.rtc = server::records::RtcProof{to_base64url(rtc.hash), to_base64url(rtc.signature), rtc.not_after};
  p.want_turn = want_turn;
  return p.to_json();
}

json::Value peers_payload(const identity::Identity& id, std::uint64_t since, std::uint64_t unix_s) {
  auto p = listing::request("peers", id, unix_s);
  p.since = since;
  return p.to_json();
}

// If want_turn is false the content of the answer does not matter and the optional is empty.
// Otherwise from_json judges a missing "turn" as well as a malformed one, and success means that
// credentials are present.
expected<std::optional<broker::TurnCredentials>, server::Error> read_relay_answer(const json::Value& answer,
                                                                                  bool want_turn) {
  if (!want_turn) return std::optional<broker::TurnCredentials>();
  const json::Value* turn = answer.is_object() ? answer.find("turn") : nullptr;
  auto creds = broker::TurnCredentials::from_json(turn ? *turn : json::Value());
  if (!creds) return unexpected(server::Error::of(server::Error::Kind::list_service, "bad_answer"));
  return creds;
}

// Reads leniently: an answer of the wrong shape gives the defaults, and an entry that is not a
// readable IPv4 address is skipped without losing the others.
PeersAnswer PeersAnswer::from_json(const json::Value& v) {
  PeersAnswer a;
  if (!v.is_object()) return a;
  if (const auto* now = v.find("now"); now && now->kind() == json::Value::Kind::u64) a.now = now->as_u64();
  if (const auto* peers = v.find("peers"); peers && peers->is_array())
    for (const auto& e : peers->as_array())
      if (e.is_string())
        if (auto p = broker::read_ipv4_address(e.as_string())) a.peers.push_back(*p);
  return a;
}

asio::awaitable<expected<std::optional<broker::TurnCredentials>, server::Error>> request_server(
    std::optional<Endpoint> relayed, std::shared_ptr<const identity::Identity> id, const ListService& service,
    http::Attestation rtc, bool want_turn, std::uint64_t unix_s) {
  auto p = relay_payload(relayed, *id, rtc, want_turn, unix_s);
  auto answer = co_await post_signed(std::move(p), id, service, "relay/server");
  if (!answer) co_return unexpected(answer.error());
  co_return read_relay_answer(*answer, want_turn);
}

asio::awaitable<expected<broker::TurnCredentials, server::Error>> request_turn(
    std::optional<Endpoint> relayed, std::shared_ptr<const identity::Identity> id, const ListService& service,
    http::Attestation rtc, std::uint64_t unix_s) {
  auto r = co_await request_server(relayed, id, service, rtc, true, unix_s);
  if (!r) co_return unexpected(r.error());
  // Guards the double dereference below, which opens the expected and then the optional.
  if (!*r) co_return unexpected(server::Error::of(server::Error::Kind::list_service, "bad_answer"));
  co_return std::move(**r);
}

}  // namespace korvan::relay
