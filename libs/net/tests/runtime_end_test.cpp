// A runtime that ends with connections still open: what its connections held
// (parked callbacks, waiting tasks, sockets, timers) goes with it, whoever
// drops the last handle and whenever.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>

#include "korvan/net/control.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/udp_socket.hpp"
#include "korvan/net/web.hpp"
#include "korvan/net/web_cert.hpp"
#include "web_transport.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korvan::link {
namespace {

const quic::Udp::endpoint kHere(asio::ip::make_address("127.0.0.1"), 0);

// Both ends of one connection and the handles that keep its endpoints.
struct Held {
  std::shared_ptr<quic::ServerEndpoint> quic_server;
  std::optional<quic::ClientEndpoint> quic_client;
  std::shared_ptr<web::Endpoint> web_server;
  Link server;
  Link client;
};

asio::awaitable<bool> connect_quic(Held& h) {
  auto ex = co_await asio::this_coro::executor;
  static const auto id = identity::Identity::generate();
  auto ep = quic::server_endpoint(ex, id, kHere);
  if (!ep) co_return false;
  const auto at = ep->local_endpoint();
  h.quic_server = std::make_shared<quic::ServerEndpoint>(std::move(*ep));
  auto c = co_await quic::connect(at, std::nullopt);
  if (!c) co_return false;
  auto s = co_await h.quic_server->accept();
  if (!s) co_return false;
  h.quic_client.emplace(std::move(c->endpoint));
  h.client = c->link;
  h.server = *s;
  co_return true;
}

asio::awaitable<bool> connect_web(Held& h) {
  auto ex = co_await asio::this_coro::executor;
  static const auto cert = *http::make_cert(identity::Identity::generate(), 1'700'000'000, http::kWebValidity);
  auto ep = web::bind(ex, kHere, cert.cert_der, cert.key_der.span());
  if (!ep) co_return false;
  h.web_server = *ep;
  // Built outside the co_await: GCC 12 destroys temporaries of a co_await operand twice.
  auto op = web::detail::connect(h.web_server->local_endpoint(), cert.attestation.hash, web::detail::ClientOptions{});
  auto c = co_await std::move(op);
  if (!c) co_return false;
  auto s = co_await h.web_server->accept();
  if (!s) co_return false;
  h.client = c->link;
  h.server = *s;
  co_return true;
}

// A server's accept loop: it holds its endpoint.
template <class Endpoint>
asio::awaitable<void> keep_accepting(std::shared_ptr<Endpoint> ep, std::shared_ptr<int> /*held*/) {
  for (;;) {
    auto l = co_await ep->accept();
    if (!l) co_return;
  }
}

// Runs the set-up until it finishes, leaving the runtime with work pending.
bool run_set_up(asio::io_context& io, asio::awaitable<bool> set_up) {
  std::optional<bool> ok;
  asio::co_spawn(io, std::move(set_up), [&](std::exception_ptr e, bool r) { ok = !e && r; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ok && std::chrono::steady_clock::now() < end) io.run_one_for(std::chrono::milliseconds(100));
  return ok.value_or(false);
}

// The runtime stops with both ends open, their callbacks and a task parked
// on them, each holding its link, and the server's accept loop waiting on
// its endpoint; every handle is dropped after the stop, when no post runs
// any more, and the runtime is destroyed. Whatever was parked is let go with
// the runtime (under LeakSanitizer nothing leaks, and under AddressSanitizer
// nothing touches the freed runtime).
TEST(RuntimeEnd, ParkedCallbacksHoldingTheirLinkGoWithTheRuntime) {
  struct Case {
    const char* kind;
    asio::awaitable<bool> (*set_up)(Held&);
    asio::awaitable<void> (*accept_loop)(const Held&, std::shared_ptr<int>);
  } cases[] = {
      {"QUIC", connect_quic,
       [](const Held& h, std::shared_ptr<int> s) { return keep_accepting(h.quic_server, std::move(s)); }},
      {"WebTransport", connect_web,
       [](const Held& h, std::shared_ptr<int> s) { return keep_accepting(h.web_server, std::move(s)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto io = std::make_unique<asio::io_context>();
    auto h = std::make_unique<Held>();
    ASSERT_TRUE(run_set_up(*io, c.set_up(*h)));
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> parked = sentinel;
    const auto ex = io->get_executor();
    for (Link* l : {&h->server, &h->client}) {
      link::watch_uni(*l, ex, [link = *l, sentinel](Result<RecvStream>) {});
      link::watch_datagrams(*l, ex, [link = *l, sentinel](Result<Bytes>) {});
    }
    asio::co_spawn(
        ex,
        [](Link l, std::shared_ptr<int> /*held*/) -> asio::awaitable<void> {
          (void)co_await link::accept_bi(l);
        }(h->server, sentinel),
        asio::detached);
    asio::co_spawn(ex, c.accept_loop(*h, sentinel), asio::detached);
    io->run_for(std::chrono::milliseconds(50));
    io->stop();
    sentinel.reset();
    h.reset();
    EXPECT_FALSE(parked.expired());
    io.reset();
    EXPECT_TRUE(parked.expired()) << "the parked callbacks outlived their runtime";
  }
}

// A socket held outside any endpoint when its runtime goes, idle or with a
// wait parked on it that holds it: it closes with the runtime, while the
// reactor still exists (its port is free again at once), and the last
// handle dropped afterwards touches nothing of the runtime (under
// AddressSanitizer).
TEST(RuntimeEnd, AUdpSocketHeldPastItsRuntimeClosesWithIt) {
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "a wait parked on it" : "idle");
    auto io = std::make_unique<asio::io_context>();
    auto bound = net::UdpSocket::bind(io->get_executor(), kHere);
    ASSERT_TRUE(bound);
    auto socket = *bound;
    const auto at = socket->local_endpoint();
    ASSERT_TRUE(at);
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> waiting = sentinel;
    if (parked) socket->async_wait_readable([socket, sentinel](std::error_code) {});
    sentinel.reset();
    io->poll();
    io.reset();
    EXPECT_TRUE(waiting.expired()) << "the parked wait outlived its runtime";
    EXPECT_FALSE(socket->local_endpoint()) << "still open";
    asio::io_context other;
    quic::Udp::socket again(other, at->protocol());
    std::error_code ec;
    again.bind(*at, ec);
    EXPECT_FALSE(ec) << "its port is still taken: " << ec.message();
    socket.reset();
  }
}

}  // namespace
}  // namespace korvan::link
