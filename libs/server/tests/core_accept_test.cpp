/*
 * Runs a real server and real QUIC clients over loopback within one coroutine per test, and checks
 * whom the accept loop lets in and how it ends. A test starts the server with bind_and_start,
 * reads the port back from the endpoint and connects through dial(). Stopping has two steps:
 * stop() turns clients away and closes the open connections, and drained() must be awaited before
 * the handle's endpoint and server are gone. The second test adds another endpoint in front of the
 * same server, to tell relayed guests from direct ones.
 */
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/session/accept.hpp"
#include "korvan/server/host/start.hpp"
#include "korvan/testing/loop.hpp"

namespace korvan::server {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::run_loop;

// Port 0 takes a free port, so the tests ask local_endpoint() for the real one.
const asio::ip::udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// The clock is handed in so that a test can move the server's time by itself.
StartConfig loopback(std::shared_ptr<Clock> clock) {
  StartConfig c;
  c.name = "Test";
  c.bind = kLoopback;
  c.lan = false;
  c.clock = std::move(clock);
  return c;
}

// A connection attempt bounded in time; a refused one fails fast.
asio::awaitable<link::Result<quic::Connected>> dial(asio::ip::udp::endpoint at, std::string fingerprint,
                                                   std::string alpn) {
  quic::ClientOptions o;
  o.alpn = std::move(alpn);
  // Real time, even when the server runs on a ManualClock.
  asio::steady_timer t(co_await asio::this_coro::executor, 5s);
  auto connecting = quic::connect(at, std::move(fingerprint), std::move(o));
  auto waiting = t.async_wait(asio::use_awaitable);
  // Whichever ends first cancels the other. A refused connection comes back as a result and not as
  // an exception, so it ends the wait too; index 1 means that the timer won.
  auto r = co_await (std::move(connecting) || std::move(waiting));
  if (r.index() == 1) co_return unexpected(link::LinkError::connect("timed out"));
  co_return std::get<0>(std::move(r));
}

asio::awaitable<link::Result<quic::Connected>> dial(asio::ip::udp::endpoint at, std::string fingerprint) {
  return dial(at, std::move(fingerprint), std::string(quic::kAlpn));
}

TEST(AcceptLoop, ClientsAreServedUntilTheServerStops) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = bind_and_start(ex, loopback(system_clock()), id);
    CO_ASSERT_TRUE(started);
    auto& h = *started;
    const auto at = h.endpoint->local_endpoint();

    // A handshake that fails leaves the loop accepting.
    auto wrong = co_await dial(at, fp, "h3");
    // The server does not speak the protocol "h3", so this handshake fails.
    EXPECT_FALSE(wrong);
    auto a = co_await dial(at, fp);
    auto b = co_await dial(at, fp);
    CO_ASSERT_TRUE(a && b);
    co_await test::settle();
    // The sessions hold their connections.
    EXPECT_FALSE(link::close_reason(a->link));
    EXPECT_FALSE(link::close_reason(b->link));

    // A reference of the test's own: h.server is empty after drained(), and the black box is still
    // read below.
    auto server = h.server;
    EXPECT_FALSE(h.stop());
    for (auto* c : {&*a, &*b}) {
      // No datagram is expected. The read just waits until the connection closes, after which
      // close_info() can tell why.
      auto d = co_await link::read_datagram(c->link);
      EXPECT_FALSE(d);
      auto info = link::close_info(c->link);
      CO_ASSERT_TRUE(info);
      EXPECT_EQ(info->kind, link::CloseInfo::Kind::ApplicationClosed);
      EXPECT_EQ(info->code, 0u);
      EXPECT_EQ(std::string(info->reason.begin(), info->reason.end()), "server stopping");
    }
    // Nobody new is let in while the server drains.
    auto late = co_await dial(at, fp);
    EXPECT_FALSE(late);
    co_await h.drained();
    EXPECT_FALSE(h.endpoint);
    EXPECT_FALSE(h.server);
    auto entries = server->with_blackbox([](BlackBox& b) { return b.list(0, 10); });
    CO_ASSERT_TRUE(entries.size() == 2u);
    EXPECT_EQ(entries[1].action, "server.stopped");
  });
}

TEST(AcceptLoop, RelayGuestsShareOneWindowDirectClientsAreNeverCounted) {
  auto id = identity::Identity::generate();
  const auto fp = identity::fingerprint(id.public_key());
  auto clock = std::make_shared<ManualClock>();
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto started = bind_and_start(ex, loopback(clock), id);
    CO_ASSERT_TRUE(started);
    auto& h = *started;
    h.server->update_config([](Config& c) { c.relay_limits.connections_per_minute = 2; });
    auto relayed = bind_endpoint(ex, id, kLoopback);
    CO_ASSERT_TRUE(relayed);
    asio::cancellation_signal relay_loop;
    spawn_accept(ex, *relayed, h.server, true, relay_loop.slot());
    const auto relay_at = (*relayed)->local_endpoint();
    const auto direct_at = h.endpoint->local_endpoint();

    // Keeps the connections open. The later guest gets in although the first two are still
    // connected, so the limit counts admissions and not open connections.
    std::vector<quic::Connected> kept;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await dial(relay_at, fp);
      EXPECT_TRUE(r) << "relay guest " << i << ": " << (r ? "" : r.error().text());
      if (r) kept.push_back(std::move(*r));
    }
    auto third = co_await dial(relay_at, fp);
    EXPECT_FALSE(third);
    // Twice the relay limit of 2, and at a moment when the relay window is full.
    for (int i = 0; i < 4; ++i) {
      auto r = co_await dial(direct_at, fp);
      EXPECT_TRUE(r) << "direct client " << i;
      if (r) kept.push_back(std::move(*r));
    }
    // Admissions age out of the 60 s window.
    clock->advance(61s);
    auto later = co_await dial(relay_at, fp);
    EXPECT_TRUE(later);

    // The test spawned this loop itself, so it ends it and closes its endpoint before it stops the
    // server.
    relay_loop.emit(asio::cancellation_type::terminal);
    (*relayed)->close(0, "done");
    h.stop();
    co_await h.drained();
  });
}

}  // namespace
}  // namespace korvan::server
