// The AI service transport against a scripted service on loopback (python3
// with the test CA): the exact requests of both forms, what comes back, and
// where plain http may go.
#include <gtest/gtest.h>

#include "korvan/server/ai/provider.hpp"
#include <future>
#include <thread>

#include "korvan/testing/log_capture.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::provider {
namespace {

using Reply = test::ScriptedHttp::Reply;

// The length is counted from the body, so the client knows where the reply ends. The status line
// starts with the nine characters "HTTP/1.1 ", which puts the status digits at offset 9; the
// conversation test cuts them out there.
std::string http_reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The certificates are made once per suite and shared by its tests, while each test gets its own
// stub. AiConversation inherits this set-up, so its suite makes a directory of its own.
class AiService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ASSERT_TRUE(test::make_test_certificates(dir_->path()));
  }
  static void TearDownTestSuite() {
    // The pointer is static and outlives the suite, so it goes back to null until the next suite
    // on this fixture assigns a new directory.
    delete dir_;
    dir_ = nullptr;
  }

  // "localhost" and "public.test" are both the stub on 127.0.0.1.
  static Seams seams(bool loopback_is_public = false, std::vector<Subnet> nets = {}) {
    Seams s;
    // The stub is built with the same directory, and the https requests need the test CA from it
    // as their trust bundle to accept the stub's certificate.
    s.http.trust_bundle = (dir_->path() / "ca.pem").string();
    // Name and port are ignored: whatever host a URL names, the connection goes to loopback.
    s.http.resolve = [](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
    // Without this the client's own judgement of addresses stands. With it loopback counts as
    // public, and only the networks in nets can still let plain http through.
    if (loopback_is_public) s.http.is_public = [](const asio::ip::address&) { return true; };
    // The list is captured by copy, because the seams are used after this function has returned.
    s.interfaces = [nets] { return nets; };
    return s;
  }

  // The member stub_ reads this pointer while the fixture object is being built. GoogleTest runs
  // SetUpTestSuite before it builds the first object of the suite, so the pointer is set by then.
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
    // Each entry is searched with a line break right behind it. So "x-api-key: " matches only a
    // header with an empty value: the messages form sends that header even without a key, while
    // the chat form then leaves out Authorization altogether.
    std::vector<std::string> sent;    // lines the request holds
    std::vector<std::string> absent;  // texts it must not hold
    // A body that is not JSON is an error whatever the status: the HTML page with 200 and the
    // empty body with 502 both end as the bare status text.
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
    // The second argument goes with the scheme: true where the test asks over https, false where
    // it uses plain http.
    const auto port = stub_.serve({Reply{c.reply}}, true);
    ASSERT_NE(port, 0);
    const std::string base = "https://localhost:" + std::to_string(port) + "/v1";
    auto got = post_json({c.key, c.kind, base}, path_of(c.kind), body, seams());
    // Folding both outcomes into one text lets the rows for answers and for errors share a single
    // comparison.
    const std::string result =
        got ? std::to_string(got->status) + " " + json::compact(got->body) : "error: " + got.error().text();
    EXPECT_EQ(result, c.result) << c.reply;
    const auto requests = stub_.requests();
    // One reply is scripted and one request must arrive, so a 401 or a 502 is not tried again at
    // this level. It is an ASSERT because the next line indexes the list.
    ASSERT_EQ(requests.size(), 1u);
    const std::string& r = requests[0];
    for (const auto& line : c.sent) EXPECT_NE(r.find(line + "\r\n"), std::string::npos) << line << "\n" << r;
    // The search covers the whole request, body included, and it is case sensitive.
    for (const auto& text : c.absent) EXPECT_EQ(r.find(text), std::string::npos) << text << "\n" << r;
    // The body goes compact, exactly as built.
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + json::compact(body))) << r;
  }
}

// A time limit per read would not strike here, because the next byte comes soon enough each time.
// Only a deadline over the whole request ends the call: the 200 filler bytes alone would take 40
// seconds.
TEST_F(AiService, ADrippingServiceEndsAtTheRequestLimit) {
  // A byte every 200 ms: each wait is short, the whole never ends by itself.
  const auto port = stub_.serve({Reply{http_reply(200, R"({"content":")" + std::string(200, 'x') + R"("})"), "drip"}},
                                true);
  ASSERT_NE(port, 0);
  Seams s = seams();
  s.request_limit = std::chrono::milliseconds(1000);
  const auto start = std::chrono::steady_clock::now();
  auto got = post_json({"sk", ProviderKind::anthropic, "https://localhost:" + std::to_string(port) + "/v1"}, "messages",
                       json::Value::object(), s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read timed out");
  // The lower bound shows that the deadline ended the call and not some early failure; 100 ms of
  // slack covers differences in timing. The upper bound is wide, as it only has to tell the limit
  // from the 40 seconds of dripping.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(AiService, APlainHttpLookUpCountsAgainstTheRequestLimit) {
  // A slow name lookup in front of a service that never answers: the whole
  // still ends at the one limit, whichever of the two holds it up.
  struct Case {
    std::string what;
    // The first row spends 600 of the 1000 ms on the lookup, which leaves about 400 ms for
    // reading. In the second row the lookup alone is longer than the limit, so the error names the
    // lookup and not the read.
    std::chrono::milliseconds lookup;
    std::string error;
    bool reaches;  // whether the request gets as far as the service
  } cases[] = {
      {"a slow lookup, then a hanging service", std::chrono::milliseconds(600), "read timed out", true},
      {"a lookup slower than the whole limit", std::chrono::milliseconds(2500), std::string(kLookUpTimedOut), false},
  };
  for (const auto& c : cases) {
    // The second row gives up during the lookup, before any connection is made, so a port without
    // a listener will do.
    const auto port = c.reaches ? stub_.serve({Reply{http_reply(200, "{}"), "close", 60000}}, false) : test::free_port();
    ASSERT_NE(port, 0);
    Seams s = seams();
    // The wait is copied into the resolver. In the second row the call has to return while the
    // resolver still sleeps, so the resolver must not lean on anything that belongs to the caller.
    s.http.resolve = [wait = c.lookup](const std::string&, std::uint16_t)
        -> expected<std::vector<asio::ip::address>, http::Error> {
      std::this_thread::sleep_for(wait);
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
    s.request_limit = std::chrono::milliseconds(1000);
    const auto start = std::chrono::steady_clock::now();
    // The default seams treat loopback as local, so plain http is allowed here and the time limit
    // is the only thing that can stop the request.
    auto got = post_json({"sk", ProviderKind::openai, "http://lan.test:" + std::to_string(port)}, "chat/completions",
                         json::Value::object(), s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
    EXPECT_GE(took, std::chrono::milliseconds(900)) << c.what;
    // This bound is tight on purpose. A limit that started again after the lookup would end the
    // first row at about 600 + 1000 = 1600 ms, and a call that waited for the slow lookup would
    // take 2500 ms; both are over 1450.
    EXPECT_LT(took, std::chrono::milliseconds(1450)) << c.what;
    // Only the first row has a reply that is being held back, so only there is something to
    // release before the next row.
    if (c.reaches) stub_.release();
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
      // The error is only read when the assertion fails, since GoogleTest evaluates the streamed
      // text in that case alone. That matters because a result with a value has no error to ask
      // for.
      ASSERT_TRUE(got) << c.what << ": " << got.error().text();
      EXPECT_EQ(got->status, 200) << c.what;
      EXPECT_EQ(stub_.requests().size(), 1u) << c.what;
    } else {
      // Nothing listens there: only a request that was never sent fails this way.
      const auto port = test::free_port();
      auto got = post_json({"sk", ProviderKind::openai, "http://public.test:" + std::to_string(port)}, "chat/completions",
                           body, seams(c.loopback_is_public, c.nets));
      ASSERT_FALSE(got) << c.what;
      // The exact text tells the refusal from a failed connection, which the unused port would
      // give if the client did try to connect.
      EXPECT_EQ(got.error().text(), "plain http is only for the local network") << c.what;
    }
  }
  // An address of neither kind fails with the client's own text.
  auto odd = post_json({"sk", ProviderKind::openai, "ftp://127.0.0.1:1"}, "x", body, seams());
  ASSERT_FALSE(odd);
  // Only the difference is checked: a scheme that is neither http nor https must not be reported
  // as the plain http rule.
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
      // Only slashes: nothing is left, and that is no reason for the default.
      {ProviderKind::anthropic, " /// ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base_of(c.kind, c.url), c.base) << c.url;
  EXPECT_TRUE(default_base(ProviderKind::anthropic).starts_with("https://"));
  EXPECT_TRUE(default_base(ProviderKind::openai).starts_with("https://"));
  // Equal defaults would send the questions of one form to the service of the other.
  EXPECT_NE(default_base(ProviderKind::anthropic), default_base(ProviderKind::openai));

  const std::vector<Subnet> nets = {{asio::ip::make_address("192.168.4.7"), 22},
                                    {asio::ip::make_address("fd00:1::1"), 64}};
  struct Hit {
    std::string address;
    bool in;
  } hits[] = {{"192.168.7.255", true}, {"192.168.8.0", false}, {"192.168.4.7", true}, {"fd00:1::99", true},
              {"fd00:2::1", false},    {"10.0.0.1", false}};
  for (const auto& h : hits) EXPECT_EQ(in_subnet(asio::ip::make_address(h.address), nets), h.in) << h.address;
  // The message is taken from error.message, or from error itself when that is text. A body of
  // another shape, such as an array, leaves the status alone and must not make the lookup fail.
  EXPECT_EQ(error_message(401, *json::parse(R"({"error":{"message":"bad key"}})")), "HTTP 401 bad key");
  EXPECT_EQ(error_message(429, *json::parse(R"({"error":"slow down"})")), "HTTP 429 slow down");
  EXPECT_EQ(error_message(500, *json::parse(R"([1])")), "HTTP 500");
}


// A conversation against the stub: what was asked, what the runner saw.
struct Talk {
  std::string result;  // the answer, or "error: " and its text
  // Entry i here and entry i of heads come from the same request, in the order in which the stub
  // lists them.
  std::vector<std::string> bodies;
  std::vector<std::string> heads;
  std::vector<std::string> runs;  // "name input"
};

// The first blank line ends the headers, and its four characters are skipped. A request without
// one gives an empty text instead of an error.
std::string body_of(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

class AiConversation : public AiService {
 protected:
  std::string base(std::uint16_t port) { return "https://localhost:" + std::to_string(port) + "/v1"; }

  // Plays one whole conversation: scripts a reply per expected request, lets ask run against the
  // stub with a runner that records its calls, then splits the recorded requests into heads and
  // bodies. The caller compares the number of bodies with its script to see whether a request was
  // missing or one too many.
  Talk ask_stub(ProviderKind kind, std::string_view key, std::string_view model, const Question& q,
                const std::vector<std::string>& replies) {
    std::vector<Reply> script;
    for (const auto& r : replies) script.push_back(Reply{r});
    const auto port = stub_.serve(script, true);
    // This has to be an EXPECT: an ASSERT returns without a value, which a function returning Talk
    // does not allow.
    EXPECT_NE(port, 0);
    Talk t;
    // The runner writes into t by reference, and its answer "ran " + name is what the cases look
    // for in the tool result of the following request.
    auto runner = [&](const std::string& name, const json::Value& input) {
      t.runs.push_back(name + " " + json::compact(input));
      return "ran " + name;
    };
    // The extra slash makes the base end in "/v1/", while the cases still expect "POST
    // /v1/messages". So ask has to tidy the address before it adds the path.
    auto got = ask(kind, base(port) + "/", model, key, q, runner, seams());
    t.result = got ? *got : "error: " + got.error().text();
    for (const auto& r : stub_.requests()) {
      t.bodies.push_back(body_of(r));
      // The + 2 keeps the line break of the last header, so a search for a line plus its break
      // also finds that one.
      t.heads.push_back(r.substr(0, r.find("\r\n\r\n") + 2));
    }
    return t;
  }
};

std::shared_ptr<const Picture> picture(Bytes bytes, std::string type) {
  return std::make_shared<const Picture>(Picture{std::move(bytes), std::move(type)});
}

// In a raw string \n stays a backslash and an n. That is how a line break looks inside the JSON
// body, which is where this text is searched.
const std::string kNote = R"(\n\n(plaatje niet te bekijken met dit model))";

TEST_F(AiConversation, BodiesAndHeadersOfBothForms) {
  Question pictures;
  pictures.system = "";
  pictures.max_tokens = 60;
  // The three pictures cover both paddings and none. 0x01 gives "AQ=="; 0xfb 0xff splits into 62,
  // 63 and 60, thus "+/8=", which also pins the standard alphabet and not the one for URLs; 0x00
  // 0x10 0x83 splits into 0, 1, 2 and 3, thus "ABCD".
  pictures.messages = {{"a", "user", picture({0x01}, "image/png")},
                       {"b", "assistant", nullptr},
                       {"c", "user", picture({0xfb, 0xff}, "image/jpeg")},
                       {"d", "user", picture({0x00, 0x10, 0x83}, "image/gif")}};
  Question tooled;
  tooled.system = "sys";
  tooled.max_tokens = 2000;
  tooled.web_uses = 5;
  tooled.messages = {{"q", "user", nullptr}};
  // The second tool has only a name. The messages form passes it on as it is, while the chat form
  // rewrites it and fills description and parameters with null.
  tooled.tools = {*json::parse(R"({"name":"kick","description":"d","input_schema":{"type":"object"}})"),
                  *json::parse(R"({"name":"wave"})")};
  // The blanks around the text must be gone from the answer: both replies have to come out as
  // "hi".
  const std::string m_text = R"({"content":[{"type":"text","text":" hi "}]})";
  const std::string c_text = R"({"choices":[{"message":{"content":" hi "}}]})";
  // The max_uses of 5 for the search follows web_uses of the question. The older set below differs
  // only in the two type names, and the model's name decides between them, case included.
  const std::string web_new =
      R"({"type":"web_search_20260209","name":"web_search","max_uses":5},)"
      R"({"type":"web_fetch_20260209","name":"web_fetch","max_uses":3,"max_content_tokens":20000})";
  const std::string web_old =
      R"({"type":"web_search_20250305","name":"web_search","max_uses":5},)"
      R"({"type":"web_fetch_20250910","name":"web_fetch","max_uses":3,"max_content_tokens":20000})";
  const std::string given_tools =
      R"({"name":"kick","description":"d","input_schema":{"type":"object"}},{"name":"wave"})";
  struct Case {
    std::string what;
    ProviderKind kind;
    std::string key;
    std::string model;
    const Question* q;
    // The body is compared as one text, so the order of the keys counts as well: in the messages
    // form system comes before tools and messages, in the chat form tools come before messages and
    // the system text is the first message.
    std::string body;
    std::vector<std::string> head;
    std::vector<std::string> absent;
  } cases[] = {
      {"messages form, pictures in Base64 of 1, 2 and 3 bytes, empty system and key", ProviderKind::anthropic, "",
       "m", &pictures,
       R"({"model":"m","max_tokens":60,"system":"","messages":[)"
       R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AQ=="}},{"type":"text","text":"a"}]},)"
       R"({"role":"assistant","content":"b"},)"
       R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"+/8="}},{"type":"text","text":"c"}]},)"
       R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/gif","data":"ABCD"}},{"type":"text","text":"d"}]}]})",
       {"POST /v1/messages HTTP/1.1", "x-api-key: ", "anthropic-version: 2023-06-01"},
       {"Authorization"}},
      {"chat form, pictures as data urls after the text, system first", ProviderKind::openai, "", "m", &pictures,
       R"({"model":"m","max_tokens":60,"messages":[{"role":"system","content":""},)"
       R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AQ=="}}]},)"
       R"({"role":"assistant","content":"b"},)"
       R"({"role":"user","content":[{"type":"text","text":"c"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,+/8="}}]},)"
       R"({"role":"user","content":[{"type":"text","text":"d"},{"type":"image_url","image_url":{"url":"data:image/gif;base64,ABCD"}}]}]})",
       {"POST /v1/chat/completions HTTP/1.1"},
       {"Authorization", "x-api-key", "anthropic-version"}},
      {"messages form, a new model's web tools before the given ones", ProviderKind::anthropic, "sk-a",
       "claude-sonnet-4-6-x", &tooled,
       R"({"model":"claude-sonnet-4-6-x","max_tokens":2000,"system":"sys","tools":[)" + web_new + "," + given_tools +
           R"(],"messages":[{"role":"user","content":"q"}]})",
       {"x-api-key: sk-a"},
       {"Authorization"}},
      {"the same model in capitals gets the older web tools", ProviderKind::anthropic, "sk-a", "CLAUDE-SONNET-4-6",
       &tooled,
       R"({"model":"CLAUDE-SONNET-4-6","max_tokens":2000,"system":"sys","tools":[)" + web_old + "," + given_tools +
           R"(],"messages":[{"role":"user","content":"q"}]})",
       {},
       {}},
      {"chat form: functions, null for what a definition lacks, never web tools", ProviderKind::openai, "sk-o",
       "claude-sonnet-4-6", &tooled,
       R"({"model":"claude-sonnet-4-6","max_tokens":2000,"tools":[)"
       R"({"type":"function","function":{"name":"kick","description":"d","parameters":{"type":"object"}}},)"
       R"({"type":"function","function":{"name":"wave","description":null,"parameters":null}}],)"
       R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"q"}]})",
       {"Authorization: Bearer sk-o"},
       {"x-api-key"}},
  };
  for (const auto& c : cases) {
    // The reply has to fit the form, because each form looks for its answer in another place.
    auto t = ask_stub(c.kind, c.key, c.model, *c.q, {http_reply(200, c.kind == ProviderKind::openai ? c_text : m_text)});
    EXPECT_EQ(t.result, "hi") << c.what;
    ASSERT_EQ(t.bodies.size(), 1u) << c.what;
    EXPECT_EQ(t.bodies[0], c.body) << c.what;
    for (const auto& line : c.head) EXPECT_NE(t.heads[0].find(line + "\r\n"), std::string::npos) << c.what << line;
    // Only the head is searched here, so words in a question or a model name cannot upset the
    // check.
    for (const auto& text : c.absent) EXPECT_EQ(t.heads[0].find(text), std::string::npos) << c.what << text;
  }
}

TEST_F(AiConversation, ToolLoopsAnswersFailuresAndTheSecondAsking) {
  // The "hm" beside the tool call is never an answer: text in a reply that asks for a tool does
  // not end the conversation.
  const auto tool = [](std::string id) {
    return http_reply(200, R"({"stop_reason":"tool_use","content":[{"type":"text","text":"hm"},)"
                           R"({"type":"tool_use","id":")" + id + R"(","name":"kick","input":{"who":"Bo"}}]})");
  };
  const auto said = [](std::string text) {
    return http_reply(200, R"({"stop_reason":"end_turn","content":[{"type":"text","text":")" + text + R"("}]})");
  };
  const auto chat = [](std::string text) {
    return http_reply(200, R"({"choices":[{"message":{"role":"assistant","content":")" + text + R"("}}]})");
  };
  const std::string pause = http_reply(200, R"({"stop_reason":"pause_turn","content":[{"type":"server_tool_use"}]})");
  const std::string refused = http_reply(400, R"({"error":{"message":"no images"}})");
  // Both scripts hold eight replies, the most exchanges one question gets. Seven pauses and one
  // tool call use them up just as eight tool calls do, so the tool of the eighth reply still runs
  // but its result is not sent.
  std::vector<std::string> eight_tools, seven_pauses_and_a_tool;
  for (int i = 0; i < 8; ++i) eight_tools.push_back(tool("t" + std::to_string(i)));
  for (int i = 0; i < 7; ++i) seven_pauses_and_a_tool.push_back(pause);
  seven_pauses_and_a_tool.push_back(tool("t"));
  std::vector<std::string> chat_tools;
  for (int i = 0; i < 8; ++i)
    chat_tools.push_back(http_reply(
        200, R"({"choices":[{"message":{"tool_calls":[{"id":"c","function":{"name":"wave","arguments":"{}"}}]}}]})"));

  Question plain;
  plain.messages = {{"q", "user", nullptr}};
  Question pictured;
  pictured.messages = {{"look", "user", picture({1, 2, 3}, "image/png")}};
  const std::string kick = R"(kick {"who":"Bo"})";
  struct Case {
    std::string what;
    ProviderKind kind;
    const Question* q;
    // Text before another kind of block is not part of the answer. In the first row "X" drops out,
    // the block whose text is the number 7 is skipped, and "A " and " B" join to "A  B" with both
    // blanks kept.
    std::vector<std::string> replies;  // one per request the client must send
    std::string result;
    // A tool call without a name or arguments still reaches the runner, with an empty name and {};
    // the record then reads " {}", with the blank in front.
    std::vector<std::string> runs;
    std::string last_body_holds;  // empty: not checked
  } cases[] = {
      {"only the trailing text blocks answer", ProviderKind::anthropic, &plain,
       {http_reply(200, R"({"content":[{"type":"text","text":"X"},{"type":"web_search_tool_result"},)"
                        R"({"type":"text","text":"A "},{"type":"text","text":7},{"type":"text","text":" B"}]})")},
       "A  B", {}, ""},
      {"tool_use without a tool block: the text answers", ProviderKind::anthropic, &plain,
       {http_reply(200, R"({"stop_reason":"tool_use","content":[{"type":"text","text":" T "}]})")}, "T", {}, ""},
      {"a tool round, then the answer; the result goes back with the call's id", ProviderKind::anthropic, &plain,
       {tool("t1"), said("done")}, "done", {kick},
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ran kick"}]})"},
      {"eight tool rounds are all carried out, a ninth request never goes", ProviderKind::anthropic, &plain,
       eight_tools, "error: no answer after the actions", std::vector<std::string>(8, kick), ""},
      {"pause_turn counts as an exchange and runs nothing", ProviderKind::anthropic, &plain, seven_pauses_and_a_tool,
       "error: no answer after the actions", {kick}, R"({"role":"assistant","content":[{"type":"server_tool_use"}]})"},
      {"pause_turn, then the answer", ProviderKind::anthropic, &plain, {pause, said("ok")}, "ok", {}, ""},
      {"chat form: arguments parsed from text; bad text or an object give {}", ProviderKind::openai, &plain,
       {http_reply(200, R"({"choices":[{"message":{"role":"assistant","tool_calls":[)"
                        R"({"id":"c1","function":{"name":"kick","arguments":"{\"who\":\"Bo\"}"}},)"
                        R"({"id":"c2","function":{"name":"wave","arguments":"{nope"}},)"
                        R"({"id":"c3","function":{"name":"mute","arguments":{"a":1}}},)"
                        R"({"id":"c4","function":{}}]}}]})"),
        chat("fine")},
       "fine", {kick, "wave {}", "mute {}", " {}"}, R"({"role":"tool","tool_call_id":"c3","content":"ran mute"})"},
      {"chat form: eight tool rounds and no ninth", ProviderKind::openai, &plain, chat_tools,
       "error: no answer after the actions", std::vector<std::string>(8, "wave {}"), ""},
      {"chat form without choices: empty answer", ProviderKind::openai, &plain, {http_reply(200, "{}")},
       "error: empty answer", {}, ""},
      {"an answer of blanks and line feeds", ProviderKind::anthropic, &plain, {said(R"(  \n \n )")},
       "error: empty answer", {}, ""},
      {"500 with error.message", ProviderKind::anthropic, &plain,
       {http_reply(500, R"({"error":{"message":"M"}})")}, "error: HTTP 500 M", {}, ""},
      {"404 with error as text", ProviderKind::openai, &plain, {http_reply(404, R"({"error":"M"})")},
       "error: HTTP 404 M", {}, ""},
      {"503 without a message", ProviderKind::anthropic, &plain, {http_reply(503, "{}")}, "error: HTTP 503", {}, ""},
      {"200 that is not JSON", ProviderKind::anthropic, &plain, {http_reply(200, "<html>")}, "error: HTTP 200", {},
       ""},
      {"400 with a picture: asked again with the note", ProviderKind::anthropic, &pictured, {refused, said("seen")},
       "seen", {}, R"({"role":"user","content":"look)" + kNote + R"("})"},
      {"the second asking's failure is the result", ProviderKind::openai, &pictured,
       {refused, http_reply(422, R"({"error":"still no"})")}, "error: HTTP 422 still no", {}, ""},
      {"401 with a picture: no second asking", ProviderKind::anthropic, &pictured,
       {http_reply(401, R"({"error":"key"})")}, "error: HTTP 401 key", {}, ""},
      {"403 with a picture: no second asking", ProviderKind::anthropic, &pictured, {http_reply(403, "{}")},
       "error: HTTP 403", {}, ""},
      {"429 with a picture: no second asking", ProviderKind::openai, &pictured, {http_reply(429, "{}")},
       "error: HTTP 429", {}, ""},
      {"400 without a picture: no second asking", ProviderKind::anthropic, &plain, {refused},
       "error: HTTP 400 no images", {}, ""},
      {"400 after a tool ran: final, so the kick is not done twice", ProviderKind::anthropic, &pictured,
       {tool("t1"), refused}, "error: HTTP 400 no images", {kick}, ""},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps the log lines of an earlier case out of the count below.
    test::LogCapture log;
    auto t = ask_stub(c.kind, "k", "m", *c.q, c.replies);
    EXPECT_EQ(t.result, c.result) << c.what;
    EXPECT_EQ(t.runs, c.runs) << c.what;
    // This is how a request too many shows up, such as a ninth after eight tool rounds or a second
    // asking after a 401, 403 or 429.
    EXPECT_EQ(t.bodies.size(), c.replies.size()) << c.what;
    if (!c.last_body_holds.empty() && !t.bodies.empty()) {
      EXPECT_NE(t.bodies.back().find(c.last_body_holds), std::string::npos) << c.what << "\n" << t.bodies.back();
    }
    // Two requests alone do not mean a second asking, as a tool round takes two as well. The case
    // that is refused with 400 after its tool ran has two bodies and a run, so no log line is
    // expected there.
    const bool asked_again = c.q == &pictured && t.bodies.size() == 2 && c.runs.empty();
    // The logged status is that of the refused first request: substr(9, 3) takes "400" from
    // "HTTP/1.1 400 X". Where no second asking is due, the text stops after "status=" and the
    // expected count is 0.
    EXPECT_EQ(log.count("AI service refused the image; asking without it status=" +
                        std::string(asked_again ? c.replies[0].substr(9, 3) : "")),
              asked_again ? 1u : 0u)
        << c.what;
  }
}

TEST(AiAskPool, AskingWaitsForAFreeWorker) {
  AskPool pool(1);
  std::promise<void> release;
  auto held = release.get_future().share();
  // This job keeps the only worker busy until the test releases it, so the state of the second job
  // does not depend on timing.
  auto first = pool.submit([held] {
    held.wait();
    return AskPool::Answer(std::string("first"));
  });
  auto second = pool.submit([] { return AskPool::Answer(std::string("second")); });
  // One worker: the second waits for the first.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // This has to come before the two gets. Without it the first job would wait for ever, and so
  // would the test.
  release.set_value();
  EXPECT_EQ(*first.get(), "first");
  EXPECT_EQ(*second.get(), "second");
}

// What a job holds is let go before its answer is there: the asker may then
// drop its own last hold, and the pool's thread must not be the one that
// ends what the job held (the pool's owner among them).
TEST(AiAskPool, AJobLetsGoOfWhatItHoldsBeforeItsAnswerIsThere) {
  // Its letting go lasts until the test has looked at the answer.
  struct Held {
    std::promise<void> letting_go;
    std::shared_future<void> done;
    // The destructor first reports that it has begun and then blocks, which stretches the moment
    // of letting go long enough to look at the answer. The 30 seconds keep a failed run from
    // hanging here.
    ~Held() {
      letting_go.set_value();
      (void)done.wait_for(std::chrono::seconds(30));
    }
  };
  AskPool pool(1);
  std::promise<void> done;
  auto held = std::make_shared<Held>();
  held->done = done.get_future().share();
  // The future is taken while the object is still within reach. It stays usable after the object
  // and its promise are gone.
  auto letting_go = held->letting_go.get_future();
  AskPool::Job job = [held] { return AskPool::Answer(std::string("done")); };
  // After this the job has the only hold on the object, so the destructor runs exactly where the
  // job is let go. For the same reason the job is moved into the pool: a copy left here would keep
  // the object alive.
  held.reset();
  auto answer = pool.submit(std::move(job));
  const bool let_go = letting_go.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(let_go) << "what the job held was not let go";
  // Only when the destructor is known to have begun does an unanswered future say something about
  // the order.
  if (let_go) {
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before letting go";
  }
  // This ends the wait inside the destructor. The answer can only come after that, so it has to
  // happen before get.
  done.set_value();
  EXPECT_EQ(*answer.get(), "done");
}

}  // namespace
}  // namespace korvan::provider
