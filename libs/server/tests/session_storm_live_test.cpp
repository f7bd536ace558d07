// A wrong-password storm against a real server on loopback, each guessing
// address on a thread and sockets of its own: many addresses of one network
// together get no more guesses than that network's limit, and a right login
// from another network still gets in.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvan/server/core/limits.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/sanitizers.hpp"
#include "hand_login.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

server::StartConfig locked_server() {
  server::StartConfig cfg;
  cfg.name = "Locked";
  cfg.password = "open sesame";
  return cfg;
}

// Where a server listens and the key it shows.
struct Target {
  asio::ip::udp::endpoint at;
  std::string fingerprint;
  template <class S>
  static Target of(const S& s) {
    return {s.at, s.fingerprint};
  }
};

// The server's first answer to one login from `from`: 0 for an AuthResult,
// the Error's code, or none when the connection went first.
asio::awaitable<std::optional<std::uint32_t>> one_login(Target srv, std::string password,
                                                        asio::ip::address from) {
  HandLogin r;
  const auto id = identity::Identity::generate();
  const HandOptions options{std::move(password), {}, from};
  auto connecting = connect_by_hand(srv.at, srv.fingerprint, options);
  auto c = co_await std::move(connecting);
  if (!c) co_return std::nullopt;
  r.conn = std::move(*c);
  auto op = answer_on_connection(r, id, "guess", "test", options);
  const auto answer = co_await std::move(op);
  if (!answer) co_return std::nullopt;
  if (const auto* e = answer->get<proto::Error>()) co_return e->code;
  if (answer->get<proto::AuthResult>()) co_return 0u;
  co_return std::nullopt;
}

// The right password from `from`, asked again after a pause while the
// server is too crowded to answer, as the client does, within ten seconds.
asio::awaitable<std::optional<std::uint32_t>> patient_login(Target srv, asio::ip::address from) {
  const auto until_at = std::chrono::steady_clock::now() + 10s;
  for (auto pause = 250ms;; pause *= 2) {
    auto op = one_login(srv, "open sesame", from);
    auto code = co_await std::move(op);
    if (code || std::chrono::steady_clock::now() + pause > until_at) co_return code;
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// One guessing address: `at_once` wrong passwords in flight until `stop`;
// counts the checks that said "wrong password". Refused without a check, it
// gives up, or, `sustained`, knocks again a moment later as a storm does.
struct Guesser {
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};  // logins the server answered or dropped
  std::thread thread;
  Guesser(Target srv, asio::ip::address from, int at_once, const std::atomic<bool>& stop,
          bool sustained = false) {
    thread = std::thread([this, srv, from, at_once, &stop, sustained] {
      run_loop([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto left = std::make_shared<int>(at_once);
        for (int i = 0; i < at_once; ++i)
          asio::co_spawn(
              ex,
              [](Target srv, asio::ip::address from, const std::atomic<bool>& stop, Guesser& g,
                 std::shared_ptr<int> left, bool sustained) -> asio::awaitable<void> {
                asio::steady_timer pause(co_await asio::this_coro::executor);
                while (!stop) {
                  auto op = one_login(srv, "abracadabra", from);
                  const auto code = co_await std::move(op);
                  ++g.answered;
                  if (code == 514u) ++g.wrong;
                  if (code != 259u) continue;
                  if (!sustained) break;  // refused without a check: this address is done
                  pause.expires_after(250ms);
                  co_await pause.async_wait(asio::use_awaitable);
                }
                --*left;
              }(srv, from, stop, *this, left, sustained),
              asio::detached);
        auto done = until([&] { return *left == 0; }, 120000ms);
        co_await std::move(done);
      }, 150s);
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Guesser() { join(); }
};

// Forty addresses of one /24 guess side by side: together they hear "wrong
// password" no more often than the network's limit, and a right login from
// another network still gets in.
TEST(SessionStorm, FortyAddressesOfOneNetworkGetNoMoreGuessesThanItsLimit) {
  ThreadedServer srv(locked_server(), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Guesser>> storm;
  for (int h = 1; h <= 40; ++h)
    storm.push_back(std::make_unique<Guesser>(Target::of(srv), asio::ip::make_address("127.0.50." + std::to_string(h)), 5, stop));
  int wrong = 0;
  for (const auto& g : storm) {
    g->join();
    wrong += g->wrong.load();
  }
  storm.clear();
  // Guesses that ran out of time in the queue count too, unanswered.
  EXPECT_LE(wrong, static_cast<int>(limits::login_guard().network_max));
  std::optional<std::uint32_t> other;
  run_loop([&]() -> asio::awaitable<void> {
    auto op = patient_login(Target::of(srv), asio::ip::make_address("127.0.51.1"));
    other = co_await std::move(op);
  }, 90s);  // the storm's queued checks end first, slowly on two busy cores
  EXPECT_EQ(other, std::optional<std::uint32_t>(0u));
}

// Eighty addresses in eight /24s keep five wrong passwords each in flight the
// whole time, reconnecting as fast as they are answered; each time the storm
// has knocked three more times from each address, a right login from an
// address never seen before, of a /24 of the storm's /16, gets in (asked
// again while the server is busy, as the client does) within its time.
TEST(SessionStorm, ARightLoginGetsInEveryTimeDuringAStormFromEightyAddresses) {
  // Instrumented, every handshake and check, the storm's and the server's,
  // takes several times as long against the same ten seconds of a login:
  // fewer guesses in flight there stand for the same storm.
  constexpr int kInFlight = KORVAN_TESTING_ASAN ? 2 : 5;
  const ServerProcess srv(locked_server());
  ASSERT_TRUE(srv.started());
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Guesser>> storm;
  for (int i = 0; i < 80; ++i)
    storm.push_back(std::make_unique<Guesser>(
        Target::of(srv), asio::ip::make_address("127.0." + std::to_string(60 + i / 10) + "." + std::to_string(1 + i % 10)),
        kInFlight, stop, true));
  auto answered = [&] {
    int n = 0;
    for (const auto& g : storm) n += g->answered.load();
    return n;
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("right login " + std::to_string(round + 1));
    // The first once the storm is under way.
    const int before = answered();
    ASSERT_TRUE(test::eventually([&] { return answered() >= before + (round == 0 ? 80 : 240); }, 60s, 20ms));
    std::optional<std::uint32_t> answer;
    std::thread newcomer([&] {
      run_loop([&]() -> asio::awaitable<void> {
        auto op = patient_login(Target::of(srv), asio::ip::make_address("127.0." + std::to_string(70 + round) + ".1"));
        answer = co_await std::move(op);
      }, 30s);
    });
    newcomer.join();
    EXPECT_EQ(answer, std::optional<std::uint32_t>(0u));
  }
  stop = true;
}

}  // namespace
}  // namespace korvan::test
