// The AI acts for a real client on a real server on loopback, the scripted
// AI service calling its tools: within both sets of rights, heavy ones after
// the asker's own yes, each under "AI {name} for {person}".
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "admin_fixture.hpp"
#include "ai_peer.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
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

// A server whose AI sits in "Games" and asks the stub.
struct ToolServer {
  TempDir dir;
  ScopedDataHome home{dir.path()};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::optional<ThreadedServer> srv;
  ScriptedHttp stub{dir.path()};

  ToolServer() {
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
asio::awaitable<AiPeerPtr> join_the_ai(ToolServer& a, std::string name = "Ann") {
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

// The service first calls one tool, then says something.
std::string tool_call(std::string_view name, std::string_view input) {
  const std::string b = std::string(R"({"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t1","name":")") +
                        std::string(name) + R"(","input":)" + std::string(input) + "}]}";
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
         "\r\nConnection: close\r\n\r\n" + b;
}

std::uint32_t session_of(const AiPeer& p, ByteSpan key) {
  for (const auto& [id, u] : p.s->users())
    if (std::ranges::equal(u.identity_key, key)) return id;
  return 0;
}

struct Scene {
  AiPeerPtr ann, pete;
  std::uint32_t ai = 0;
};

// Ann (made Game Master) and Pete (a Player) sit with the AI in Games.
asio::awaitable<bool> gather(ToolServer& a, Scene& sc) {
  sc.ann = co_await join_the_ai(a, "Ann");
  sc.pete = co_await join_the_ai(a, "Pete");
  if (!sc.ann || !sc.pete) co_return false;
  a.run(R"({"cmd":"user.role","session":)" + std::to_string(sc.ann->s->own_session()) + R"(,"role":2})");
  sc.ai = session_of(*sc.ann, a.ai_key());
  co_return co_await until([&] { return sc.ann->user("Ann") && sc.ann->user("Ann")->role == 2 && sc.ai; }, 10000ms);
}

TEST(AiStewardTools, AGameMasterHasAPlayerKicked) {
  ToolServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> replies;
  replies.push_back({tool_call("kick_user", R"({"session":3,"reason":"spamming"})")});
  replies.push_back({service_answer("Pete is out.")});
  ASSERT_TRUE(a.serve(replies, R"(,"rights":["kick","ban"])"));
  run_loop([&]() -> asio::awaitable<void> {
    Scene sc;
    const bool gathered = co_await gather(a, sc);
    Leaving leaving{{sc.ann, sc.pete}};
    CO_ASSERT_TRUE(gathered);
    CO_ASSERT_TRUE(sc.pete->s->own_session() == 3);
    const auto from = box_size(a.s());
    CO_ASSERT_TRUE(sc.ann->s->chat_text("@K-AI please kick Pete"));
    co_await pump(sc.ann);
    CO_ASSERT_TRUE(co_await until([&] { return sc.pete->closed; }, 10000ms));
    EXPECT_EQ(sc.pete->s->kick_reason(), std::optional<std::string>("spamming"));
    CO_ASSERT_TRUE(co_await until([&] { return !sc.ann->privates_from(a.ai_key()).empty(); }, 10000ms));
    EXPECT_EQ(sc.ann->privates_from(a.ai_key()).back(), "Pete is out.");
    const auto lines = lines_since(a.s(), from);
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) { return l.starts_with("AI K-AI for Ann user.kick"); }))
        << (lines.empty() ? "" : lines.back());
    const auto requests = a.stub.requests();
    CO_ASSERT_TRUE(requests.size() == 2u);
    EXPECT_NE(requests[1].find("Done. Result: "), std::string::npos) << requests[1];
  }, 60s);
}

TEST(AiStewardTools, ARoleCarryingARightTheAskerLacksIsRefused) {
  ToolServer a;
  ASSERT_TRUE(a.ready());
  std::vector<ScriptedHttp::Reply> replies;
  replies.push_back({tool_call("set_custom_role", R"({"session":3,"role":1,"on":true})")});
  replies.push_back({service_answer("I may not.")});
  ASSERT_TRUE(a.serve(replies, R"(,"rights":["give_custom","priority_speaker"])"));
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
    EXPECT_TRUE(sc.pete->user("Pete")->custom_roles.empty());
  }, 60s);
}

TEST(AiStewardTools, ABanWaitsForJa) {
  ToolServer a;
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
    EXPECT_NE(a.stub.requests()[1].find("NOT DONE YET: this needs confirmation."), std::string::npos);
    EXPECT_FALSE(sc.pete->closed);
    CO_ASSERT_TRUE(sc.ann->s->private_chat(sc.ai, "ja", std::nullopt));
    co_await pump(sc.ann);
    CO_ASSERT_TRUE(co_await until([&] { return sc.pete->closed; }, 30000ms));
    CO_ASSERT_TRUE(co_await until([&] { return sc.ann->privates_from(ai).size() == 2; }, 10000ms));
    EXPECT_EQ(sc.ann->privates_from(ai).back(), "Gedaan.");
    EXPECT_EQ(a.stub.requests().size(), 2u);  // the yes itself is no question
  }, 60s);
}

TEST(AiStewardTools, ASpammerIsWarnedInTheChannelThenKicked) {
  ToolServer a;
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(a.serve({}, R"(,"rights":["kick"],"auto":{"spam":true,"spam_links":3})"));
  run_loop([&]() -> asio::awaitable<void> {
    Scene sc;
    const bool gathered = co_await gather(a, sc);
    Leaving leaving{{sc.ann, sc.pete}};
    CO_ASSERT_TRUE(gathered);
    const std::string warning = "@Pete: stop met spammen (veel links). Nog een keer en je wordt gekickt.";
    auto warned = [&] { return std::ranges::count(sc.ann->chats(), warning); };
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
    EXPECT_EQ(warned(), 1);
  }, 60s);
}

}  // namespace
}  // namespace korvan::test
