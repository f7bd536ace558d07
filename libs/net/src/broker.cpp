// The broker's requests: posting and judging, the rate limit, join and peer.
#include <algorithm>
#include <charconv>
#include <limits>

#include "korvan/base/encoding.hpp"
#include "korvan/net/broker.hpp"

namespace korvan::broker {

namespace {

constexpr std::uint64_t kDefaultRetry = 60;
constexpr std::uint64_t kMaxRetry = 3600;

std::string http_status(std::uint16_t status) { return "HTTP " + std::to_string(status); }

// Falls back to 60 seconds when the field is missing, negative or no integer. Otherwise the value
// is held to 1 through 3600: 0 becomes 1, and 7200 becomes 3600.
std::uint64_t retry_after(const json::Value& answer) {
  const auto* r = answer.is_object() ? answer.find("retry_after") : nullptr;
  if (!r) return kDefaultRetry;
  std::uint64_t s = 0;
  if (r->kind() == json::Value::Kind::u64) s = r->as_u64();
  else if (r->kind() == json::Value::Kind::i64 && r->as_i64() >= 0) s = static_cast<std::uint64_t>(r->as_i64());
  else return kDefaultRetry;
  return std::clamp<std::uint64_t>(s, 1, kMaxRetry);
}

// Standard Base64 with padding, nothing looser.
std::optional<Bytes> strict_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.find_first_of("-_") != std::string_view::npos) return std::nullopt;
  auto b = from_base64(text);
  // Encoding again and comparing refuses spellings a decoder might let through: "QR==" has stray
  // low bits, and its byte 0x41 encodes back as "QQ==".
  if (!b || to_base64(*b) != text) return std::nullopt;
  return b;
}

}  // namespace

State::State(std::shared_ptr<korvan::Clock> clock) : clock_(clock ? std::move(clock) : korvan::system_clock()) {}

korvan::TimePoint State::time() const { return clock_->now(); }

void State::pause(std::chrono::nanoseconds d) const {
  korvan::pause(*clock_, d);
}

std::optional<std::uint64_t> State::blocked_seconds() {
  const auto t = time();
  std::lock_guard lock(m_);
  if (!blocked_until_ || *blocked_until_ <= t) return std::nullopt;
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(*blocked_until_ - t).count();
  // The cast drops fractions, so 2.9 seconds left reads as 2; the floor of 1 keeps a block with
  // 400 ms left from being reported as 0.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(left));
}

void State::block_for(std::uint64_t seconds) {
  const auto t = time();
  // A time that does not fit the clock is no block we can keep.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(korvan::TimePoint::max() - t).count();
  // Tested before the addition below, which would otherwise overflow the clock's range; a block
  // already set stays as it was.
  if (room < 0 || seconds >= static_cast<std::uint64_t>(room)) return;
  std::lock_guard lock(m_);
  blocked_until_ = t + std::chrono::seconds(seconds);
}

// Reserves the next join time and returns how long to wait for it. Reading and moving `last_join_`
// under one lock gives concurrent callers different slots: three calls at the same instant wait 0,
// one and two times kJoinSpacing. The caller waits after the lock is released.
std::chrono::nanoseconds State::take_join_slot() {
  const auto t = time();
  std::lock_guard lock(m_);
  std::chrono::nanoseconds wait{0};
  if (last_join_ && *last_join_ + kJoinSpacing > t) wait = *last_join_ + kJoinSpacing - t;
  last_join_ = t + wait;
  return wait;
}

std::optional<net::Udp::endpoint> read_ipv4_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto digits = text.substr(colon + 1);
  // At most five digits, so the number always fits `unsigned` and the range test below sees its
  // true value: 70000 parses and is then refused.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  const auto ip = text.substr(0, colon);
  // Four decimal octets only: inet_pton would also take other spellings on some systems.
  int dots = 0;
  for (char c : ip) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return std::nullopt;
  }
  if (dots != 3) return std::nullopt;
  asio::error_code bad;
  auto a = asio::ip::make_address_v4(std::string(ip), bad);
  if (bad) return std::nullopt;
  return net::Udp::endpoint(a, static_cast<std::uint16_t>(port));
}

std::string address_text(const net::Udp::endpoint& e) {
  const auto ip = e.address().to_string();
  return (e.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(e.port());
}

// Turns a reply into its JSON value or an error text. A body that is not JSON gives "HTTP
// <status>" whatever the status, even 200 or 429. The "rate:<seconds>" form built here is what
// note_rate_limit later parses.
expected<json::Value, Error> broker_answer(std::uint16_t status, ByteSpan body) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) return unexpected(http_status(status));
  const auto* e = value->is_object() ? value->find("error") : nullptr;
  const bool rate_text = e && e->is_string() && e->as_string() == "rate";
  // Status 429 counts as a rate limit whatever its error text says; with other statuses the text
  // "rate" decides, except under 200, where the value is handed on as it is.
  if (status == 429 || (status != 200 && rate_text)) return unexpected("rate:" + std::to_string(retry_after(*value)));
  if (status == 200) return std::move(*value);
  if (e && e->is_string()) return unexpected(e->as_string());
  return unexpected(http_status(status));
}

expected<json::Value, Error> broker_post(const std::string& base, std::string_view path, const json::Value& body,
                                         const http::Seams& seams) {
  const std::string url = base + "/" + std::string(path);
  const std::string text = json::compact(body);
  auto raw = http::send_request("POST", url, {}, Bytes(text.begin(), text.end()), kRequestTimeout, kAnswerLimit, seams);
  if (!raw) return unexpected(raw.error().text());
  auto answer = http::read_response(*raw);
  if (!answer) return unexpected(answer.error().text());
  return broker_answer(answer->status, answer->body);
}

// Starts a block from an error such as "rate:60" and ignores every other text, so callers can pass
// any failure. A number that overflows or has trailing characters sets no block.
void note_rate_limit(State& state, std::string_view error) {
  if (error.size() <= 5 || !error.starts_with("rate:")) return;
  std::string_view n = error.substr(5);
  // from_chars takes no leading plus sign, so it is removed first.
  if (n.starts_with('+')) n.remove_prefix(1);
  if (n.empty()) return;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), seconds);
  if (ec != std::errc() || end != n.data() + n.size()) return;
  state.block_for(seconds);
}

expected<JoinAnswer, Error> read_join_answer(const json::Value& answer, const std::string& id) {
  const json::Value& a = answer;
  auto member = [&](std::string_view name) -> const json::Value* { return a.is_object() ? a.find(name) : nullptr; };
  const Error bad = "bad_answer";
  const auto* key = member("key");
  if (!key || !key->is_string()) return unexpected(bad);
  auto key_bytes = strict_base64(key->as_string());
  if (!key_bytes || key_bytes->size() != 32) return unexpected(bad);
  auto parsed = identity::parse_public_key(*key_bytes);
  if (!parsed) return unexpected(bad);
  // The id is the fingerprint of the server's key, so a broker answer with another server's key
  // ends here, under an error of its own instead of "bad_answer".
  if (identity::short_fingerprint(parsed->bytes()) != id) return unexpected(Error("key_mismatch"));
  const auto* relay = member("relay");
  std::optional<net::Udp::endpoint> relayed;
  if (relay && relay->is_string()) relayed = read_ipv4_address(relay->as_string());
  if (!relayed) return unexpected(bad);
  const auto* turn = member("turn");
  auto creds = turn ? TurnCredentials::from_json(*turn) : std::nullopt;
  if (!creds) return unexpected(bad);
  const auto* ticket = member("ticket");
  if (!ticket || !ticket->is_string()) return unexpected(bad);
  return JoinAnswer{std::move(*key_bytes), *parsed, *relayed, std::move(*creds), ticket->as_string()};
}

// Checks for a block before taking a slot, so a blocked call fails at once and does not push later
// joins back. A rate answer is recorded in `state` before it is returned, which makes the
// following joins fail without a request until the block ends.
expected<JoinAnswer, Error> relay_join(const std::string& base, const std::string& id, State& state,
                                       const http::Seams& seams) {
  if (auto left = state.blocked_seconds()) return unexpected("rate:" + std::to_string(*left));
  state.pause(state.take_join_slot());
  // A block that began while this join waited for its slot counts as well.
  if (auto left = state.blocked_seconds()) return unexpected("rate:" + std::to_string(*left));
  auto body = json::Value::object();
  body.set("id", id);
  auto answer = broker_post(base, "relay/join", body, seams);
  if (!answer) {
    note_rate_limit(state, answer.error());
    return unexpected(answer.error());
  }
  return read_join_answer(*answer, id);
}

// Neither waits for a join slot nor stops at a running block, but a rate answer to it blocks later
// joins through the shared `state`. The content of a successful answer is not looked at.
expected<void, Error> relay_peer(const std::string& base, const std::string& ticket, const net::Udp::endpoint& relay,
                                 State& state, const http::Seams& seams) {
  auto body = json::Value::object();
  body.set("relay", address_text(relay));
  body.set("ticket", ticket);
  auto answer = broker_post(base, "relay/peer", body, seams);
  if (!answer) {
    note_rate_limit(state, answer.error());
    return unexpected(answer.error());
  }
  return {};
}

}  // namespace korvan::broker
