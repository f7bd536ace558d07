// Against Debian's coturn, started here on loopback with its own ports.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <random>

#include "korvan/base/encoding.hpp"
#include "korvan/crypto/primitives.hpp"
#include "korvan/net/udp_socket.hpp"
#include "korvan/testing/coturn.hpp"
#include "korvan/testing/datagram_wait.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/turn/relay.hpp"

namespace korvan::turn {
namespace {

using namespace std::chrono_literals;
using Udp = net::Udp;
using test::Coturn;
using test::kLoopback;

// Drives a TurnClient over a blocking UDP socket until `done` holds; every
// decoded answer is kept.
struct Driver {
  Udp::socket sock;
  Udp::endpoint server;
  std::vector<stun::Message> answers;

  Driver(asio::io_context& io, Udp::endpoint s) : sock(io, Udp::endpoint(kLoopback, 0)), server(s) {}

  template <class Done>
  bool run(TurnClient& c, Done done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 2048> buf;
    while (std::chrono::steady_clock::now() < end) {
      while (auto d = c.poll_transmit()) sock.send_to(asio::buffer(*d), server);
      if (done()) return true;
      pollfd p{sock.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) {
        Udp::endpoint from;
        const std::size_t n = sock.receive_from(asio::buffer(buf), from);
        if (auto dec = stun::decode(ByteSpan(buf.data(), n))) answers.push_back(dec->message);
        (void)c.handle_input(ByteSpan(buf.data(), n), std::chrono::steady_clock::now());
      }
      c.handle_timeout(std::chrono::steady_clock::now());
    }
    return done();
  }
};

std::optional<TurnEvent> next_event(TurnClient& c, std::optional<TurnEvent>& slot) {
  while (auto e = c.poll_event()) slot = e;
  return slot;
}

std::uint32_t error_of(const stun::Message& m) {
  const auto* e = m.find(stun::attr::ErrorCode);
  return e ? e->number : 0;
}

TEST(Coturn, ChallengeThenSignedAllocateForFixedAndRestUsers) {
  struct Case {
    const char* name;
    std::string secret;  // empty: fixed users
    std::string user, pass;
  };
  // The REST form: "expiry:name", its password Base64(HMAC-SHA1(secret, user)).
  const std::string rest_user = std::to_string(std::time(nullptr) + 3600) + ":guest";
  const auto mac = crypto::hmac_sha1(as_bytes("s3cret"), as_bytes(rest_user));
  const Case cases[] = {
      {"long-term user", "", "alice", "secret"},
      {"REST-secret user", "s3cret", rest_user,
       to_base64(ByteSpan(mac.data(), mac.size()))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coturn::Options options;
    if (!c.secret.empty()) options.secret = c.secret;
    Coturn server(options);
    ASSERT_TRUE(server.ready());
    asio::io_context io;
    Driver d(io, server.addr());
    TurnClient client(c.user, c.pass, std::chrono::steady_clock::now());
    std::optional<TurnEvent> ev;
    ASSERT_TRUE(d.run(client, [&] { return next_event(client, ev).has_value(); }));
    EXPECT_EQ(ev->kind, TurnEvent::Kind::Allocated) << ev->reason;
    ASSERT_GE(d.answers.size(), 2u);
    EXPECT_EQ(d.answers[0].cls, stun::Class::Error);
    EXPECT_EQ(error_of(d.answers[0]), 401u);
    EXPECT_EQ(d.answers[1].cls, stun::Class::Success);
    EXPECT_EQ(ev->relayed.address(), kLoopback);
    ASSERT_TRUE(ev->mapped);
    EXPECT_EQ(ev->mapped->port(), d.sock.local_endpoint().port());
  }
}

TEST(Coturn, StaleNonceIsRenewedAndTheRequestRepeated) {
  Coturn::Options options;
  options.stale_nonce = 1;
  Coturn server(options);
  ASSERT_TRUE(server.ready());
  asio::io_context io;
  Driver d(io, server.addr());
  TurnClient client("alice", "secret", std::chrono::steady_clock::now());
  std::optional<TurnEvent> ev;
  ASSERT_TRUE(d.run(client, [&] { return next_event(client, ev).has_value(); }));
  ASSERT_EQ(ev->kind, TurnEvent::Kind::Allocated) << ev->reason;
  // Lets the nonce age past its life.
  std::this_thread::sleep_for(2500ms);
  d.answers.clear();
  const Udp::endpoint peer(kLoopback, 9);
  client.add_peer(peer, std::chrono::steady_clock::now());
  std::optional<TurnEvent> bound;
  ASSERT_TRUE(d.run(client, [&] { return next_event(client, bound).has_value(); }));
  EXPECT_EQ(bound->kind, TurnEvent::Kind::ChannelBound);
  EXPECT_TRUE(std::any_of(d.answers.begin(), d.answers.end(), [](const auto& m) { return error_of(m) == 438; }));
  EXPECT_FALSE(client.is_closed());
}

// Reads the socket as a QUIC endpoint would, keeping what it delivers, until
// the socket is closed.
asio::awaitable<void> pump(std::weak_ptr<TurnSocket> weak, std::shared_ptr<std::vector<Bytes>> got) {
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    if (auto s = weak.lock()) {
      for (;;) {
        net::RecvSlot slot;
        slot.buffer = std::span<std::uint8_t>(buf);
        auto r = s->try_recv(std::span<net::RecvSlot>(&slot, 1));
        if (!r) break;
        got->emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(slot.length));
      }
    }
    if (co_await test::readable(weak)) co_return;
  }
}

// Sends every datagram back to where it came from, until the socket is closed.
asio::awaitable<void> echo(Udp::socket& s) {
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    Udp::endpoint from;
    std::error_code ec;
    const std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) {
      s.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      continue;
    }
    co_await s.async_wait(Udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the socket may be gone: touch nothing
  }
}

// Moves the clock in 20 ms steps until the owner's refresh has its answer,
// slowly enough for coturn to answer within the refresh's deadline.
asio::awaitable<std::optional<expected<void, TurnError>>> refreshed(std::shared_ptr<TurnSocket> sock,
                                                                     std::shared_ptr<korvan::ManualClock> clock) {
  auto out = std::make_shared<std::optional<expected<void, TurnError>>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [sock, out]() -> asio::awaitable<void> {
        auto op = sock->refresh();
        *out = co_await std::move(op);
      },
      asio::detached);
  auto answered = [&] {
    if (*out) return true;
    clock->advance(20ms);
    return false;
  };
  auto op = test::until(answered, 10s, 5ms);
  co_await std::move(op);
  co_return std::move(*out);
}

TEST(Coturn, SocketRelaysRefreshesAndRenews) {
  Coturn server;
  ASSERT_TRUE(server.ready());
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<korvan::ManualClock>();
    auto op1 = TurnSocket::connect(server.addr(), "bob", "other", clock);
    auto r = co_await std::move(op1);
    CO_ASSERT_TRUE(r);
    auto sock = *r;
    Udp::socket echo_sock(ex, Udp::endpoint(kLoopback, 0));
    echo_sock.non_blocking(true);
    auto got = std::make_shared<std::vector<Bytes>>();
    asio::co_spawn(ex, pump(sock, got), asio::detached);
    asio::co_spawn(ex, echo(echo_sock), asio::detached);
    const auto peer = echo_sock.local_endpoint();

    // The first payload goes in a Send indication (the channel is not bound yet).
    auto b0 = sock->bytes();
    CO_ASSERT_TRUE(sock->send_to(peer, as_bytes("one")));
    EXPECT_GT(sock->bytes() - b0, 8u);
    EXPECT_TRUE(co_await test::until([&] { return got->size() == 1; }));
    // Bound by now: ChannelData, eight bytes for three.
    b0 = sock->bytes();
    CO_ASSERT_TRUE(sock->send_to(peer, as_bytes("two")));
    EXPECT_EQ(sock->bytes() - b0, 8u);
    EXPECT_TRUE(co_await test::until([&] { return got->size() == 2; }));

    // Five minutes later the allocation is refreshed, and it keeps working.
    // The refresh goes out once the loop turns, before the payload; coturn
    // answers in order.
    clock->advance(301s);
    co_await test::settle();
    CO_ASSERT_TRUE(sock->send_to(peer, as_bytes("three")));
    EXPECT_TRUE(co_await test::until([&] { return got->size() == 3; }));
    EXPECT_FALSE(sock->is_closed());

    // A refresh asked for by the owner keeps the relayed address.
    const auto relayed = sock->relayed();
    auto op2 = refreshed(sock, clock);
    auto out = co_await std::move(op2);
    CO_ASSERT_TRUE(out);
    auto& ok = *out;
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
    EXPECT_EQ(sock->relayed(), relayed);
    const Udp::endpoint second_peer(kLoopback, echo_sock.local_endpoint().port());
    sock->permit(second_peer);
    CO_ASSERT_TRUE(sock->send_to(peer, as_bytes("four")));
    EXPECT_TRUE(co_await test::until([&] { return got->size() == 4; }));
    EXPECT_FALSE(sock->is_closed());
    sock->close();
    echo_sock.cancel();
  });
}

// Time-limited credentials: the REST form "expiry:name" with the password
// Base64(HMAC-SHA1(secret, name)), as a relay broker hands them out.
struct RestUser {
  std::time_t expiry;
  std::string user, pass;
};
RestUser rest_user(const std::string& secret, std::time_t expiry, const std::string& name) {
  RestUser r{expiry, std::to_string(expiry) + ":" + name, {}};
  const auto mac = crypto::hmac_sha1(as_bytes(secret), as_bytes(r.user));
  r.pass = to_base64(ByteSpan(mac.data(), mac.size()));
  return r;
}

// coturn's own time is the wall clock, which nothing here can move.
asio::awaitable<bool> wall_clock_past(std::time_t t) {
  co_return co_await test::until([t] { return std::time(nullptr) > t; }, 5s, 20ms);
}

TEST(Coturn, OneAllocationOutlivesThreeTimeLimitedCredentials) {
  Coturn::Options options;
  options.secret = "s3cret";
  Coturn server(options);
  ASSERT_TRUE(server.ready());
  test::run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto clock = std::make_shared<korvan::ManualClock>();
        auto creds = rest_user("s3cret", std::time(nullptr) + 1, "guest");
        auto op = TurnSocket::connect(server.addr(), creds.user, creds.pass, clock);
        auto r = co_await std::move(op);
        CO_ASSERT_TRUE(r);
        auto sock = *r;
        const auto relayed = sock->relayed();
        auto got = std::make_shared<std::vector<Bytes>>();
        asio::co_spawn(ex, pump(sock, got), asio::detached);
        std::vector<std::unique_ptr<Udp::socket>> peers;
        for (int i = 0; i < 3; ++i) {
          peers.push_back(std::make_unique<Udp::socket>(ex, Udp::endpoint(kLoopback, 0)));
          peers.back()->non_blocking(true);
          asio::co_spawn(ex, echo(*peers.back()), asio::detached);
        }

        for (int round = 1; round <= 3; ++round) {
          SCOPED_TRACE(round);
          // The credentials the allocation was made with have run out, and
          // the broker has handed out new ones under another name.
          CO_ASSERT_TRUE(co_await wall_clock_past(creds.expiry));
          creds = rest_user("s3cret", creds.expiry + 1, "guest");
          auto op1 = refreshed(sock, clock);
          auto out = co_await std::move(op1);
          CO_ASSERT_TRUE(out);
          EXPECT_TRUE(*out) << (*out ? "" : out->error().text());
          // The allocation's own refresh comes due as well, and a new peer
          // gets its permission and channel on it.
          clock->advance(301s);
          const auto peer = peers[static_cast<std::size_t>(round - 1)]->local_endpoint();
          const std::string text = "round " + std::to_string(round);
          const auto before = got->size();
          CO_ASSERT_TRUE(sock->send_to(peer, as_bytes(text)));
          CO_ASSERT_TRUE(co_await test::until([&] { return got->size() > before; }));
          EXPECT_EQ(got->back(), Bytes(text.begin(), text.end()));
          EXPECT_FALSE(sock->is_closed());
          EXPECT_EQ(sock->relayed(), relayed);
        }
        // The newest credentials serve a new allocation of their own.
        auto op2 = TurnSocket::connect(server.addr(), creds.user, creds.pass, clock);
        auto fresh = co_await std::move(op2);
        CO_ASSERT_TRUE(fresh);
        EXPECT_NE((*fresh)->relayed(), relayed);
        EXPECT_EQ(server.log().find("Wrong"), std::string::npos) << server.log();
        sock->close();
        for (auto& p : peers) p->cancel();
      },
      std::chrono::seconds(30));
}

TEST(Coturn, QuicThroughTurnToAPlainServerAndToARelayEndpoint) {
  Coturn server;
  ASSERT_TRUE(server.ready());
  auto id = identity::Identity::generate();
  test::run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto check = [](link::Link a, link::Link b) -> asio::awaitable<void> {
          CO_ASSERT_TRUE(link::send_datagram(a, as_bytes("ping")));
          auto d = co_await link::read_datagram(b);
          CO_ASSERT_TRUE(d);
          EXPECT_EQ(*d, Bytes({'p', 'i', 'n', 'g'}));
        };

        // A plain QUIC server, reached through the client's allocation.
        auto plain = quic::server_endpoint(ex, id, Udp::endpoint(kLoopback, 0));
        CO_ASSERT_TRUE(plain);
        auto op4 = TurnSocket::connect(server.addr(), "alice", "secret");
        auto client = co_await std::move(op4);
        CO_ASSERT_TRUE(client);
        // The permission goes out now, ahead of the handshake on the same
        // socket, and coturn takes a client's requests in order.
        (*client)->permit(plain->local_endpoint());
        auto op_c = quic::connect_over(*client, plain->local_endpoint(), identity::fingerprint(id.public_key()),
                                       quic::ClientOptions{});
        auto c = co_await std::move(op_c);
        CO_ASSERT_TRUE(c);
        auto s = co_await plain->accept();
        CO_ASSERT_TRUE(s);
        auto op5 = check(c->link, *s);
        co_await std::move(op5);
        auto op6 = check(*s, c->link);
        co_await std::move(op6);

        // The server on an allocation of its own, the client on another.
        auto op7 = TurnSocket::connect(server.addr(), "bob", "other");
        auto relay = co_await std::move(op7);
        CO_ASSERT_TRUE(relay);
        auto ep = quic::relay_endpoint(*relay, id);
        CO_ASSERT_TRUE(ep);
        EXPECT_EQ(ep->local_endpoint(), (*relay)->relayed());
        auto op8 = TurnSocket::connect(server.addr(), "alice", "secret");
        auto guest = co_await std::move(op8);
        CO_ASSERT_TRUE(guest);
        (*relay)->permit((*guest)->relayed());
        (*guest)->permit((*relay)->relayed());
        auto op_gc = quic::connect_over(*guest, (*relay)->relayed(), std::nullopt, quic::ClientOptions{});
        auto gc = co_await std::move(op_gc);
        CO_ASSERT_TRUE(gc);
        auto gs = co_await ep->accept();
        CO_ASSERT_TRUE(gs);
        auto op9 = check(gc->link, *gs);
        co_await std::move(op9);
        auto op10 = check(*gs, gc->link);
        co_await std::move(op10);
        EXPECT_GT((*relay)->bytes(), 0u);
        plain->close(0, "done");
        ep->close(0, "done");
      },
      std::chrono::seconds(30));
}

}  // namespace
}  // namespace korvan::turn
