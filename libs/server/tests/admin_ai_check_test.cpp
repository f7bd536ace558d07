// "ai.test" on a real server against a scripted AI service on loopback: the
// question it asks, the answer, and the service's refusal passed on.
#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "korvan/server/ai/identity.hpp"
#include "korvan/server/ai/start.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using server::records::AiSettings;
using server::records::ProviderKind;

std::string reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

TEST(AdminAiTest, AsksTheSavedServiceAndPassesItsAnswerOn) {
  TempDir dir;
  ASSERT_TRUE(make_test_certificates(dir.path()));
  ScopedDataHome home(dir.path());
  ScriptedHttp stub(dir.path());
  struct Case {
    std::string what;
    ProviderKind kind;
    std::optional<std::string> key;
    std::string reply;
    std::string answer;
    std::string body;  // the request's exact body
    std::string head;  // a line the request holds
  } cases[] = {
      {"an answer", ProviderKind::anthropic, "sk-a",
       reply(200, R"({"content":[{"type":"text","text":" Hello, I am m. "}]})"),
       R"({"data":{"answer":"Hello, I am m."},"ok":true})",
       R"({"model":"m","max_tokens":60,"system":"You are a test. Answer in one short sentence.",)"
       R"("messages":[{"role":"user","content":"Say hello and tell which model you are."}]})",
       "x-api-key: sk-a"},
      {"a refused key", ProviderKind::openai, "sk-o", reply(401, R"({"error":{"message":"Incorrect API key"}})"),
       R"({"error":"failed","message":"HTTP 401 Incorrect API key","ok":false})",
       R"({"model":"m","max_tokens":60,"messages":[{"role":"system","content":)"
       R"("You are a test. Answer in one short sentence."},)"
       R"({"role":"user","content":"Say hello and tell which model you are."}]})",
       "Authorization: Bearer sk-o"},
      {"no key still asks", ProviderKind::anthropic, std::nullopt,
       reply(200, R"({"content":[{"type":"text","text":"Hi"}]})"), R"({"data":{"answer":"Hi"},"ok":true})",
       R"({"model":"m","max_tokens":60,"system":"You are a test. Answer in one short sentence.",)"
       R"("messages":[{"role":"user","content":"Say hello and tell which model you are."}]})",
       "x-api-key: "},
  };
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    auto& seams = h.server->ai().service_seams;
    seams.http.trust_bundle = (dir.path() / "ca.pem").string();
    for (const auto& c : cases) {
      const auto port = stub.serve({ScriptedHttp::Reply{c.reply}}, true);
      EXPECT_NE(port, 0);
      AiSettings settings;
      settings.kind = c.kind;
      settings.model = "m";
      settings.url = "https://127.0.0.1:" + std::to_string(port) + "/v1/";
      EXPECT_TRUE(settings.save(dir.path()));
      EXPECT_TRUE(ai::store_api_key(dir.path(), c.key));
      const auto before = box_size(*h.server);
      EXPECT_EQ(answer(run(*h.server, R"({"cmd":"ai.test"})")), c.answer) << c.what;
      EXPECT_EQ(box_size(*h.server), before) << c.what;
      const auto requests = stub.requests();
      EXPECT_EQ(requests.size(), 1u) << c.what;
      if (requests.empty()) continue;
      const std::string& r = requests[0];
      EXPECT_NE(r.find("POST /v1/" + std::string(c.kind == ProviderKind::openai ? "chat/completions" : "messages")),
                std::string::npos)
          << c.what;
      EXPECT_NE(r.find(c.head + "\r\n"), std::string::npos) << c.what << "\n" << r;
      EXPECT_TRUE(r.ends_with("\r\n\r\n" + c.body)) << c.what << "\n" << r;
    }
    co_return;
  });
}

}  // namespace
}  // namespace korvan::test
