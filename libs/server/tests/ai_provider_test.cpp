// The AI service transport against a scripted service on loopback (python3
// with the test CA): the exact requests of both forms, what comes back, and
// where plain http may go.
#include <gtest/gtest.h>

#include "korvan/server/ai/provider.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::provider {
namespace {

using Reply = test::ScriptedHttp::Reply;

std::string http_reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

class AiService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ASSERT_TRUE(test::make_test_certificates(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // "localhost" and "public.test" are both the stub on 127.0.0.1.
  static Seams seams(bool loopback_is_public = false, std::vector<Subnet> nets = {}) {
    Seams s;
    s.http.trust_bundle = (dir_->path() / "ca.pem").string();
    s.http.resolve = [](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
    if (loopback_is_public) s.http.is_public = [](const asio::ip::address&) { return true; };
    s.interfaces = [nets] { return nets; };
    return s;
  }

  static test::TempDir* dir_;
  test::ScriptedHttp stub_{dir_->path()};
};
test::TempDir* AiService::dir_ = nullptr;

TEST_F(AiService, RequestsOfBothFormsAndTheirAnswers) {
  const json::Value body = *json::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"n":1})");
  struct Case {
    ProviderKind kind;
    std::string key;
    std::string reply;
    std::vector<std::string> sent;    // lines the request holds
    std::vector<std::string> absent;  // texts it must not hold
    std::string result;               // "<status> <body>" or "error: <text>"
  } cases[] = {
      {ProviderKind::anthropic, "", http_reply(200, R"({"content":[]})"),
       {"POST /v1/messages HTTP/1.1", "x-api-key: ", "anthropic-version: 2023-06-01"}, {"Authorization"},
       R"(200 {"content":[]})"},
      {ProviderKind::anthropic, "sk-a", http_reply(200, "{}"), {"x-api-key: sk-a"}, {"Authorization"}, "200 {}"},
      {ProviderKind::openai, "", http_reply(200, "{}"), {"POST /v1/chat/completions HTTP/1.1"},
       {"Authorization", "x-api-key", "anthropic-version"}, "200 {}"},
      {ProviderKind::openai, "sk-o", http_reply(200, "{}"), {"Authorization: Bearer sk-o"}, {"x-api-key"}, "200 {}"},
      // Any status with JSON is an answer here; the caller judges it.
      {ProviderKind::openai, "sk-o", http_reply(401, R"({"error":{"message":"bad key"}})"), {}, {},
       R"(401 {"error":{"message":"bad key"}})"},
      {ProviderKind::anthropic, "", http_reply(200, "<html>proxy</html>"), {}, {}, "error: HTTP 200"},
      {ProviderKind::anthropic, "", http_reply(502, ""), {}, {}, "error: HTTP 502"},
  };
  for (const auto& c : cases) {
    const auto port = stub_.serve({Reply{c.reply}}, true);
    ASSERT_NE(port, 0);
    const std::string base = "https://localhost:" + std::to_string(port) + "/v1";
    auto got = post_json({c.key, c.kind, base}, path_of(c.kind), body, seams());
    const std::string result =
        got ? std::to_string(got->status) + " " + json::compact(got->body) : "error: " + got.error().text();
    EXPECT_EQ(result, c.result) << c.reply;
    const auto requests = stub_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    for (const auto& line : c.sent) EXPECT_NE(r.find(line + "\r\n"), std::string::npos) << line << "\n" << r;
    for (const auto& text : c.absent) EXPECT_EQ(r.find(text), std::string::npos) << text << "\n" << r;
    // The body goes compact, exactly as built.
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + json::compact(body))) << r;
  }
}

TEST_F(AiService, PlainHttpStaysOnTheLocalNetwork) {
  const json::Value body = json::Value::object();
  const auto lan = std::vector<Subnet>{{asio::ip::make_address("127.0.0.0"), 8}};
  struct Case {
    std::string what;
    bool loopback_is_public;
    std::vector<Subnet> nets;
    bool reaches;
  } cases[] = {
      {"loopback", false, {}, true},
      {"a public address", true, {}, false},
      {"a public address in one of this host's networks", true, lan, true},
      {"a public address in another network", true, {{asio::ip::make_address("10.0.0.0"), 8}}, false},
  };
  for (const auto& c : cases) {
    if (c.reaches) {
      const auto port = stub_.serve({Reply{http_reply(200, R"({"ok":true})")}}, false);
      ASSERT_NE(port, 0);
      auto got = post_json({"sk", ProviderKind::openai, "http://public.test:" + std::to_string(port)}, "chat/completions",
                           body, seams(c.loopback_is_public, c.nets));
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(got->status, 200) << c.what;
      EXPECT_EQ(stub_.requests().size(), 1u) << c.what;
    } else {
      // Nothing listens there: only a request that was never sent fails this way.
      const auto port = test::free_port();
      auto got = post_json({"sk", ProviderKind::openai, "http://public.test:" + std::to_string(port)}, "chat/completions",
                           body, seams(c.loopback_is_public, c.nets));
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), "plain http is only for the local network") << c.what;
    }
  }
  // An address of neither kind fails with the client's own text.
  auto odd = post_json({"sk", ProviderKind::openai, "ftp://127.0.0.1:1"}, "x", body, seams());
  ASSERT_FALSE(odd);
  EXPECT_NE(odd.error().text(), "plain http is only for the local network");
}

TEST(AiServiceAddress, BasesAndSubnets) {
  struct Case {
    ProviderKind kind;
    std::string url;
    std::string base;
  } cases[] = {
      {ProviderKind::anthropic, "", std::string(default_base(ProviderKind::anthropic))},
      {ProviderKind::openai, "  ", std::string(default_base(ProviderKind::openai))},
      {ProviderKind::openai, " http://10.0.0.5:8080/v1/// ", "http://10.0.0.5:8080/v1"},
      {ProviderKind::anthropic, "https://ai.example/v1", "https://ai.example/v1"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_of(c.kind, c.url), c.base) << c.url;
  EXPECT_TRUE(default_base(ProviderKind::anthropic).starts_with("https://"));
  EXPECT_TRUE(default_base(ProviderKind::openai).starts_with("https://"));
  EXPECT_NE(default_base(ProviderKind::anthropic), default_base(ProviderKind::openai));

  const std::vector<Subnet> nets = {{asio::ip::make_address("192.168.4.7"), 22},
                                    {asio::ip::make_address("fd00:1::1"), 64}};
  struct Hit {
    std::string address;
    bool in;
  } hits[] = {{"192.168.7.255", true}, {"192.168.8.0", false}, {"192.168.4.7", true}, {"fd00:1::99", true},
              {"fd00:2::1", false},    {"10.0.0.1", false}};
  for (const auto& h : hits) EXPECT_EQ(in_subnet(asio::ip::make_address(h.address), nets), h.in) << h.address;
  EXPECT_EQ(error_message(401, *json::parse(R"({"error":{"message":"bad key"}})")), "HTTP 401 bad key");
  EXPECT_EQ(error_message(429, *json::parse(R"({"error":"slow down"})")), "HTTP 429 slow down");
  EXPECT_EQ(error_message(500, *json::parse(R"([1])")), "HTTP 500");
}

}  // namespace
}  // namespace korvan::provider
