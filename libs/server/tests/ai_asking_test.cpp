// Real clients ask the AI on a real server on loopback; the AI service is a
// scripted HTTPS stub. The answers come back where their first word says,
// cut to what one message holds, and refusals and failures come privately.
#include <gtest/gtest.h>

#include <fstream>

#include "admin_fixture.hpp"
#include "ai_peer.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/log_capture.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "threaded_server.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

std::string service_answer(std::string_view text) {
  json::Value block = json::Value::object();
  block.set("type", json::Value("text"));
  block.set("text", json::Value(std::string(text)));
  json::Value content = json::Value::array();
  content.push(std::move(block));
  json::Value body = json::Value::object();
  body.set("content", std::move(content));
  const std::string b = json::compact(body);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
         "\r\nConnection: close\r\n\r\n" + b;
}

std::string failing_answer() {
  const std::string b = R"({"error":{"message":"overloaded"}})";
  return "HTTP/1.1 529 X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
         "\r\nConnection: close\r\n\r\n" + b;
}

// A server whose AI sits in "Games" and asks the stub.
struct AskingServer {
  TempDir dir;
  ScopedDataHome home{dir.path()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<ThreadedServer> srv;
  ScriptedHttp stub{dir.path()};

  AskingServer() {
    std::ofstream(dir.path() / "ai.json") << R"({"enabled": false})";
    server::StartConfig cfg;
    cfg.name = "AI party";
    cfg.channels = {"Games"};
    cfg.data_dir = dir.path();
    cfg.clock = clock;
    srv.emplace(cfg, identity::Identity::generate());
  }
  bool ready() { return srv->started() && make_test_certificates(dir.path()); }
  server::Server& s() { return srv->server(); }
  std::string run(std::string_view text) { return answer(test::run(s(), text)); }

  // The stub answers these, one per question; the AI starts with `extra`
  // settings and the key when one is given.
  bool serve(const std::vector<ScriptedHttp::Reply>& replies, std::string_view extra = "",
             std::string_view key = "sk-test") {
    const auto port = stub.serve(replies, true);
    if (port == 0) return false;
    provider::Seams seams;
    seams.http.trust_bundle = (dir.path() / "ca.pem").string();
    seams.http.resolve = [](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
    s().ai().service_seams = seams;
    std::string settings = R"({"enabled":true,"channels":["Games"],"min_rank":0,"url":"https://localhost:)" +
                           std::to_string(port) + R"(/v1")" + std::string(extra) + "}";
    std::string cmd = R"({"cmd":"ai.set","settings":)" + settings;
    if (!key.empty()) cmd += R"(,"api_key":")" + std::string(key) + "\"";
    return run(cmd + "}") == R"({"data":{},"ok":true})";
  }
  Bytes ai_key() {
    auto id = ai::channel_identity(dir.path(), "Games");
    return id ? Bytes(id->public_key().begin(), id->public_key().end()) : Bytes();
  }
};

std::uint64_t members(const AiPeer& p) {
  const auto& g = p.s->channel_group();
  return g && g->active() ? g->active()->secured.members.size() : 0;
}

// Ann comes in and joins the AI in Games.
asio::awaitable<AiPeerPtr> join_the_ai(AskingServer& a, std::string name = "Ann") {
  auto p = co_await arrive(a.srv->at, a.srv->fingerprint, name, identity::Identity::generate());
  if (!p) co_return nullptr;
  const Bytes key = a.ai_key();
  const bool seen = co_await until([&] {
    for (const auto& [id, u] : p->s->users())
      if (std::ranges::equal(u.identity_key, key) && p->channel("Games") && u.channel == *p->channel("Games"))
        return true;
    return false;
  }, 10000ms);
  if (!seen) { ADD_FAILURE() << "AI not seen in Games"; co_return nullptr; }
  // A newcomer may not switch channels by itself here; a moderator moves them.
  a.run(R"({"cmd":"user.move","session":)" + std::to_string(p->s->own_session()) +
        R"(,"channel":)" + std::to_string(*p->channel("Games")) + "}");
  // When both made the group at once, the one refused tries again a while
  // later on its session's clock: time moves on for both until they meet.
  std::uint64_t ms = 0;
  for (int step = 0; members(*p) < 2; ++step) {
    if (step == 400) {
      ADD_FAILURE() << "not in the AI's group";
      co_return nullptr;
    }
    a.clock->advance(50ms);
    p->s->tick(ms += 50);
    co_await pump(p);
    co_await until([&] { return members(*p) >= 2; }, 25ms);
  }
  co_return p;
}

TEST(AiAsking, AnswersGoWhereTheirFirstWordSays) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  struct Case {
    std::string answer;
    bool ask_privately;
    bool in_channel;
    std::string arrives;
  } cases[] = {
      {"Hello Ann", false, false, "Hello Ann"},
      {"PRIVATE: only for you", false, false, "only for you"},
      {"CHANNEL: for everyone", false, true, "for everyone"},
      {"CHANNEL: asked privately", true, false, "asked privately"},
      {"channel: lower case", false, false, "channel: lower case"},
  };
  std::vector<ScriptedHttp::Reply> replies;
  for (const auto& c : cases) replies.push_back({service_answer(c.answer)});
  ASSERT_TRUE(a.serve(replies));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    const auto ai_session = [&] {
      for (const auto& [id, u] : ann->s->users())
        if (std::ranges::equal(u.identity_key, ai)) return id;
      return 0u;
    }();
    std::size_t privately = 0, openly = 0;
    for (const auto& c : cases) {
      if (c.ask_privately) {
        CO_ASSERT_TRUE(ann->s->private_chat(ai_session, "what now?", std::nullopt));
      } else {
        CO_ASSERT_TRUE(ann->s->chat_text("@K-AI what now?"));
      }
      co_await pump(ann);
      c.in_channel ? ++openly : ++privately;
      CO_ASSERT_TRUE(co_await until([&] {
        return ann->privates_from(ai).size() == privately && ann->chats().size() == openly;
      }, 10000ms));
      const auto got = c.in_channel ? ann->chats().back() : ann->privates_from(ai).back();
      EXPECT_EQ(got, c.arrives) << c.answer;
    }
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == std::size(cases));
    // The question reaches the service without the mention (the chat line
    // in the prompt keeps it), with the prompt.
    EXPECT_NE(requests[0].find(R"("content":"what now?")"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("You are in the channel \\\"Games\\\" now."), std::string::npos) << requests[0];
    // The second question carries the first exchange.
    EXPECT_NE(requests[1].find(R"("content":"Hello Ann")"), std::string::npos) << requests[1];
  }, 60s);
}

TEST(AiAsking, LongAnswersAreCutAndFailuresAndRefusalsComePrivately) {
  AskingServer a;
  ASSERT_TRUE(a.ready());
  const std::string long_answer(5000, 'x');
  ASSERT_TRUE(a.serve({{service_answer("CHANNEL: " + long_answer)}, {failing_answer()}}, R"(,"per_user_daily":2)"));
  const Bytes ai = a.ai_key();
  run_loop([&]() -> asio::awaitable<void> {
    auto ann = co_await join_the_ai(a);
    Leaving leaving{{ann}};
    CO_ASSERT_TRUE(ann);
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai tell me a lot"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->chats().size() == 1; }, 10000ms));
    EXPECT_EQ(ann->chats()[0], std::string(3500, 'x'));

    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai again"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 1; }, 10000ms));
    EXPECT_EQ(ann->privates_from(ai)[0], "De AI is even niet bereikbaar. Probeer het later nog eens.");

    // The third question of the day is one too many, and the service never hears it.
    CO_ASSERT_TRUE(ann->s->chat_text("@k-ai once more"));
    co_await pump(ann);
    CO_ASSERT_TRUE(co_await until([&] { return ann->privates_from(ai).size() == 2; }, 10000ms));
    EXPECT_EQ(ann->privates_from(ai)[1], "Je hebt je vragen voor vandaag gebruikt. Morgen weer!");
    EXPECT_EQ(a.stub.requests().size(), 2u);
  }, 60s);
}

}  // namespace
}  // namespace korvan::test
