/*
 * Small building blocks for the session code: a rate limit, a cancellable wait, error answers,
 * names for people and the check on display names. Errors take two ways out: send_error pushes
 * straight into a queue and so works before a session exists, as during the login, while
 * reply_error addresses a session through the State.
 */
#include "common.hpp"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "korvan/base/unicode.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/blackbox.hpp"

namespace korvan::session {

bool RateBucket::take(std::chrono::steady_clock::time_point now) {
  double elapsed = now > last ? std::chrono::duration<double>(now - last).count() : 0.0;
  last = now;
  // Refills by the time passed, up to capacity, then takes one whole token. At rate 1 with 0.5
  // tokens left, a call 0.25 s later has 0.75 and is refused but keeps it; another 0.25 s later it
  // has 1.0, passes and leaves 0.
  tokens = std::min(capacity, tokens + elapsed * rate);
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

Waits default_waits() { return Waits{}; }

asio::awaitable<void> Waits::sleep(std::chrono::milliseconds d) const {
  auto ex = co_await asio::this_coro::executor;
  const std::shared_ptr<korvan::Clock> c = clock ? clock : korvan::system_clock();
  // The clock's timer wakes this wait; held weakly, as the wait may be
  // cancelled (its race lost) before a wake-up already on its way runs.
  auto woken = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  auto timer = c->timer(ex);
  timer->arm(c->now() + d, [weak = std::weak_ptr<asio::steady_timer>(woken)] {
    if (auto w = weak.lock()) w->cancel();
  });
  std::error_code ec;
  // woken never expires by itself, so a wake-up arrives as a cancelled wait; ec takes that error,
  // which would otherwise be thrown out of every normal sleep.
  co_await woken->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void send_error(server::SendQueue& queue, std::uint32_t request_id, ErrorCode code, std::string_view text) {
  queue.try_push(server::OutItem{proto::Error{wire(code), std::string(text)}, request_id});
}

void reply_error(State& s, std::uint32_t session, std::uint32_t request_id, ErrorCode code, std::string_view text) {
  state::send(s, session, request_id, proto::Error{wire(code), std::string(text)});
}

void reply_error(State& s, std::uint32_t session, std::uint32_t request_id, proto::Error refusal) {
  state::send(s, session, request_id, std::move(refusal));
}

std::string fingerprint_text(ByteSpan key) {
  auto k = identity::parse_public_key(key);
  if (!k) return {};
  return identity::fingerprint(k->bytes());
}

std::string display_name(const State& s, std::uint32_t session) {
  const auto* e = s.sessions().find(session);
  return e ? e->user.display_name : std::string();
}

std::string actor_label(const State& s, std::uint32_t session) {
  const auto* e = s.sessions().find(session);
  if (!e) return {};
  // A key that does not parse gives an empty fingerprint, and the label then ends in empty
  // parentheses.
  return e->user.display_name + " (" + fingerprint_text(e->user.identity_key).substr(0, 8) + ")";
}

bool display_name_valid(std::string_view name) {
  if (name.empty() || trim_white_space(name) != name) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = c;
    // Decoded because the limit counts code points, not bytes, and the controls from 0x80 to 0x9F
    // take two bytes in UTF-8: C2 85 gives (2 << 6) | 5 = 0x85 and is refused, while C3 A9 gives
    // 0xE9 and counts as one character.
    if (len == 2) cp = ((c & 0x1F) << 6) | (name[i + 1] & 0x3F);
    else if (len == 3) cp = ((c & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F);
    else if (len == 4)
      cp = ((c & 0x07) << 18) | ((name[i + 1] & 0x3F) << 12) | ((name[i + 2] & 0x3F) << 6) | (name[i + 3] & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    i += len;
    if (++count > 32) return false;
  }
  return true;
}

void record(Server& server, std::string who, std::string action, json::Value detail) {
  server.with_blackbox([&](server::BlackBox& b) { b.append(std::move(who), std::move(action), std::move(detail)); });
}

}  // namespace korvan::session
