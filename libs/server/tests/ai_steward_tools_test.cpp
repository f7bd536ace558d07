// The AI acts for a real client on a real server on loopback, the scripted
// AI service calling its tools: within both sets of rights, heavy ones after
// the asker's own yes, each under "AI {name} for {person}".
#include <gtest/gtest.h>

#include <algorithm>

#include "ai_asking_fixture.hpp"
#include "korvan/testing/log_capture.hpp"

namespace korvan::test {
namespace {

// What gather fills in for a test: both connected clients and the session number under which Ann
// sees the AI. An ai of 0 counts as not found, so gather does not report success with it.
struct Scene {
  LivePeerPtr ann, pete;
  std::uint32_t ai = 0;
};

// Ann (made Game Master) and Pete (a Player) sit with the AI in Games.
asio::awaitable<bool> gather(AskingServer& a, Scene& sc) {
  // Ann joins before Pete, and the order matters: the scripted tool calls name their target as
  // session 3, and the tests that use it first check that Pete's own session is 3.
  sc.ann = co_await join_the_ai(a, "Ann");
  sc.pete = co_await join_the_ai(a, "Pete");
  if (!sc.ann || !sc.pete) co_return false;
  // The command's own answer is not looked at. What counts is that the new role has reached Ann's
  // client, so the wait below reads her own view of herself until it shows role 2.
  a.run(R"({"cmd":"user.role","session":)" + std::to_string(sc.ann->s->own_session()) + R"(,"role":2})");
  sc.ai = session_of(*sc.ann, a.ai_key());
  co_return co_await until([&] { return sc.ann->user("Ann") && sc.ann->user("Ann")->role == 2 && sc.ai; }, 10000ms);
}

TEST(AiStewardTools, AGameMasterHasAPlayerKicked) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> replies;
  // Replies are used up in order: the first makes the AI call the tool, the second is the text it
  // gives once the tool's result has gone back. One question therefore costs two requests to the
  // service.
  replies.push_back({tool_call("kick_user", R"({"session":3,"reason":"spamming"})")});
  replies.push_back({service_answer("Pete is out.")});
  ASSERT_TRUE(a.serve(replies, R"(,"rights":["kick","ban"])"));
  run_loop([&]() -> asio::awaitable<void> {
    Scene sc;
    const bool gathered = co_await gather(a, sc);
    // Built before gathered is checked, so it is already in place when that check leaves the
    // coroutine early; after a failed gather either pointer may be null.
    Leaving leaving{{sc.ann, sc.pete}};
    CO_ASSERT_TRUE(gathered);
    CO_ASSERT_TRUE(sc.pete->s->own_session() == 3);
    // Taken before the question is asked, so that lines_since returns only what was written from
    // here on.
    const auto from = box_size(a.s());
    CO_ASSERT_TRUE(sc.ann->s->chat_text("@K-AI please kick Pete"));
    co_await pump(sc.ann);
    CO_ASSERT_TRUE(co_await until([&] { return sc.pete->closed; }, 10000ms));
    EXPECT_EQ(sc.pete->s->kick_reason(), std::optional<std::string>("spamming"));
    // Pete's connection closing and Ann's answer arriving are separate events, the answer needing
    // one more round to the service, so each gets its own wait.
    CO_ASSERT_TRUE(co_await until([&] { return !sc.ann->privates_from(a.ai_key()).empty(); }, 10000ms));
    EXPECT_EQ(sc.ann->privates_from(a.ai_key()).back(), "Pete is out.");
    const auto lines = lines_since(a.s(), from);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("AI K-AI for Ann user.kick"); }))
        << (lines.empty() ? "" : lines.back());
    const auto requests = a.stub.requests();
    // The exact count is asserted before requests[1] is indexed. That second request is the one
    // carrying the tool's result back to the service.
    CO_ASSERT_TRUE(requests.size() == 2u);
    EXPECT_NE(requests[1].find("Done. Result: "), std::string::npos) << requests[1];
  }, 60s);
}

TEST(AiStewardTools, ARoleCarryingARightTheAskerLacksIsRefused) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> replies;
  replies.push_back({tool_call("set_custom_role", R"({"session":3,"role":1,"on":true})")});
  replies.push_back({service_answer("I may not.")});
  // The AI itself holds both give_custom and priority_speaker, so its own rights cannot be the
  // reason for a refusal. What remains is Ann, whose role 2 does not bring her the
  // priority_speaker that the DJ role carries.
  ASSERT_TRUE(a.serve(replies, R"(,"rights":["give_custom","priority_speaker"])"));
  // Only the first nine characters are compared, enough to tell an answer with data from an error
  // without fixing the new role's details.
  EXPECT_EQ(a.run(R"({"cmd":"role.create","name":"DJ","rights":["priority_speaker"]})").substr(0, 9), R"({"data":{)");
  run_loop([&]() -> asio::awaitable<void> {
    Scene sc;
    const bool gathered = co_await gather(a, sc);
    Leaving leaving{{sc.ann, sc.pete}};
    CO_ASSERT_TRUE(gathered);
    CO_ASSERT_TRUE(sc.pete->s->own_session() == 3);
    const Bytes ai = a.ai_key();
    CO_ASSERT_TRUE(sc.ann->s->chat_text("@K-AI give Pete the DJ role"));
    co_await pump(sc.ann);
    CO_ASSERT_TRUE(co_await until([&] { return sc.ann->privates_from(ai).size() == 1; }, 10000ms));
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 2u);
    EXPECT_NE(requests[1].find("Refused: cannot give a role with rights that the person asking lacks."),
              std::string::npos) << requests[1];
    // The refusal text alone would not prove that nothing happened, so Pete's own view is checked
    // for the role as well.
    EXPECT_TRUE(sc.pete->user("Pete")->custom_roles.empty());
  }, 60s);
}

TEST(AiStewardTools, ABanWaitsForJa) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> replies;
  replies.push_back({tool_call("ban_user", R"({"session":3,"hours":1})")});
  replies.push_back({service_answer("Say ja to ban Pete for an hour.")});
  ASSERT_TRUE(a.serve(replies, R"(,"rights":["ban"])"));
  run_loop([&]() -> asio::awaitable<void> {
    Scene sc;
    const bool gathered = co_await gather(a, sc);
    Leaving leaving{{sc.ann, sc.pete}};
    CO_ASSERT_TRUE(gathered);
    CO_ASSERT_TRUE(sc.pete->s->own_session() == 3);
    const Bytes ai = a.ai_key();
    CO_ASSERT_TRUE(sc.ann->s->chat_text("@K-AI ban Pete for an hour"));
    co_await pump(sc.ann);
    CO_ASSERT_TRUE(co_await until([&] { return sc.ann->privates_from(ai).size() == 1; }, 10000ms));
    // In the first round the tool does not act. Its result tells the service that a confirmation
    // is needed, and the second scripted reply is what Ann gets to read.
    EXPECT_NE(a.stub.requests()[1].find("NOT DONE YET: this needs confirmation."), std::string::npos);
    EXPECT_FALSE(sc.pete->closed);
    // The yes goes privately to the AI's session, not into the channel where the question was
    // asked.
    CO_ASSERT_TRUE(sc.ann->s->private_chat(sc.ai, "ja", std::nullopt));
    co_await pump(sc.ann);
    CO_ASSERT_TRUE(co_await until([&] { return sc.pete->closed; }, 30000ms));
    CO_ASSERT_TRUE(co_await until([&] { return sc.ann->privates_from(ai).size() == 2; }, 10000ms));
    // This text is not among the scripted replies, so the server words it itself; that fits the
    // request count staying at 2.
    EXPECT_EQ(sc.ann->privates_from(ai).back(), "Gedaan.");
    EXPECT_EQ(a.stub.requests().size(), 2u);  // the yes itself is no question
  }, 60s);
}

TEST(AiStewardTools, ThreeHundredActionsInOneAnswerRunAtMostEight) {
  // Declared before the server, so it captures from the server's start and is destroyed after it.
  LogCapture logs;
  AskingServer a;
  ASSERT_TRUE(a.ready());
  std::string blocks;
  // Builds one answer with 300 tool_use blocks, ids t0 to t299, with a comma before each block
  // except the first.
  for (int i = 0; i < 300; ++i)
    blocks += std::string(i ? "," : "") + R"({"type":"tool_use","id":"t)" + std::to_string(i) +
              R"(","name":"list_users","input":{}})";
  std::vector<ScriptedHttp::Reply> replies;
  replies.push_back({service_reply(R"({"stop_reason":"tool_use","content":[)" + blocks + "]}")});
  replies.push_back({service_answer("Listed.")});
  ASSERT_TRUE(a.serve(replies, R"(,"rights":["kick"])"));
  run_loop([&]() -> asio::awaitable<void> {
    Scene sc;
    const bool gathered = co_await gather(a, sc);
    Leaving leaving{{sc.ann, sc.pete}};
    CO_ASSERT_TRUE(gathered);
    CO_ASSERT_TRUE(sc.ann->s->chat_text("@K-AI who is here?"));
    co_await pump(sc.ann);
    CO_ASSERT_TRUE(co_await until([&] { return !sc.ann->privates_from(a.ai_key()).empty(); }, 20000ms));
    EXPECT_EQ(sc.ann->privates_from(a.ai_key()).back(), "Listed.");
    EXPECT_EQ(logs.count("AI action done tool=list_users"), 8u);
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 2u);
    // Each action over the limit gets its own refusal in the second request: 8 that ran and 292
    // refused make up the 300, so none is dropped silently.
    std::size_t refused = 0;
    for (auto at = requests[1].find("too many actions"); at != std::string::npos;
         at = requests[1].find("too many actions", at + 1))
      ++refused;
    EXPECT_EQ(refused, 292u);
  }, 60s);
}

TEST(AiStewardTools, ASpammerIsWarnedInTheChannelThenKicked) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  // No replies are scripted: warning and kicking for spam must work without an answer from the AI
  // service.
  ASSERT_TRUE(a.serve({}, R"(,"rights":["kick"],"auto":{"spam":true,"spam_links":3})"));
  run_loop([&]() -> asio::awaitable<void> {
    Scene sc;
    const bool gathered = co_await gather(a, sc);
    Leaving leaving{{sc.ann, sc.pete}};
    CO_ASSERT_TRUE(gathered);
    const std::string warning = "@Pete: stop met spammen (veel links). Nog een keer en je wordt gekickt.";
    // Counts exact copies of the warning as Ann sees them in the channel. The same count ends the
    // first loop and later shows that the warning was not repeated.
    auto warned = [&] { return std::ranges::count(sc.ann->chats(), warning); };
    // How many messages it takes is left open, up to ten. The pause of up to 200 ms after each
    // lets a warning arrive before the next message goes out; sending on blindly could run
    // straight into the kick.
    for (int i = 0; i < 10 && warned() == 0; ++i) {
      CO_ASSERT_TRUE(sc.pete->s->chat_text("buy now https://example.test/" + std::to_string(i)));
      co_await pump(sc.pete);
      co_await until([&] { return warned() > 0; }, 200ms);
    }
    CO_ASSERT_TRUE(co_await until([&] { return warned() == 1; }, 10000ms));
    EXPECT_FALSE(sc.pete->closed);
    for (int i = 0; i < 10 && !sc.pete->closed; ++i) {
      CO_ASSERT_TRUE(sc.pete->s->chat_text("more https://example.test/x" + std::to_string(i)));
      co_await pump(sc.pete);
      co_await until([&] { return sc.pete->closed; }, 200ms);
    }
    CO_ASSERT_TRUE(co_await until([&] { return sc.pete->closed; }, 10000ms));
    EXPECT_EQ(sc.pete->s->kick_reason(), std::optional<std::string>("spam: many links"));
    // The second offence leads to the kick alone, without another warning in the channel.
    EXPECT_EQ(warned(), 1);
  }, 60s);
}

}  // namespace
}  // namespace korvan::test
