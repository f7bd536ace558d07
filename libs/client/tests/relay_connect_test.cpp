// The relay path against the fixture broker and Debian's coturn on loopback.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "korvan/base/encoding.hpp"
#include "korvan/client/relay.hpp"
#include "korvan/testing/coturn.hpp"
#include "korvan/testing/hurried_clock.hpp"
#include "korvan/testing/datagram_wait.hpp"
#include "korvan/testing/list_fixture.hpp"
#include "korvan/testing/log_capture.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/turn/socket.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;
using test::LogCapture;

namespace {

// Tests how the client reaches a server through a broker and a TURN relay, and how it renews the
// relay's credentials afterwards. Broker scripts the answer for each request path and counts the
// requests; start runs a connect beside the test, while the renewal tests spawn relay_renew on a
// socket they opened themselves. Most tests move a manual clock by hand: they wait until the code
// sleeps on it, then advance it. coturn runs in real time, so the clock has to be paced wherever
// its answer is awaited. Results show in the request paths, the log lines and the returned error.
struct Broker {
  test::ListService svc{false};
  broker::State state{test::hurried_clock()};  // no spacing between the tests' joins
  asio::thread_pool blocking{4};
  identity::Identity server = identity::Identity::generate();
  std::string id = identity::short_fingerprint(server.public_key());
  // Builds the broker's answer to a join. `urls` goes into the JSON as it is, so the caller brings
  // the quotes or brackets: both a single quoted string and an array of strings are used below.
  std::string join(const std::string& urls, const std::string& relay = "127.0.0.1:9", const std::string& user = "bob",
                   const std::string& pass = "other", std::uint64_t ttl = 600) {
    return R"({"key":")" + to_base64(server.public_key()) + R"(","relay":")" + relay + R"(","ticket":"T1","turn":{"urls":)" +
           urls + R"(,"username":")" + user + R"(","credential":")" + pass + R"(","ttl":)" + std::to_string(ttl) + "}}";
  }
  // The options hold a plain pointer to `state`, so this Broker must outlive every coroutine that
  // was given them. `clock` is the one the test moves; `state` keeps its own.
  RelayOptions options(std::shared_ptr<korvan::Clock> clock) {
    RelayOptions o;
    o.seams = svc.seams();
    o.state = &state;
    o.blocking = blocking.get_executor();
    o.clock = std::move(clock);
    return o;
  }
  // The paths are kept in a local so that begin and end belong to the same container.
  std::size_t count(std::string_view path) {
    auto p = svc.paths();
    return static_cast<std::size_t>(std::count(p.begin(), p.end(), path));
  }
};

std::string turn_url(const asio::ip::udp::endpoint& e) {
  return "turn:127.0.0.1:" + std::to_string(e.port()) + "?transport=udp";
}

// Reads the socket as a QUIC endpoint would, so the TURN server's answers arrive.
asio::awaitable<void> pump(std::weak_ptr<turn::TurnSocket> weak) {
  std::array<std::uint8_t, 2048> buf;
  for (;;) {
    {
      // The strong reference lasts for this block and is gone before the wait below. Held across
      // the wait, it would keep the socket alive after the test has dropped it, and the pump would
      // not end.
      auto s = weak.lock();
      if (!s) co_return;
      // Reads until nothing is left and drops what it gets: the reading itself is what matters
      // here. The slot is set up afresh each time round with the full buffer.
      for (;;) {
        net::RecvSlot slot;
        slot.buffer = std::span<std::uint8_t>(buf);
        if (!s->try_recv(std::span<net::RecvSlot>(&slot, 1))) break;
      }
    }
    if (co_await test::readable(weak)) co_return;
  }
}

using Result = std::optional<expected<Connection, RelayConnectError>>;

// Runs the connect beside the test, which moves the manual clock.
std::shared_ptr<Result> start(Broker& b, std::shared_ptr<korvan::Clock> clock, std::shared_ptr<void> alive,
                              const asio::any_io_executor& ex) {
  // Stays empty while the connect is running; afterwards it holds either the connection or the
  // error. Hence the tests poll has_value() first and then look at `**r`.
  auto out = std::make_shared<Result>();
  // The lambda captures nothing and takes everything as parameters. Those are stored in the
  // coroutine, whereas captures would vanish with the temporary lambda at the end of this
  // statement. `alive` becomes a weak pointer on the way, so the test has to keep its own shared
  // one.
  asio::co_spawn(
      ex,
      [](std::string base, std::string id, RelayOptions o, std::weak_ptr<void> alive,
         std::shared_ptr<Result> out) -> asio::awaitable<void> {
        auto op = connect_via_broker(std::move(base), std::move(id), std::move(o), std::move(alive));
        *out = co_await std::move(op);
      }(b.svc.base(), b.id, b.options(std::move(clock)), alive, out),
      asio::detached);
  return out;
}

TEST(RelayConnect, NoUsableTurnServerMeansNoTurnTraffic) {
  Broker b;
  // The list is not empty, but a `turns:` and a `stun:` entry both count as unusable.
  b.svc.script({{"relay/join", {{200, b.join(R"(["turns:127.0.0.1:5349","stun:127.0.0.1:3478"])")}}}});
  test::run_loop([&]() -> asio::awaitable<void> {
    auto alive = std::make_shared<int>(0);
    auto r = start(b, korvan::system_clock(), alive, co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await test::until([&] { return r->has_value(); }));
    CO_ASSERT_FALSE(**r);
    EXPECT_EQ((**r).error().kind, RelayConnectError::Kind::Turn);
    EXPECT_EQ((**r).error().text(), "TURN: no usable TURN server");
  });
  // No relay/peer follows the join: the connect gave up before it had anything to report to the
  // broker.
  EXPECT_EQ(b.svc.paths(), std::vector<std::string>{"relay/join"});
}

TEST(RelayConnect, SilentTurnServersAreSkippedAndAFailedPeerReportReleasesTheAllocation) {
  test::Coturn turn;
  ASSERT_TRUE(turn.ready());
  LogCapture log;
  Broker b;
  test::run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Bound but unread: requests to these ports are received by the system and stay
        // unanswered. A closed port could instead be reported back as unreachable, which is
        // another failure than silence.
        asio::ip::udp::socket silent1(ex, {test::kLoopback, 0}), silent2(ex, {test::kLoopback, 0});
        // Other ports than coturn's 3478 class come after it: give the silent ones 3478 by their URLs' order
        // within one class (every port here is "other").
        const std::string urls = "[\"" + turn_url(silent1.local_endpoint()) + "\",\"" + turn_url(silent2.local_endpoint()) +
                                 "\",\"" + turn_url(turn.addr()) + "\"]";
        b.svc.script({{"relay/join", {{200, b.join(urls)}}}, {"relay/peer", {{500, R"({"error":"no_such_ticket"})"}}}});
        auto clock = std::make_shared<korvan::ManualClock>();
        auto alive = std::make_shared<int>(0);
        auto r = start(b, clock, alive, ex);
        // Each silent server has 10 s; the manual clock moves them along.
        co_await test::until(
            [&] {
              // Moves the clock only until both silent servers are given up. Going on would use up
              // coturn's time as well, though it answers in real time. At 100 ms a step, 10 s take
              // 100 steps, about 0.2 s of real time with 2 ms between polls.
              if (log.count("TURN server not usable") < 2) clock->advance(100ms);
              return r->has_value();
            },
            8s, 2ms);
        CO_ASSERT_TRUE(r->has_value());
        CO_ASSERT_FALSE(**r);
        // The error is the broker's, from the scripted 500 on relay/peer, so the third server in
        // the list did work.
        EXPECT_EQ((**r).error().kind, RelayConnectError::Kind::Broker);
        EXPECT_EQ((**r).error().text(), "no_such_ticket");
      },
      std::chrono::seconds(30));
  EXPECT_EQ(log.count("TURN server not usable"), 2u) << log.text();
  EXPECT_EQ(log.count("error=TURN server does not answer"), 2u) << log.text();
  // The exact list also shows that the refused report is not sent a second time.
  ASSERT_EQ(b.svc.paths(), (std::vector<std::string>{"relay/join", "relay/peer"}));
}

TEST(RelayConnect, AServerThatNeverLetsUsInTakesFourAttempts) {
  test::Coturn turn;
  ASSERT_TRUE(turn.ready());
  Broker b;
  // Both broker requests succeed here, which leaves the connection through the relay as the part
  // that fails.
  b.svc.script({{"relay/join", {{200, b.join("\"" + turn_url(turn.addr()) + "\"")}}}, {"relay/peer", {{200, "{}"}}}});
  test::run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto clock = std::make_shared<korvan::ManualClock>();
        auto alive = std::make_shared<int>(0);
        auto r = start(b, clock, alive, ex);
        // The attempts come after the peer report, so the clock must stand still until it has been
        // sent.
        CO_ASSERT_TRUE(co_await test::until([&] { return b.count("relay/peer") == 1; }));
        // Each attempt sleeps on the clock for its whole time.
        auto attempting = [&] { return clock->armed_for(clock->now() + kRelayAttempt); };
        // The deadline is worked out from the present time at each poll. It matches while a fresh
        // attempt has its whole time ahead of it, so it also tells a new attempt from one already
        // under way.
        CO_ASSERT_TRUE(co_await test::until(attempting));
        // Uses up attempts one to three; after each, another must be asleep and no result may be
        // there. The advance after the loop ends the fourth, so the result comes after 4 ×
        // kRelayAttempt on the clock.
        for (int i = 0; i < 3; ++i) {
          clock->advance(kRelayAttempt);
          CO_ASSERT_TRUE(co_await test::until(attempting));
          EXPECT_FALSE(r->has_value()) << "after attempt " << i + 1;
        }
        clock->advance(kRelayAttempt);
        CO_ASSERT_TRUE(co_await test::until([&] { return r->has_value(); }));
        CO_ASSERT_FALSE(**r);
        EXPECT_EQ((**r).error().kind, RelayConnectError::Kind::Quic);
        EXPECT_EQ((**r).error().text(), "connecting failed: relay did not answer");
      },
      std::chrono::seconds(30));
}

TEST(RelayRenew, DelayIsFourFifthsOfTheTtl) {
  EXPECT_EQ(renew_delay(600), 480s);
  // 7 × 800 ms: the fraction is kept, not rounded to whole seconds.
  EXPECT_EQ(renew_delay(7), 5600ms);
  // Four fifths of 3 s would be 2.4 s, which is under the floor of 4 s. The floor also covers a
  // ttl of 0, which would otherwise mean joining again without a pause.
  EXPECT_EQ(renew_delay(3), 4s);
  EXPECT_EQ(renew_delay(0), 4s);
  // The ttl is capped at 2^32 s before it is multiplied, giving 3435973836800 ms. The largest
  // 64-bit value times 800 would overflow.
  EXPECT_EQ(renew_delay(~std::uint64_t{0}), std::chrono::milliseconds((std::uint64_t{1} << 32) * 800));
}

TEST(RelayRenew, JoinsAgainRenewsAndStopsWhenRefused) {
  test::Coturn turn;
  ASSERT_TRUE(turn.ready());
  LogCapture log;
  Broker b;
  const std::string urls = "\"" + turn_url(turn.addr()) + "\"";
  test::run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto clock = std::make_shared<korvan::ManualClock>();
        auto op = turn::TurnSocket::connect(turn.addr(), "bob", "other", clock);
        auto sock = co_await std::move(op);
        CO_ASSERT_TRUE(sock);
        // Scripted before the task starts, so its first join meets a broker that is down.
        b.svc.script({{"relay/join", {{503, R"({"error":"broker down"})"}}}});
        asio::co_spawn(ex, pump(*sock), asio::detached);
        const auto start = clock->now();
        bool ended = false;
        asio::co_spawn(ex, relay_renew(b.svc.base(), b.id, *sock, 3, b.options(clock)),
                       [&](std::exception_ptr) { ended = true; });
        // The task between its passes sleeps on the clock until its next one.
        TimePoint next;
        // Refers to `next`, which each phase sets before it waits. The wait thus also checks the
        // exact time the task has chosen, not just that it sleeps.
        auto asleep = [&] { return clock->armed_for(next); };
        // The refresh's answer is awaited in 20 ms steps of the clock, paced
        // for coturn to answer well within the refresh's deadline.
        auto renewed = [&](std::size_t n) {
          return [&, n] {
            // Looks at the log before it moves the clock, so the clock stops where the renewal was
            // seen. That is why the next wake-up can be written as now plus the delay.
            if (log.count("relay credentials renewed") >= n) return true;
            clock->advance(20ms);
            return false;
          };
        };
        // ttl 3: the first join comes 4 s after the start.
        next = start + 4s;
        CO_ASSERT_TRUE(co_await test::until(asleep));
        // Takes the 4 s in two parts: at 3.9 s the task must still be asleep with no join made,
        // and the last 100 ms bring the join.
        clock->advance(3900ms);
        CO_ASSERT_TRUE(co_await test::until(asleep));
        EXPECT_EQ(b.count("relay/join"), 0u);
        clock->advance(100ms);
        CO_ASSERT_TRUE(co_await test::until([&] { return log.count("relay: no new credentials") == 1; }));
        // The broker down: once a minute.
        next = clock->now() + 60s;
        CO_ASSERT_TRUE(co_await test::until(asleep));
        // One second short of the minute: still the one failed join, so the task does not retry
        // early.
        clock->advance(59s);
        CO_ASSERT_TRUE(co_await test::until(asleep));
        EXPECT_EQ(b.count("relay/join"), 1u);
        // Replaces the answer while the task sleeps; the join at 60 s then succeeds with a ttl of
        // 10.
        b.svc.script({{"relay/join", {{200, b.join(urls, "127.0.0.1:9", "bob", "other", 10)}}}});
        clock->advance(1s);
        CO_ASSERT_TRUE(co_await test::until([&] { return b.count("relay/join") == 2; }));
        auto first = renewed(1);
        co_await test::until(first, 10s, 5ms);
        // The wait's own result is not used; this check fails in its place and prints the log.
        EXPECT_EQ(log.count("relay credentials renewed"), 1u) << log.text();
        EXPECT_EQ(log.count("relay: no new credentials"), 1u);
        // The next at 0.8 × 10 s, under another user: the allocation stays
        // bob's, and its refresh goes through as his.
        b.svc.script({{"relay/join", {{200, b.join(urls, "127.0.0.1:9", "alice", "secret", 10)}}}});
        next = clock->now() + 8s;
        CO_ASSERT_TRUE(co_await test::until(asleep));
        clock->advance(7900ms);
        CO_ASSERT_TRUE(co_await test::until(asleep));
        EXPECT_EQ(b.count("relay/join"), 2u);
        // 7.9 s and 0.2 s make 8.1 s, just past the 8 s at which the task wakes.
        clock->advance(200ms);
        CO_ASSERT_TRUE(co_await test::until([&] { return b.count("relay/join") == 3; }));
        auto second = renewed(2);
        co_await test::until(second, 10s, 5ms);
        EXPECT_EQ(log.count("relay credentials renewed"), 2u) << log.text();
        EXPECT_EQ(log.count("TURN refused new credentials"), 0u) << log.text();
        // The TURN server gone: the refresh goes unanswered and the task ends.
        turn.stop();
        next = clock->now() + 8s;
        CO_ASSERT_TRUE(co_await test::until(asleep));
        clock->advance(8100ms);
        // The broker still answers, so the fourth join goes through and the refresh after it is
        // what fails.
        CO_ASSERT_TRUE(co_await test::until([&] { return b.count("relay/join") == 4; }));
        auto refused = [&] {
          if (log.count("TURN refused new credentials") > 0) return true;
          // Larger steps than in `renewed`: no answer is coming that would need real time to
          // arrive.
          clock->advance(500ms);
          return false;
        };
        co_await test::until(refused, 10s, 5ms);
        EXPECT_EQ(log.count("TURN refused new credentials; the connection ends when the old ones expire"), 1u)
            << log.text();
        // The task ends by itself while the socket still exists, and the count below shows that it
        // made no further join.
        CO_ASSERT_TRUE(co_await test::until([&] { return ended; }));
        EXPECT_EQ(b.count("relay/join"), 4u);
        sock->reset();
      },
      std::chrono::seconds(40));
}

// Time-limited credentials as a broker hands them out: "expiry:name" and
// Base64(HMAC-SHA1(secret, name)).
std::pair<std::string, std::string> rest_credentials(std::time_t expiry) {
  const std::string user = std::to_string(expiry) + ":guest";
  // The key has to equal the secret that coturn is started with in the test below, or it would
  // refuse the name. An expiry of 1700000000 gives the name "1700000000:guest".
  const auto mac = crypto::hmac_sha1(as_bytes("s3cret"), as_bytes(user));
  return {user, to_base64(ByteSpan(mac.data(), mac.size()))};
}

TEST(RelayRenew, OneAllocationLivesThroughThreeTimeLimitedCredentials) {
  test::Coturn::Options options;
  options.secret = "s3cret";
  test::Coturn turn(options);
  ASSERT_TRUE(turn.ready());
  LogCapture log;
  Broker b;
  const std::string urls = "\"" + turn_url(turn.addr()) + "\"";
  test::run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto clock = std::make_shared<korvan::ManualClock>();
        std::time_t expiry = std::time(nullptr) + 1;
        auto [user, pass] = rest_credentials(expiry);
        auto op = turn::TurnSocket::connect(turn.addr(), user, pass, clock);
        auto sock = co_await std::move(op);
        CO_ASSERT_TRUE(sock);
        // Kept for the end: the same relayed address after three renewals means the allocation was
        // refreshed, not replaced.
        const auto relayed = (*sock)->relayed();
        asio::co_spawn(ex, pump(*sock), asio::detached);
        asio::co_spawn(ex, relay_renew(b.svc.base(), b.id, *sock, 1, b.options(clock)), asio::detached);
        for (std::size_t round = 1; round <= 3; ++round) {
          SCOPED_TRACE(round);
          // coturn reads the wall clock: the credentials in use run out first.
          CO_ASSERT_TRUE(co_await test::until([&] { return std::time(nullptr) > expiry; }, 5s, 20ms));
          // If the test starts at second T, the first name carries T+1, the wait ends at T+2 at
          // the earliest, and the new name carries T+2. Each round therefore has a name of its
          // own.
          expiry += 1;
          auto [next_user, next_pass] = rest_credentials(expiry);
          // Set before the clock moves, since the join it wakes takes the answer scripted at that
          // time.
          b.svc.script({{"relay/join", {{200, b.join(urls, "127.0.0.1:9", next_user, next_pass, 1)}}}});
          // ttl 1: the next renewal 4 s on.
          clock->advance(4s);
          CO_ASSERT_TRUE(co_await test::until([&] { return b.count("relay/join") == round; }));
          // Retransmissions go by the manual clock, paced so coturn's answer
          // comes well within the refresh's deadline.
          co_await test::until(
              [&] {
                if (log.count("relay credentials renewed") >= round) return true;
                clock->advance(20ms);
                return false;
              },
              2s, 5ms);
          EXPECT_EQ(log.count("relay credentials renewed"), round) << log.text();
        }
        // Matches the start of the message, so a refusal counts whatever words follow.
        EXPECT_EQ(log.count("TURN refused"), 0u) << log.text();
        EXPECT_FALSE((*sock)->is_closed());
        EXPECT_EQ((*sock)->relayed(), relayed);
        // The renewal wakes, finds the socket gone and ends, and so does the pump.
        sock->reset();
        clock->advance(5s);
      },
      std::chrono::seconds(30));
}

TEST(RelayRenew, EndsWithoutAJoinOnceTheSocketIsGone) {
  test::Coturn turn;
  ASSERT_TRUE(turn.ready());
  Broker b;
  test::run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = std::make_shared<korvan::ManualClock>();
    auto op = turn::TurnSocket::connect(turn.addr(), "bob", "other", clock);
    auto sock = co_await std::move(op);
    CO_ASSERT_TRUE(sock);
    bool ended = false;
    asio::co_spawn(ex, relay_renew(b.svc.base(), b.id, *sock, 600, b.options(clock)),
                   [&](std::exception_ptr) { ended = true; });
    sock->reset();
    // Asleep on the clock once started; woken, it finds the socket gone.
    co_await test::settle();
    // For a ttl of 600 the task sleeps 480 s; one second more is sure to wake it.
    clock->advance(481s);
    CO_ASSERT_TRUE(co_await test::until([&] { return ended; }));
  });
  EXPECT_TRUE(b.svc.paths().empty());
}

}  // namespace
