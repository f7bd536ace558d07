// The steward's duties on a real server on loopback while the scripted AI
// service holds every answer worker with questions it does not answer: the
// doorman, a yes to a ban, "ai.test" and the spam guard each still act
// within seconds; tests of the service that hang leave the administration
// free, and a restart of the AI leaves the held questions behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "ai_asking_fixture.hpp"
#include "korvan/server/admin/context.hpp"
#include "korvan/testing/eventually.hpp"

namespace korvan::test {
namespace {

// Fills the answer workers with one held question each, then runs the duties one after another and
// times them. The scripted replies are used up in the order of the requests, so the test waits at
// fixed points until the expected number of requests has come in. The service holds its answers
// for 30 s and a duty gets 5 s, so a duty that queued behind a held answer would miss its limit.
TEST(AiSlowService, DutiesNeverWaitBehindAnswersTheServiceHolds) {
  using Clock = std::chrono::steady_clock;
  // One question per worker: fewer would leave a worker free and prove nothing.
  constexpr std::size_t kHeld = provider::AskPool::kWorkers;
  // Each duty must be done well before the held answers come.
  constexpr auto kHold = 30000ms;
  constexpr auto kWithin = 5000ms;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> replies;
  // The first two replies serve Gus's request: the tool call, then the sentence that asks for his
  // yes. The tool call names session 3, which is why Pete's session number is checked below.
  replies.push_back({tool_call("ban_user", R"({"session":3,"hours":1})")});
  replies.push_back({service_answer("Say ja to ban Pete for an hour.")});
  for (std::size_t i = 0; i < kHeld; ++i)
    replies.push_back({service_answer("late " + std::to_string(i)), "close", static_cast<int>(kHold.count())});
  // The reply for "ai.test". The newcomer and the yes to the ban come before it and must not send
  // a request of their own, or they would take it.
  replies.push_back({service_answer("Hello, I am the test.")});
  ASSERT_TRUE(a.serve(replies, R"(,"per_user_daily":100,"rights":["admit","kick","ban"],)"
                               R"("auto":{"doorman":true,"spam":true,"spam_links":3})"));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a, "Ann");
    auto pete = co_await join_the_ai(a, "Pete");
    auto sam = co_await join_the_ai(a, "Sam");
    auto gus = co_await join_the_ai(a, "Gus");
    Leaving leaving{{ann, pete, sam, gus}};
    CO_ASSERT_TRUE(ann && pete && sam && gus);
    CO_ASSERT_TRUE(pete->s->own_session() == 3);
    // Game Masters: the spam guard leaves Ann's many questions alone.
    for (const auto& gm : {ann, gus}) {
      a.run(R"({"cmd":"user.role","session":)" + std::to_string(gm->s->own_session()) + R"(,"role":2})");
      // Waits until the client itself sees the new role, so the questions do not start before it
      // is in force.
      CO_ASSERT_TRUE(co_await until([&] { return gm->user(gm->name) && gm->user(gm->name)->role == 2; }, 10000ms));
    }
    const auto ai_session = session_of(*gus, ai);

    // Gus's ban waits for his yes before the service starts holding answers.
    CO_ASSERT_TRUE(gus->s->chat_text("@K-AI ban Pete for an hour"));
    co_await pump(gus);
    // The question for a yes has reached Gus, so the first two replies are spent and the next
    // requests get the held ones.
    CO_ASSERT_TRUE(co_await until([&] { return gus->privates_from(ai).size() == 1; }, 10000ms));
    for (std::size_t i = 0; i < kHeld; ++i) CO_ASSERT_TRUE(ann->s->chat_text("@K-AI question " + std::to_string(i)));
    co_await pump(ann);
    // Two requests for the ban plus one per worker: from here on the workers are all occupied.
    CO_ASSERT_TRUE(co_await until([&] { return a.stub.requests_so_far().size() == 2 + kHeld; }, 15000ms));
    // Switched on only now, so the four people above could join without waiting for the doorman.
    a.s().update_config([](server::Config& c) { c.admit_required = true; });

    LivePeerPtr nina;
    std::string tested;
    const std::string warning = "@Sam: stop met spammen (veel links). Nog een keer en je wordt gekickt.";
    // Numbers the links, so no two spam lines are the same text.
    std::size_t links = 0;
    struct Row {
      const char* what;
      std::function<asio::awaitable<void>()> act;
      std::function<bool()> done;
    };
    // The rows run in this order on one server: act triggers the duty, done says when its effect
    // is visible to the clients.
    const Row rows[] = {
        {"a newcomer is let in on the next tick",
         [&]() -> asio::awaitable<void> {
           nina = co_await arrive(a.srv->at, a.srv->fingerprint, "Nina");
           leaving.peers.push_back(nina);
           // Nina must be visible before the manual clock moves, or the tick could pass with
           // nobody to let in.
           co_await until([&] { return ann->user("Nina").has_value(); }, 10000ms);
           a.clock->advance(3s);
         },
         [&] { return ann->user("Nina") && !ann->user("Nina")->waiting; }},
        {"a yes to a ban is carried out",
         [&]() -> asio::awaitable<void> {
           (void)gus->s->private_chat(ai_session, "ja", std::nullopt);
           co_await pump(gus);
         },
         [&] { return pete->closed; }},
        {"ai.test answers",
         [&]() -> asio::awaitable<void> {
           // This call blocks until the answer is there, so a delay shows up in the elapsed time
           // and not in the wait for done.
           tested = a.run(R"({"cmd":"ai.test"})");
           co_return;
         },
         [&] { return tested == R"({"data":{"answer":"Hello, I am the test."},"ok":true})"; }},
        {"a spammer is warned, then kicked",
         [&]() -> asio::awaitable<void> {
           // At most 20 lines with a pause of up to 200 ms each, so about 4 s, which stays inside
           // the limit of 5 s.
           for (int i = 0; i < 20 && !sam->closed; ++i) {
             (void)sam->s->chat_text("buy now https://example.test/" + std::to_string(links++));
             co_await pump(sam);
             co_await until([&] { return sam->closed; }, 200ms);
           }
         },
         [&] { return sam->closed && std::ranges::count(ann->chats(), warning) == 1; }},
    };
    for (const auto& row : rows) {
      const auto start = Clock::now();
      co_await row.act();
      EXPECT_TRUE(co_await until(row.done, kWithin)) << row.what;
      // Measured on the real clock from before act, since the wait above starts only after act has
      // returned.
      EXPECT_LT(Clock::now() - start, kWithin) << row.what;
    }
    EXPECT_EQ(sam->s->kick_reason(), std::optional<std::string>("spam: many links"));
    // Every answer worker was held all along: none of the questions came back yet.
    EXPECT_TRUE(ann->privates_from(ai).empty());
    // The second message is the server's own confirmation of the ban; no scripted reply contains
    // it.
    EXPECT_EQ(gus->privates_from(ai), (std::vector<std::string>{"Say ja to ban Pete for an hour.", "Gedaan."}));
  }, 120s);
}

// Four "ai.test" commands hang on a service that holds its answers for 60 s, while ordinary
// commands sent along the same road must be answered within 5 s.
TEST(AiSlowService, TestsOfAHangingServiceLeaveTheAdministrationFree) {
  constexpr std::size_t kTests = 4;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> held(kTests, {service_answer("late"), "close", 60000});
  ASSERT_TRUE(a.serve(held));
  auto admin = a.s().admin.with([](std::weak_ptr<server::AdminContext>& w) { return w.lock(); });
  ASSERT_TRUE(admin);
  // The road of the admin API and of remote administration alike.
  const auto post = [&](std::string_view text) {
    // Shared, because the callback may run after this function has returned and a promise cannot
    // be copied.
    auto answered = std::make_shared<std::promise<std::string>>();
    admin::post_blocking(*admin->blocking, admin->server, "", command(text),
                         [answered](admin::Result r) { answered->set_value(answer(r)); });
    return answered->get_future();
  };
  std::vector<std::future<std::string>> tests;
  for (std::size_t i = 0; i < kTests; ++i) tests.push_back(post(R"({"cmd":"ai.test"})"));
  eventually([&] { return a.stub.requests_so_far().size() >= kTests; }, 15s);
  // The four tests must really be waiting at the service before the other commands are sent.
  ASSERT_EQ(a.stub.requests_so_far().size(), kTests);
  for (const char* text : {R"({"cmd":"status"})", R"({"cmd":"users.list"})", R"({"cmd":"bans.list"})"}) {
    auto got = post(text);
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready) << text;
    EXPECT_TRUE(got.get().ends_with(R"("ok":true})")) << text;
  }
  // Still unanswered, so the commands above overtook the tests and did not simply follow them.
  for (auto& t : tests) EXPECT_NE(t.wait_for(0s), std::future_status::ready);
  // Lets the held replies go now; without it the 10 s wait below would end long before the 60 s
  // hold.
  a.stub.release();
  for (auto& t : tests) {
    ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(t.get(), R"({"data":{"answer":"late"},"ok":true})");
  }
}

// The held replies outlast the wait for Bo's answer, 60 s against 10 s, so "fresh" can only come
// from a worker that the old questions do not occupy.
TEST(AiSlowService, AfterARestartTheFirstQuestionIsAnsweredAtOnce) {
  constexpr std::size_t kHeld = provider::AskPool::kWorkers;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> replies(kHeld, {service_answer("late"), "close", 60000});
  // The reply after the held ones, so it goes to the first request made after the restart.
  replies.push_back({service_answer("fresh")});
  ASSERT_TRUE(a.serve(replies, R"(,"per_user_daily":100)"));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    {
      // Ann's questions hold every answer worker; then she goes.
      auto ann = co_await join_the_ai(a, "Ann");
      Leaving gone{{ann}};
      CO_ASSERT_TRUE(ann);
      for (std::size_t i = 0; i < kHeld; ++i) CO_ASSERT_TRUE(ann->s->chat_text("@K-AI question " + std::to_string(i)));
      co_await pump(ann);
      // The restart must happen while the workers are occupied, hence the wait for one request per
      // worker.
      CO_ASSERT_TRUE(co_await until([&] { return a.stub.requests_so_far().size() == kHeld; }, 15000ms));
    }
    // The same service again: a whole new start of the AI.
    const std::string set = R"({"cmd":"ai.set","settings":{"enabled":true,"channels":["Games"],"min_rank":0,)"
                            R"("per_user_daily":100,"url":"https://localhost:)" +
                            std::to_string(a.port) + R"(/v1"}})";
    CO_ASSERT_TRUE(a.run(set) == R"({"data":{},"ok":true})");
    auto bo = co_await join_the_ai(a, "Bo");
    Leaving leaving{{bo}};
    CO_ASSERT_TRUE(bo);
    CO_ASSERT_TRUE(bo->s->chat_text("@K-AI are you there?"));
    co_await pump(bo);
    CO_ASSERT_TRUE(co_await until([&] { return bo->privates_from(ai).size() == 1; }, 10000ms));
    EXPECT_EQ(bo->privates_from(ai)[0], "fresh");
  }, 120s);
}

}  // namespace
}  // namespace korvan::test
