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
#include "hand_login.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

server::StartConfig with_password() {
  server::StartConfig cfg;
  cfg.name = "Locked";
  cfg.password = "open sesame";
  return cfg;
}

// The server's first answer to one login from `from`: 0 for an AuthResult,
// the Error's code, or none when the connection went first.
asio::awaitable<std::optional<std::uint32_t>> one_login(const ThreadedServer& srv, std::string password,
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
asio::awaitable<std::optional<std::uint32_t>> patient_login(const ThreadedServer& srv, asio::ip::address from) {
  const auto until_at = std::chrono::steady_clock::now() + 10s;
  for (auto pause = 250ms;; pause *= 2) {
    auto op = one_login(srv, "open sesame", from);
    auto code = co_await std::move(op);
    if (code || std::chrono::steady_clock::now() + pause > until_at) co_return code;
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// One guessing address: `at_once` wrong passwords in flight until `stop` or
// until refused without a check; counts the checks that said "wrong password".
struct Guesser {
  std::atomic<int> wrong{0};
  std::thread thread;
  Guesser(const ThreadedServer& srv, asio::ip::address from, int at_once, const std::atomic<bool>& stop) {
    thread = std::thread([this, &srv, from, at_once, &stop] {
      run_loop([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto left = std::make_shared<int>(at_once);
        for (int i = 0; i < at_once; ++i)
          asio::co_spawn(
              ex,
              [](const ThreadedServer& srv, asio::ip::address from, const std::atomic<bool>& stop, Guesser& g,
                 std::shared_ptr<int> left) -> asio::awaitable<void> {
                while (!stop) {
                  auto op = one_login(srv, "abracadabra", from);
                  const auto code = co_await std::move(op);
                  if (code == 514u) ++g.wrong;
                  if (code == 259u) break;  // refused without a check: this address is done
                }
                --*left;
              }(srv, from, stop, *this, left),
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
  ThreadedServer srv(with_password(), identity::Identity::generate());
  ASSERT_TRUE(srv.started());
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Guesser>> storm;
  for (int h = 1; h <= 40; ++h)
    storm.push_back(std::make_unique<Guesser>(srv, asio::ip::make_address("127.0.50." + std::to_string(h)), 5, stop));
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
    auto op = patient_login(srv, asio::ip::make_address("127.0.51.1"));
    other = co_await std::move(op);
  }, 90s);  // the storm's queued checks end first, slowly on two busy cores
  EXPECT_EQ(other, std::optional<std::uint32_t>(0u));
}

}  // namespace
}  // namespace korvan::test
