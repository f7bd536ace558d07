// The update check and the reachability test against a real HTTPS server on
// loopback with a test CA, the update host pointed at it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvan/desktop/update_check.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/update/release.hpp"

namespace korvan::desktop {
namespace {

// Builds a complete HTTP/1.1 reply around `body`, whatever the status: the 404 and 429 cases come
// from here too. Content-Length is the body's size in bytes, so `{}` gives 2 and a text with é
// counts two bytes for that letter. A wrong length would leave the client waiting or cut the JSON.
std::string ok(const std::string& body, std::string_view status = "200 OK") {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One set of certificates serves the whole suite, while each test gets its own server and seams. A
// test first calls serve(), then asks its question with seams_, then looks at request().
class SiteQuestions : public ::testing::Test {
 protected:
  // Has to run before any fixture object is built, because the initializer of server_ dereferences
  // certs_. GoogleTest calls it once, ahead of the first test.
  static void SetUpTestSuite() {
    certs_ = new test::TempDir();
    ASSERT_TRUE(test::make_test_certificates(certs_->path()));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    seams_.trust_bundle = (certs_->path() / "ca.pem").string();
    // Every host name resolves to the IPv4 loopback, so the tests need no DNS and can't land on
    // ::1.
    seams_.resolve = [](const std::string&, std::uint16_t) -> expected<std::vector<asio::ip::address>, http::Error> {
      return std::vector{asio::ip::make_address("127.0.0.1")};
    };
  }
  void TearDown() override {
    server_.stop();
    ::unsetenv("KORVAN_UPDATE_HOST");
  }
  // Scripts a single reply and points the update host at the port the server got. It must come
  // before the question, as the port differs from call to call. The ASSERT returns only from this
  // helper, so a caller goes on after a failed start.
  void serve(const std::string& reply) {
    const auto port = server_.serve({{reply}}, true);
    ASSERT_NE(port, 0);
    ::setenv("KORVAN_UPDATE_HOST", ("localhost:" + std::to_string(port)).c_str(), 1);
  }
  // The request line and the user agent of the one request served.
  std::string request() { return server_.requests().at(0); }

  static test::TempDir* certs_;
  test::ScriptedHttp server_{certs_->path()};
  http::Seams seams_;
};
test::TempDir* SiteQuestions::certs_ = nullptr;

TEST_F(SiteQuestions, UpdateCheck) {
  // The running version is read from the program, but some rows depend on its range: "1.5.0" must
  // not be newer, and "1.7.0-beta.2" must be. A version bump to or past 1.7.0-beta.2 needs new
  // numbers in those rows.
  const std::string running(update::kRunningVersion);
  const std::string printable(5000, 'n');
  // What one reply must turn into. In each failing row `latest` is empty, `newer` false and
  // `notes` blank, so nothing from a refused answer leaks through.
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> latest;
    bool newer;
    std::optional<std::string> error;
    std::string notes;
  };
  // Notes are cleaned, not refused: the JSON text a, CR, LF, b, tab, c becomes "a\nbc", keeping
  // only the line feed of the three controls. Notes of another type count as none, but a version
  // of another type fails the answer. An "error" key gives "unlisted" at any status and with any
  // value, even null. In the last row the JSON around the notes takes 30 bytes, so 65507 letters
  // make a body of 65537, one past 64 KiB; that ends as "offline", not "answer".
  const Case cases[] = {
      {"only the running version", ok("{\"version\":\"" + running + "\"}"), running, false, std::nullopt, ""},
      {"next minor pre-release, CR dropped", ok(R"({"version":"1.7.0-beta.2","notes":"a\r\nb\tc"})"), "1.7.0-beta.2",
       true, std::nullopt, "a\nbc"},
      {"control and C1 characters dropped, others kept", ok("{\"version\":\"1.5.0\",\"notes\":\"x\\u0001\\u007f\\u0085é€y\"}"),
       "1.5.0", false, std::nullopt, "xé€y"},
      {"notes cut at 4000", ok("{\"version\":\"2.0.0\",\"notes\":\"" + printable + "\"}"), "2.0.0", true, std::nullopt,
       std::string(4000, 'n')},
      {"notes not a text", ok(R"({"version":"2.0.0","notes":5})"), "2.0.0", true, std::nullopt, ""},
      {"two-part version", ok(R"({"version":"1.7","notes":"x"})"), std::nullopt, false, "answer", ""},
      {"only an error", ok(R"({"error":"x"})", "404 Not Found"), std::nullopt, false, "unlisted", ""},
      {"an error of any value", ok(R"({"error":null})"), std::nullopt, false, "unlisted", ""},
      {"empty object", ok("{}"), std::nullopt, false, "answer", ""},
      {"an array", ok(R"([{"version":"2.0.0"}])"), std::nullopt, false, "answer", ""},
      {"not JSON", ok("<html>"), std::nullopt, false, "answer", ""},
      {"version not a text", ok(R"({"version":2,"error":"x"})"), std::nullopt, false, "unlisted", ""},
      {"65537 bytes", ok("{\"version\":\"2.0.0\",\"notes\":\"" + std::string(65537 - 30, 'n') + "\"}"), std::nullopt,
       false, "offline", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    const UpdateInfo info = update_check(seams_);
    EXPECT_EQ(info.latest, c.latest);
    EXPECT_EQ(info.newer, c.newer);
    EXPECT_EQ(info.error, c.error);
    EXPECT_EQ(info.notes, c.notes);
    // The running version and a link are filled in on failures too.
    EXPECT_EQ(info.current, running);
    EXPECT_FALSE(info.url.empty());
    const std::string req = request();
    // The blank after the version ends the request target, so the check also proves that no
    // further parameter is sent.
    EXPECT_TRUE(req.starts_with("GET /wp-json/orvelnet/v1/updates/korvan?version=" + running + " ")) << req;
    EXPECT_NE(req.find("Korvan/" + running), std::string::npos) << req;
  }
}

// free_port() names a port on which nothing listens, so the connection itself fails, unlike the
// rows above, where a reply arrives.
TEST_F(SiteQuestions, UpdateCheckWithoutAServerIsOffline) {
  ::setenv("KORVAN_UPDATE_HOST", ("localhost:" + std::to_string(test::free_port())).c_str(), 1);
  const UpdateInfo info = update_check(seams_);
  EXPECT_EQ(info.error, "offline");
  EXPECT_EQ(info.latest, std::nullopt);
}

// The initializers are positional: current, latest, newer, url, error, notes. The JSON has its
// keys in alphabetical order instead, and an empty optional is written as null, not left out.
TEST(UpdateInfoJson, FailureAndSuccess) {
  UpdateInfo failed{"1.6.0", std::nullopt, false, "https://d/", "offline", ""};
  EXPECT_EQ(json::to_string(update_info_json(failed)),
            R"({"current":"1.6.0","error":"offline","latest":null,"newer":false,"notes":"","url":"https://d/"})");
  UpdateInfo found{"1.6.0", "1.7.0", true, "https://d/", std::nullopt, "a\nb"};
  EXPECT_EQ(json::to_string(update_info_json(found)),
            R"({"current":"1.6.0","error":null,"latest":"1.7.0","newer":true,"notes":"a\nb","url":"https://d/"})");
}

TEST_F(SiteQuestions, ReachTest) {
  using Pairs = std::vector<std::pair<std::uint16_t, std::string>>;
  // The expected result of one reply; an empty `error` means the answer was accepted.
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> ip;
    Pairs ports;
    std::optional<std::string> error;
  };
  // An answer is taken whole or not at all: one unknown word or one port out of range also
  // discards the ip and the good ports. Missing ports, or ports of another type, only give an
  // empty list. The two replies with an error status carry a valid ip, which must not hide the
  // error.
  const Case cases[] = {
      {"pairs sorted by port", ok(R"({"ip":"203.0.113.5","ports":{"33701":"no_answer","33700":"reachable"}})"),
       "203.0.113.5", {{33700, "reachable"}, {33701, "no_answer"}}, std::nullopt},
      {"IPv6 and a plus sign", ok(R"({"ip":"2001:db8::1","ports":{"+443":"not_quic"}})"), "2001:db8::1",
       {{443, "not_quic"}}, std::nullopt},
      {"no ports", ok(R"({"ip":"203.0.113.5"})"), "203.0.113.5", {}, std::nullopt},
      {"ports not an object", ok(R"({"ip":"203.0.113.5","ports":[1]})"), "203.0.113.5", {}, std::nullopt},
      {"a bad ip", ok(R"({"ip":"203.0.113","ports":{"33700":"reachable"}})"), std::nullopt, {}, "answer"},
      {"ip not a text", ok(R"({"ip":5})"), std::nullopt, {}, "answer"},
      {"a bad word spoils all", ok(R"({"ip":"203.0.113.5","ports":{"33700":"reachable","33701":"open"}})"),
       std::nullopt, {}, "answer"},
      {"a port past 65535", ok(R"({"ip":"203.0.113.5","ports":{"65536":"reachable"}})"), std::nullopt, {}, "answer"},
      {"a port that is no number", ok(R"({"ip":"203.0.113.5","ports":{"-1":"reachable"}})"), std::nullopt, {},
       "answer"},
      {"route missing wins over ip", ok(R"({"code":"rest_no_route","ip":"203.0.113.5"})", "404 Not Found"),
       std::nullopt, {}, "unavailable"},
      {"too many requests", ok(R"({"error":"too_many_requests","ip":"203.0.113.5"})", "429 Too Many Requests"),
       std::nullopt, {}, "busy"},
      {"not JSON", ok("oops"), std::nullopt, {}, "answer"},
      {"an array", ok("[]"), std::nullopt, {}, "answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.reply);
    // The question is the same for each row, and the result isn't limited to the ports asked: the
    // "+443" row returns 443.
    const host::ReachResult r = reach_test({33700, 33701}, seams_);
    EXPECT_EQ(r.ip, c.ip);
    EXPECT_EQ(r.ports, c.ports);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(request().starts_with("GET /wp-json/orvelnet/v1/korvan/reach?ports=33700,33701 "));
  }
}

// An empty port list is still sent, as an empty `ports=`, and succeeds.
TEST_F(SiteQuestions, ReachTestQueries) {
  serve(ok(R"({"ip":"203.0.113.5"})"));
  EXPECT_EQ(reach_test({}, seams_).error, std::nullopt);
  EXPECT_TRUE(request().starts_with("GET /wp-json/orvelnet/v1/korvan/reach?ports= "));
  ::setenv("KORVAN_UPDATE_HOST", ("localhost:" + std::to_string(test::free_port())).c_str(), 1);
  EXPECT_EQ(reach_test({33700}, seams_).error, "offline");
}

}  // namespace
}  // namespace korvan::desktop
