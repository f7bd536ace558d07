/*
 * Drives TurnSocket and broker::connect_turn against FakeTurn over loopback UDP, with time kept on
 * a ManualClock that the tests advance themselves. Mostly a test gives the client turns on the
 * loop with settle(), has the fake handle its traffic with pump(), then looks at what the fake
 * recorded and what the socket hands out. connect_via repeats that cycle until connect has a
 * result; exchange does it once and drains the socket. The last test differs: the fakes run their
 * own serve() coroutines and the clock stands still.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "korvan/testing/fake_turn.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/turn/relay.hpp"

namespace korvan::turn {
namespace {

using namespace std::chrono_literals;
using test::FakeTurn;
using Result = expected<std::shared_ptr<TurnSocket>, TurnError>;

const Address kPeer(asio::ip::make_address("127.0.0.1"), 40001);

Address peer_n(int i) { return Address(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(41000 + i)); }

// Runs connect against the fake, moving the manual clock by `step` per turn.
asio::awaitable<Result> connect_via(FakeTurn& fake, std::shared_ptr<korvan::ManualClock> clock,
                                    std::chrono::milliseconds step) {
  auto ex = co_await asio::this_coro::executor;
  // Shared between this coroutine and the detached one, each holding the pointer, so the slot
  // lasts as long as either needs it. The optional is empty until connect has finished, whether it
  // succeeded or failed.
  auto result = std::make_shared<std::optional<Result>>();
  asio::co_spawn(
      ex,
      [&fake, clock, result]() -> asio::awaitable<void> {
        auto op = TurnSocket::connect(fake.addr, "user", "pass", clock);
        *result = co_await std::move(op);
      },
      asio::detached);
  // Each turn lets the client send or read, lets the fake answer, then moves time by one step. The
  // clock stays put once a result is there, so a caller can measure how long connect took to
  // within a step or so. The bound keeps a connect that never ends from looping for good.
  for (int i = 0; !*result && i < 100000; ++i) {
    co_await test::settle(4);
    fake.pump();
    if (!*result) clock->advance(step);
  }
  // The first star goes through the shared pointer and the second through the optional, which
  // leaves the expected itself, error or socket, to be moved out.
  co_return std::move(**result);
}

// Reads one datagram per call until try_recv has nothing more to give. The same buffer serves each
// turn, so the payload is copied into its own Bytes before the next read overwrites it.
std::vector<std::pair<Address, Bytes>> recv_all(TurnSocket& s) {
  std::vector<std::pair<Address, Bytes>> out;
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    net::RecvSlot slot;
    slot.buffer = std::span<std::uint8_t>(buf);
    auto r = s.try_recv(std::span<net::RecvSlot>(&slot, 1));
    if (!r) break;
    out.emplace_back(slot.source, Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(slot.length)));
  }
  return out;
}

// One exchange with the fake: what it has, what comes back.
asio::awaitable<std::vector<std::pair<Address, Bytes>>> exchange(FakeTurn& fake, TurnSocket& s) {
  // The order matters: the client needs turns to send before pump() can see its requests, and
  // turns again afterwards to take in the answers before recv_all looks.
  co_await test::settle(4);
  fake.pump();
  co_await test::settle(4);
  co_return recv_all(s);
}

// Sets just the transaction id and leaves method and class at Message's defaults, which make a
// Binding request.
Bytes binding_request() {
  stun::Message m;
  m.transaction_id = {9, 9, 9};
  return stun::encode(m);
}

TEST(TurnSocket, ConnectFailures) {
  struct Case {
    const char* name;
    bool answer;
    bool realm;
    std::string text;
  };
  // The two rows fail in different ways: silence has to run into the connect deadline, while a 401
  // that lacks what the client needs to authenticate ends the attempt as soon as it arrives.
  for (const auto& c : {Case{"silence", false, true, "TURN server does not answer"},
                        Case{"401 without realm", true, false, "TURN refused: 401 without realm or nonce"}}) {
    SCOPED_TRACE(c.name);
    test::run_loop([&]() -> asio::awaitable<void> {
      FakeTurn fake(co_await asio::this_coro::executor);
      fake.answer = c.answer;
      fake.realm_in_401 = c.realm;
      auto clock = std::make_shared<korvan::ManualClock>();
      const auto start = clock->now();
      auto r = co_await connect_via(fake, clock, 100ms);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
      if (!c.answer) {
        // Given up at the deadline, after the client's retransmissions so far.
        EXPECT_GE(clock->now() - start, 10s);
        // The clock moves in steps of 100 ms, so the end can be noticed a little late; two steps
        // are allowed for that.
        EXPECT_LE(clock->now() - start, 10s + 200ms);
        // Waits that start at 500 ms and double, STUN's usual schedule, put sends at 0, 0.5, 1.5,
        // 3.5 and 7.5 s. That makes five, and a sixth at 15.5 s would fall past the deadline.
        EXPECT_EQ(fake.requests.size(), 5u);
      }
    });
  }
}

TEST(TurnSocket, RelaysBothWaysCountsBytesAndDropsStrangers) {
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeTurn fake(ex);
    auto clock = std::make_shared<korvan::ManualClock>();
    auto r = co_await connect_via(fake, clock, 10ms);
    CO_ASSERT_TRUE(r);
    auto sock = *r;
    // The relayed address is also what the socket reports as its local endpoint, since that is
    // where peers reach it.
    EXPECT_EQ(sock->relayed(), fake.relayed);
    EXPECT_EQ(sock->local_endpoint().value(), fake.relayed);
    EXPECT_EQ(sock->server(), fake.addr);

    // Before a channel is bound the payload goes in a Send indication.
    const Address other(asio::ip::make_address("127.0.0.1"), 40002);
    CO_ASSERT_TRUE(sock->send_to(other, as_bytes("first")));
    sock->permit(kPeer);
    (void)co_await exchange(fake, *sock);
    // Sending to a peer asks for a channel just as permit() does, so the two calls above lead to
    // two channels for two different peers.
    CO_ASSERT_TRUE(fake.channels.size() == 2u);
    CO_ASSERT_TRUE(fake.data.size() == 1u);
    EXPECT_EQ(fake.data[0], Bytes(as_bytes("first").begin(), as_bytes("first").end()));

    // Bound now: ChannelData both ways, each counted whole.
    const auto before = sock->bytes();
    CO_ASSERT_TRUE(sock->send_to(kPeer, as_bytes("hello")));
    // Counts the frame, not the payload: 4 bytes of ChannelData header, 5 of "hello" and 3 of
    // padding make 12. The "abc" that comes back adds 4 + 3 + 1 = 8.
    EXPECT_EQ(sock->bytes(), before + 12);
    fake.from_peer(kPeer, as_bytes("abc"), true);
    auto got = co_await exchange(fake, *sock);
    CO_ASSERT_TRUE(got.size() == 1u);
    EXPECT_EQ(got[0].first, kPeer);
    EXPECT_EQ(got[0].second, Bytes({'a', 'b', 'c'}));
    EXPECT_EQ(sock->bytes(), before + 12 + 8);
    CO_ASSERT_TRUE(fake.data.size() == 2u);
    EXPECT_EQ(fake.data[1], Bytes({'h', 'e', 'l', 'l', 'o'}));

    // The server's port on another host is not the server.
    asio::ip::udp::socket stranger(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.2"), fake.addr.port()));
    // The frame is well formed and goes straight to the client's own port, so its source address
    // is what must get it dropped.
    stranger.send_to(asio::buffer(stun::channel_data(0x4000, as_bytes("evil"))), fake.client);
    co_await test::settle(8);
    EXPECT_TRUE(recv_all(*sock).empty());
    // A dropped datagram must not show up in the byte count either.
    EXPECT_EQ(sock->bytes(), before + 12 + 8);
  });
}

TEST(TurnSocket, DivertsBindingPeersToTheSubscriber) {
  test::run_loop([&]() -> asio::awaitable<void> {
    FakeTurn fake(co_await asio::this_coro::executor);
    auto clock = std::make_shared<korvan::ManualClock>();
    auto r = co_await connect_via(fake, clock, 10ms);
    CO_ASSERT_TRUE(r);
    auto sock = *r;
    const Bytes bind = binding_request();

    // Without a subscriber a Binding request is a datagram like any other.
    fake.from_peer(peer_n(0), bind);
    auto plain = co_await exchange(fake, *sock);
    CO_ASSERT_TRUE(plain.size() == 1u);
    EXPECT_EQ(plain[0].second, bind);

    auto sub = sock->subscribe(300);
    fake.from_peer(kPeer, bind);
    // Not a Binding request, yet it goes to the subscriber too: the request before it marked the
    // whole peer as diverted, so whatever kPeer sends next follows.
    fake.from_peer(kPeer, as_bytes("dtls"));
    EXPECT_TRUE((co_await exchange(fake, *sock)).empty());
    CO_ASSERT_TRUE(sub->size() == 2u);
    auto first = sub->try_recv();
    EXPECT_EQ(first->peer, kPeer);
    EXPECT_EQ(first->data, bind);
    EXPECT_EQ(sub->try_recv()->data, Bytes({'d', 't', 'l', 's'}));

    // Ends the diversion for this peer, so its next datagram comes out of try_recv on the socket
    // again while the subscription itself stays.
    sock->forget_peer(kPeer);
    fake.from_peer(kPeer, as_bytes("quic"));
    auto back = co_await exchange(fake, *sock);
    CO_ASSERT_TRUE(back.size() == 1u);
    EXPECT_EQ(back[0].second, Bytes({'q', 'u', 'i', 'c'}));

    // A browser whose Binding Request was answered and forgotten comes back
    // with its DTLS ClientHello, and that is diverted too.
    Bytes hello(60, 0);
    // 22 is the DTLS record type for a handshake. The record header takes 13 bytes, so byte 13 is
    // the handshake type, where 1 means ClientHello.
    hello[0] = 22;
    hello[13] = 1;
    fake.from_peer(kPeer, hello);
    EXPECT_TRUE((co_await exchange(fake, *sock)).empty());
    CO_ASSERT_TRUE(sub->size() == 1u);
    EXPECT_EQ(sub->try_recv()->data, hello);
    // Frees kPeer's place among the diverted peers; otherwise the 256 below would reach the limit
    // one peer early.
    sock->forget_peer(kPeer);

    // 256 diverted peers at most; the 257th goes to QUIC.
    for (int i = 1; i <= 256; ++i) fake.from_peer(peer_n(i), bind);
    EXPECT_TRUE((co_await exchange(fake, *sock)).empty());
    EXPECT_EQ(sub->size(), 256u);
    // This is a Binding request as well, so only the full table sends it to the ordinary receive
    // path. The peers already diverted are not pushed out for it.
    fake.from_peer(peer_n(257), bind);
    auto last = co_await exchange(fake, *sock);
    CO_ASSERT_TRUE(last.size() == 1u);
    EXPECT_EQ(last[0].first, peer_n(257));
  });
}

TEST(TurnSocket, RenewalAndLoss) {
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeTurn fake(ex);
    auto clock = std::make_shared<korvan::ManualClock>();
    auto r = co_await connect_via(fake, clock, 10ms);
    CO_ASSERT_TRUE(r);
    auto sock = *r;

    // Starts a refresh in the background and plays the fake and the clock until it finishes. Time
    // moves 20 ms per turn, so retransmissions and timeouts can fall due within the loop's 10000
    // turns, which is 200 s.
    auto refresh = [&]() -> asio::awaitable<expected<void, TurnError>> {
      auto out = std::make_shared<std::optional<expected<void, TurnError>>>();
      asio::co_spawn(
          ex,
          [sock, out]() -> asio::awaitable<void> {
            auto op = sock->refresh();
            *out = co_await std::move(op);
          },
          asio::detached);
      for (int i = 0; !*out && i < 10000; ++i) {
        (void)co_await exchange(fake, *sock);
        clock->advance(20ms);
      }
      co_return std::move(**out);
    };

    // The fake, like a real TURN server, refuses the allocation's requests
    // under any other user: the refresh and later permissions keep "user".
    fake.requests.clear();
    auto op1 = refresh();
    auto ok = co_await std::move(op1);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());
    fake.refresh_refused = {"user"};
    auto op2 = refresh();
    auto refused = co_await std::move(op2);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "TURN refused: TURN error 441");
    // A refused refresh is reported to the caller but does not end the allocation: the relayed
    // address stays and the socket remains open.
    EXPECT_EQ(sock->relayed(), fake.relayed);
    EXPECT_FALSE(sock->is_closed());
    fake.refresh_refused.clear();
    sock->permit(kPeer);
    (void)co_await exchange(fake, *sock);
    CO_ASSERT_TRUE(!fake.requests.empty());
    for (const auto& m : fake.requests) EXPECT_EQ(m.find(stun::attr::Username)->text, "user");

    // A server that stops answering costs the allocation at the next refresh.
    fake.answer = false;
    // Moves up to 400 s in steps of one second, with an exchange after each so that timers that
    // fell due can act. The socket has to reach its own next refresh and give up on it within that
    // time.
    for (int i = 0; i < 400 && !sock->is_closed(); ++i) {
      clock->advance(1s);
      (void)co_await exchange(fake, *sock);
    }
    EXPECT_TRUE(sock->is_closed());
    auto op3 = refresh();
    auto after = co_await std::move(op3);
    CO_ASSERT_FALSE(after);
    // The error names the missing allocation, not the server's silence, although the fake is still
    // not answering.
    EXPECT_EQ(after.error().text(), "TURN refused: no allocation");
  });
}

// The server's stop cancels its tasks; a wait inside the TURN socket must end
// then, even on a test's clock that nobody moves any more.
TEST(TurnSocket, AStopEndsWaitsOnAClockThatNoLongerMoves) {
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "refresh" : "connect");
    test::run_loop([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      FakeTurn fake(ex);
      auto clock = std::make_shared<korvan::ManualClock>();
      std::shared_ptr<TurnSocket> sock;
      if (connected) {
        auto r = co_await connect_via(fake, clock, 10ms);
        CO_ASSERT_TRUE(r);
        sock = *r;
      }
      // Turned off after the optional connect, which needs answers. From here on both operations
      // can do nothing but wait.
      fake.answer = false;
      asio::cancellation_signal stop;
      bool ended = false;
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            if (sock) {
              auto op = sock->refresh();
              (void)co_await std::move(op);
            } else {
              auto op = TurnSocket::connect(fake.addr, "user", "pass", clock);
              (void)co_await std::move(op);
            }
          },
          asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended = true; }));
      // The clock is not advanced from here to the end, so no timeout can end the operation; only
      // the stop can.
      co_await test::settle(16);
      fake.pump();
      co_await test::settle(16);
      // Proves that the operation was really waiting, since one that had already failed would make
      // the check after the stop worthless.
      EXPECT_FALSE(ended);
      // Coroutines started with co_spawn react to terminal cancellation by default, and not to the
      // weaker kinds.
      stop.emit(asio::cancellation_type::terminal);
      co_await test::settle(16);
      EXPECT_TRUE(ended);
    });
  }
}

TEST(TurnSocket, LastHandleSendsOneDeallocation) {
  test::run_loop([&]() -> asio::awaitable<void> {
    FakeTurn fake(co_await asio::this_coro::executor);
    auto clock = std::make_shared<korvan::ManualClock>();
    auto r = co_await connect_via(fake, clock, 10ms);
    CO_ASSERT_TRUE(r);
    // Moved, not copied: a copy would leave a second handle in r, and the reset below would not
    // drop the last one.
    auto sock = std::move(*r);
    co_await test::settle(4);
    fake.pump();
    // Cleared after a settle and a pump, so late traffic from connecting is not counted as part of
    // the goodbye.
    fake.requests.clear();
    sock.reset();
    co_await test::settle(4);
    fake.pump();
    CO_ASSERT_TRUE(fake.requests.size() == 1u);
    EXPECT_EQ(fake.requests[0].method, stun::Method::Refresh);
    // In TURN a Refresh with a lifetime of zero deletes the allocation.
    EXPECT_EQ(fake.requests[0].find(stun::attr::Lifetime)->number, 0u);
  });
}

// The runtime goes while a handle is still held: the allocation is given
// back with the runtime, once, and the handle dropped afterwards touches
// nothing of the runtime (under AddressSanitizer, no use after free).
TEST(TurnSocket, ARuntimeThatGoesBeforeTheLastHandleGivesTheAllocationBackOnce) {
  // The fake gets a context of its own, because the client's is destroyed halfway through. This
  // one is never run; pump() does the fake's work by itself.
  asio::io_context fake_io;
  FakeTurn fake(fake_io.get_executor());
  auto clock = std::make_shared<korvan::ManualClock>();
  auto io = std::make_unique<asio::io_context>();
  std::optional<Result> r;
  asio::co_spawn(*io, connect_via(fake, clock, 10ms), [&](std::exception_ptr e, Result got) {
    if (!e) r = std::move(got);
  });
  for (int i = 0; i < 1000 && !r; ++i) io->run_one_for(10ms);
  // The optional tells whether the coroutine finished without an exception, the expected inside it
  // whether connect succeeded.
  ASSERT_TRUE(r && *r);
  auto sock = std::move(**r);
  fake.pump();
  fake.requests.clear();
  io->stop();
  // No loop runs after this, so the farewell must go out while the context is being torn down; a
  // handler posted for later would never run.
  io.reset();
  fake.pump();
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].method, stun::Method::Refresh);
  EXPECT_EQ(fake.requests[0].find(stun::attr::Lifetime)->number, 0u);
  sock.reset();
  fake.pump();
  EXPECT_EQ(fake.requests.size(), 1u);
}

TEST(ConnectTurn, TriesTheServersInOrder) {
  // Declared outside the loop so that the threads outlive the coroutines that wait for their
  // lookups.
  asio::thread_pool lookups(2);
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    FakeTurn refusing(ex);
    refusing.realm_in_401 = false;
    FakeTurn good(ex);
    auto clock = std::make_shared<korvan::ManualClock>();
    broker::ConnectTurnOptions o;
    o.clock = clock;
    o.blocking = lookups.get_executor();
    o.resolve = [](const std::string& host, std::uint16_t) {
      return std::vector<asio::ip::address>{asio::ip::make_address(host == "none" ? "::1" : "127.0.0.1")};
    };
    const auto url = [](const FakeTurn& f) { return "turn:host:" + std::to_string(f.addr.port()) + "?transport=udp"; };
    struct Case {
      std::vector<std::string> urls;
      std::string error;  // empty: the good server's allocation
    };
    // The rows cover moving on from a refusal to the next server, reporting the refusal when no
    // server is left, and a list with no server worth trying.
    const Case cases[] = {
        {{url(refusing), url(good)}, ""},
        {{url(refusing)}, "TURN refused: 401 without realm or nonce"},
        {{"turn:none:3478", "turns:host:5349"}, "no usable TURN server"},
    };
    // The fakes answer on their own here. As the clock is never advanced, each case must be
    // settled by answers, not by a timeout.
    asio::co_spawn(ex, refusing.serve(), asio::detached);
    asio::co_spawn(ex, good.serve(), asio::detached);
    for (const auto& c : cases) {
      broker::TurnCredentials creds{c.urls, "user", "pass", 600};
      auto result = std::make_shared<std::optional<expected<std::shared_ptr<TurnSocket>, TurnError>>>();
      asio::co_spawn(
          ex,
          [creds, o, result]() -> asio::awaitable<void> {
            auto op = broker::connect_turn(creds, o);
            *result = co_await std::move(op);
          },
          asio::detached);
      // The name lookups run on their own threads.
      auto done = [r = result.get()] { return r->has_value(); };
      CO_ASSERT_TRUE(co_await test::until(done));
      // The outer optional says the call finished; the expected inside, reached with value(), says
      // how.
      CO_ASSERT_TRUE(result->has_value());
      if (c.error.empty()) {
        CO_ASSERT_TRUE(result->value());
        EXPECT_EQ((*result->value())->server(), good.addr);
      } else {
        CO_ASSERT_FALSE(result->value());
        EXPECT_EQ(result->value().error().text(), c.error);
      }
    }
  });
}

}  // namespace
}  // namespace korvan::turn
