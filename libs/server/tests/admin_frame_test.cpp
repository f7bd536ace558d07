// The frame every admin command shares: the answer's form, the actor of each
// thread, the blocking-pool road and the AI's handle.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <stdexcept>
#include <thread>

#include "admin_fixture.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/server/core/wake.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using admin::AdminError;
using Code = AdminError::Kind;

TEST(AdminFrame, AnswersHaveTheirFixedFormWithKeysSortedAtEveryLevel) {
  // The keys go in unsorted, and this object sits inside a list, so the expected text also proves
  // that sorting reaches through arrays.
  auto inner = json::Value::object();
  inner.push("zeta", 1);
  inner.push("alpha", 2);
  auto data = json::Value::object();
  data.push("name", "x");
  data.push("id", 7);
  data.push("list", json::Value(json::Array{inner}));
  EXPECT_EQ(answer(admin::Result(data)), R"({"data":{"id":7,"list":[{"alpha":2,"zeta":1}],"name":"x"},"ok":true})");
  EXPECT_EQ(answer(admin::Result(json::Value::object())), R"({"data":{},"ok":true})");
  struct Case {
    Code code;
    const char* text;
  } cases[] = {{Code::invalid, "invalid"},     {Code::not_found, "not_found"},
               {Code::refused, "refused"},     {Code::failed, "failed"},
               {Code::password_required, "password_required"},
               {Code::rate_limited, "rate_limited"}, {Code::unauthorized, "unauthorized"}};
  // The error word comes from the kind alone, while the message passes through unchanged.
  for (auto c : cases)
    EXPECT_EQ(answer(unexpected(AdminError::of(c.code, "why"))),
              std::string(R"({"error":")") + c.text + R"(","message":"why","ok":false})");
}

TEST(AdminFrame, AnAiTestThatCannotGoOutFailsAndRecordsNothing) {
  TempDir dir;
  ScopedDataHome home(dir.path());
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    server::records::AiSettings settings;
    settings.url = "http://ai.example:8080/v1";
    // The harness is already running, so the command has to pick these settings up from the
    // folder.
    EXPECT_TRUE(settings.save(dir.path()));
    // The service's name stands for a public address: the key stays home.
    h.server->ai().service_seams.http.resolve = [](const std::string&, std::uint16_t)
        -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("203.0.113.9")};
    };
    // The resolver above returns an address from a range reserved for documentation. Fixing the
    // answer here keeps the test independent of how the real check sorts such ranges, and the
    // empty interface list below leaves no local network the address could belong to.
    h.server->ai().service_seams.http.is_public = [](const asio::ip::address&) { return true; };
    h.server->ai().service_seams.interfaces = [] { return std::vector<provider::Subnet>{}; };
    auto before = box_size(*h.server);
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"ai.test"})")),
              R"({"error":"failed","message":"plain http is only for the local network","ok":false})");
    EXPECT_EQ(box_size(*h.server), before);
    co_return;
  });
}

TEST(AdminFrame, EachThreadRecordsUnderItsOwnActor) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto from = box_size(*h.server);
    constexpr int kEach = 40;
    // An empty actor takes the plain run(), which names nobody, so one thread sets an actor while
    // the other relies on the default at the same time.
    auto worker = [&](std::string actor) {
      for (int i = 0; i < kEach; ++i) {
        auto r = actor.empty()
                     ? run(*h.server, R"({"cmd":"announce","text":"x"})")
                     : admin::execute_as(actor, *h.server, command(R"({"cmd":"announce","text":"x"})"));
        EXPECT_TRUE(r);
      }
    };
    std::thread a(worker, "Boss (remote)"), b(worker, "");
    a.join();
    b.join();
    std::map<std::string, int> by_who;
    for (auto& e : entries(*h.server)) if (e.n >= from) ++by_who[e.who];
    // Exact counts matter: were the actor shared between threads, some of the 80 entries would
    // land under the other name. The size check then rules out a third one.
    EXPECT_EQ(by_who["Boss (remote)"], kEach);
    EXPECT_EQ(by_who["admin"], kEach);
    EXPECT_EQ(by_who.size(), 2u);
    // An empty actor is the default one.
    (void)admin::execute_as("", *h.server, command(R"({"cmd":"announce","text":"y"})"));
    EXPECT_EQ(entries(*h.server).back().who, "admin");
    co_return;
  });
}

TEST(AdminFrame, AfterAThrowOnAPoolThreadTheNextCommandActsAsAdmin) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    asio::thread_pool pool(1);  // one thread: both commands run on it
    // A hook that throws from inside the command, with the actor set.
    h.server->on_stop.with([](std::function<void()>& f) { f = [] { throw std::runtime_error("boom"); }; });
    // The call hands back the exception as an ordinary failed answer, so it does not escape from
    // the pool thread. The text of the exception follows a fixed prefix.
    auto failed = admin::run_blocking(pool, h.server, "AI Kit for Ann", command(R"({"cmd":"server.stop"})"));
    EXPECT_EQ(answer(failed), R"({"error":"failed","message":"command failed: boom","ok":false})");
    EXPECT_EQ(entries(*h.server).back().who, "AI Kit for Ann");  // it reached its record first
    h.server->on_stop.with([](std::function<void()>& f) { f = nullptr; });
    // With a single pool thread this command runs where the throw happened. An actor left set
    // there would show up in this record in place of the default.
    auto next = admin::run_blocking(pool, h.server, "", command(R"({"cmd":"announce","text":"after"})"));
    EXPECT_TRUE(next);
    EXPECT_EQ(entries(*h.server).back().who, "admin");
    pool.join();
    co_return;
  });
}

TEST(AdminFrame, TheAiHandleReadsItsCommandAndLetsTheServerGo) {
  // Declared outside the loop so that it outlives the harness, which the last part of the test
  // depends on.
  std::unique_ptr<admin::ServerAccess> access;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    access = std::make_unique<admin::ServerAccess>(h.server);
    auto value = [](std::string_view text) { return *json::parse(text); };
    auto made = access->run_command("AI Kit for Ann", value(R"({"cmd":"channel.create","name":"Raid"})"));
    CO_ASSERT_TRUE(made.has_value());
    // The handle returns the bare data, without the "ok" and "data" wrapper of an answer. The
    // Lobby is 1, so the first new channel gets 2.
    EXPECT_EQ(json::compact(*made), R"({"id":2})");
    EXPECT_EQ(entries(*h.server).back().who, "AI Kit for Ann");
    // The name is missing, so reading the command already fails, and the text carries the
    // "invalid: " prefix. The refusal below comes from a command that was read correctly.
    auto bad = access->run_command("AI Kit", value(R"({"cmd":"channel.create"})"));
    CO_ASSERT_TRUE(!bad.has_value());
    EXPECT_TRUE(bad.error().text().starts_with("invalid: ")) << bad.error().text();
    auto refused = access->run_command("AI Kit", value(R"({"cmd":"channel.delete","id":1})"));
    EXPECT_EQ(refused.error().text(), "the lobby cannot be deleted");  // the message alone
  });
  // The handle held the server weakly: it is gone with the harness.
  auto after = access->run_command("AI Kit", *json::parse(R"({"cmd":"channels.list"})"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text(), "the server is stopping");
}

TEST(AdminFrame, TheStopSignalKeepsOneRaiseForTheNextWait) {
  server::WakeOne stop;
  stop.raise();
  // If a raise made before the wait were lost, this line would block and the test would hang
  // instead of failing.
  stop.wait();  // raised before the wait: returns at once
  stop.raise();
  stop.raise();
  stop.raise();
  // Raises do not add up: they set one pending signal, which the first take() uses up. Code that
  // waits must therefore not count wake-ups.
  EXPECT_TRUE(stop.take());
  EXPECT_FALSE(stop.take());  // three raises left one
}

}  // namespace
}  // namespace korvan::test
