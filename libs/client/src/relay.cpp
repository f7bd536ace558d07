// Connecting through the relay and renewing the TURN credentials.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvan/client/relay.hpp"

#include <spdlog/spdlog.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "korvan/client/signal.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/turn/relay.hpp"
#include "korvan/turn/socket.hpp"

namespace korvan::client {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTaskFailed = "background task failed";

// A blocking job on the pool. The job holds only its inputs; when the
// awaiting side is gone by the time it finishes, its result is dropped.
// Nothing when the job threw.
template <class T>
struct Mailbox {
  std::mutex m;
  bool waiting = true;
  bool done = false;
  std::optional<T> value;
  asio::any_io_executor ex;
  std::weak_ptr<Signal> wake;
};

template <class T, class F>
asio::awaitable<std::optional<T>> run_blocking(asio::any_io_executor pool, F fn) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Signal>(ex);
  auto box = std::make_shared<Mailbox<T>>();
  box->ex = ex;
  box->wake = wake;
  struct Leave {
    std::shared_ptr<Mailbox<T>> box;
    ~Leave() {
      std::lock_guard lock(box->m);
      box->waiting = false;
    }
  } leave{box};
  asio::post(pool, [box, fn = std::move(fn)]() mutable {
    std::optional<T> v;
    try {
      v.emplace(fn());
    } catch (...) {
    }
    std::lock_guard lock(box->m);
    if (!box->waiting) return;
    box->value = std::move(v);
    box->done = true;
    asio::post(box->ex, [w = box->wake] {
      if (auto s = w.lock()) s->raise();
    });
  });
  for (;;) {
    {
      std::lock_guard lock(box->m);
      if (box->done) co_return std::move(box->value);
    }
    co_await wake->wait();
  }
}

asio::awaitable<void> sleep_until(korvan::Clock& clock, korvan::TimePoint at) {
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Signal>(ex);
  auto timer = clock.timer(ex);
  timer->arm(at, [w = std::weak_ptr<Signal>(wake)] {
    if (auto s = w.lock()) s->raise();
  });
  co_await wake->wait();
}

// A few turns of the loop, so an endpoint let go of runs its shutdown before
// the next one takes over the socket.
asio::awaitable<void> settle(const asio::any_io_executor& ex) {
  for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
}

RelayConnectError broker_error(std::string t) { return {RelayConnectError::Kind::Broker, std::move(t), {}}; }
RelayConnectError turn_error(std::string t) { return {RelayConnectError::Kind::Turn, std::move(t), {}}; }
RelayConnectError quic_error(LinkError e) { return {RelayConnectError::Kind::Quic, {}, std::move(e)}; }

struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : wake(ex) {}
  Signal wake;
  std::optional<quic::Result<quic::Connected>> result;
  bool expired = false;
  asio::cancellation_signal cancel;
};

// One QUIC handshake through the relay, bounded; nothing when it ran out of
// time (the attempt is then cancelled and has let go of the socket).
asio::awaitable<std::optional<quic::Result<quic::Connected>>> attempt(std::shared_ptr<turn::TurnSocket> socket,
                                                                      net::Udp::endpoint to, std::string expected,
                                                                      std::shared_ptr<korvan::Clock> clock,
                                                                      korvan::TimePoint limit) {
  auto ex = co_await asio::this_coro::executor;
  auto a = std::make_shared<Attempt>(ex);
  quic::ClientOptions options;
  options.clock = clock;
  asio::co_spawn(
      ex,
      [](std::shared_ptr<turn::TurnSocket> socket, net::Udp::endpoint to, std::string expected,
         quic::ClientOptions options, std::shared_ptr<Attempt> a) -> asio::awaitable<void> {
        auto op = quic::connect_over(std::move(socket), to, std::move(expected), std::move(options));
        auto r = co_await std::move(op);
        a->result.emplace(std::move(r));
        a->wake.raise();
      }(std::move(socket), to, std::move(expected), std::move(options), a),
      asio::bind_cancellation_slot(a->cancel.slot(), asio::detached));
  auto timer = clock->timer(ex);
  timer->arm(limit, [w = std::weak_ptr<Attempt>(a)] {
    if (auto a = w.lock()) {
      a->expired = true;
      a->wake.raise();
    }
  });
  while (!a->result && !a->expired) co_await a->wake.wait();
  timer->cancel();
  if (a->result) co_return std::move(*a->result);
  a->cancel.emit(asio::cancellation_type::terminal);
  while (!a->result) co_await a->wake.wait();
  // Late success counts as nothing: the connection goes with it.
  co_return std::nullopt;
}

}  // namespace

std::string RelayConnectError::text() const {
  switch (kind) {
    case Kind::Broker: return message;
    case Kind::Turn: return "TURN: " + message;
    case Kind::Quic: return quic.text();
  }
  return message;
}

std::chrono::nanoseconds renew_delay(std::uint64_t ttl) {
  const std::uint64_t t = std::clamp<std::uint64_t>(ttl, 5, std::uint64_t{1} << 32);
  return std::chrono::milliseconds(t * 800);  // 4/5 of t seconds, exactly
}

asio::awaitable<expected<Connection, RelayConnectError>> connect_via_broker(std::string base, std::string relay_id,
                                                                          RelayOptions options,
                                                                          std::weak_ptr<void> alive) {
  auto ex = co_await asio::this_coro::executor;
  auto clock = options.clock ? options.clock : korvan::system_clock();
  options.clock = clock;
  const auto pool = options.blocking;
  broker::State* state = options.state;
  const auto abandoned = broker_error("cancelled");

  // Built outside the co_await: GCC 12 destroys temporaries of a co_await operand twice.
  auto join_op = run_blocking<expected<broker::JoinAnswer, broker::Error>>(
      pool, [base, relay_id, state, seams = options.seams] { return broker::relay_join(base, relay_id, *state, seams); });
  auto joined = co_await std::move(join_op);
  if (!joined) co_return unexpected(broker_error(std::string(kTaskFailed)));
  if (!*joined) co_return unexpected(broker_error((*joined).error()));
  if (alive.expired()) co_return unexpected(abandoned);
  broker::JoinAnswer join = std::move(**joined);

  broker::ConnectTurnOptions turn_options{options.resolve, clock, pool};
  auto turn_op = broker::connect_turn(join.turn, turn_options);
  auto socket = co_await std::move(turn_op);
  if (!socket) co_return unexpected(turn_error(socket.error().text()));
  if (alive.expired()) co_return unexpected(abandoned);

  auto peer_op = run_blocking<expected<void, broker::Error>>(
      pool, [base, ticket = join.ticket, relayed = (*socket)->relayed(), state, seams = options.seams] {
        return broker::relay_peer(base, ticket, relayed, *state, seams);
      });
  auto reported = co_await std::move(peer_op);
  if (!reported) co_return unexpected(broker_error(std::string(kTaskFailed)));
  if (!*reported) co_return unexpected(broker_error((*reported).error()));

  const std::string expected = identity::fingerprint(join.key.bytes());
  (*socket)->permit(join.relay);
  const auto deadline = clock->now() + kRelayQuicDeadline;
  LinkError last = LinkError::connect("relay did not answer");
  while (clock->now() < deadline) {
    if (alive.expired()) co_return unexpected(abandoned);
    auto op = attempt(*socket, join.relay, expected, clock, std::min(deadline, clock->now() + kRelayAttempt));
    auto r = co_await std::move(op);
    if (!r) {
      last = LinkError::connect("relay did not answer");
      co_await settle(ex);
      continue;
    }
    if (*r) {
      auto c = std::move(**r);
      asio::co_spawn(ex, relay_renew(base, relay_id, *socket, join.turn.ttl, options), asio::detached);
      co_return Connection{c.link, c.server_key, std::make_shared<quic::ClientEndpoint>(c.endpoint)};
    }
    const LinkError& e = r->error();
    // Another key, or none at all, is no matter of waiting.
    if (e.kind == LinkError::Kind::ServerKeyChanged || (e.kind == LinkError::Kind::Tls && e.detail == "server showed no key"))
      co_return unexpected(quic_error(e));
    last = LinkError::connect(e.detail.empty() ? e.text() : e.detail);
    co_await settle(ex);
    co_await sleep_until(*clock, clock->now() + kRelayRetryPause);
  }
  co_return unexpected(quic_error(last));
}

asio::awaitable<void> relay_renew(std::string base, std::string relay_id, std::weak_ptr<turn::TurnSocket> socket,
                                  std::uint64_t ttl, RelayOptions options) {
  auto clock = options.clock ? options.clock : korvan::system_clock();
  const auto pool = options.blocking;
  broker::State* state = options.state;
  auto delay = renew_delay(ttl);
  for (;;) {
    co_await sleep_until(*clock, clock->now() + delay);
    {
      auto s = socket.lock();
      if (!s || s->is_closed()) co_return;
    }
    auto join_op = run_blocking<expected<broker::JoinAnswer, broker::Error>>(
        pool, [base, relay_id, state, seams = options.seams] { return broker::relay_join(base, relay_id, *state, seams); });
    auto joined = co_await std::move(join_op);
    if (!joined) co_return;
    if (!*joined) {
      spdlog::info("korvan_net::broker: relay: no new credentials error={}", (*joined).error());
      delay = kRenewRetry;
      continue;
    }
    auto s = socket.lock();
    if (!s) co_return;
    const auto& turn = (**joined).turn;
    // The allocation keeps the user it was made with; only its refresh is due.
    auto op = s->refresh();
    auto r = co_await std::move(op);
    if (!r) {
      spdlog::warn("korvan_net::broker: TURN refused new credentials; the connection ends when the old ones expire error={}",
                   r.error().text());
      co_return;
    }
    spdlog::info("korvan_net::broker: relay credentials renewed");
    delay = renew_delay(turn.ttl);
  }
}

}  // namespace korvan::client
