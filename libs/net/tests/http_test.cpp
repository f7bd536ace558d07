/*
 * Tests the HTTP client at two levels. The HttpParse tests feed text straight to the functions
 * that read addresses, answers and IP ranges and that write the request head. The HttpServer tests
 * run real requests over loopback against a scripted server, whose certificates are made once for
 * the suite. Seams replace name lookup, trust anchors and the test for public addresses, so those
 * requests need no outside network. Failures are mostly compared by their exact text, so rewording
 * an error means changing the tests too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "korvan/base/encoding.hpp"
#include "korvan/net/http.hpp"
#include "korvan/testing/scripted_http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(HttpParse, Urls) {
  struct Case {
    const char* url;
    std::optional<HttpTarget> want;
    const char* error;
  };
  // The port follows from the scheme when none is given, 443 or 80. A plus sign before digits is
  // taken but not a plus alone, and 65536 is refused rather than wrapped. IPv6 hosts lose their
  // brackets here; the Host line puts them back. The scheme is matched in lower case only.
  const Case cases[] = {
      {"https://example.org", HttpTarget{"example.org", 443, "/", true}, ""},
      {"http://example.org:8080/a/b?x=1&y=2", HttpTarget{"example.org", 8080, "/a/b?x=1&y=2", false}, ""},
      {"https://[::1]:8443/p", HttpTarget{"::1", 8443, "/p", true}, ""},
      {"https://[::1]/p", HttpTarget{"::1", 443, "/p", true}, ""},
      {"http://h:+81", HttpTarget{"h", 81, "/", false}, ""},
      {"http://h:65535/", HttpTarget{"h", 65535, "/", false}, ""},
      {"HTTPS://example.org", std::nullopt, "address must start with http:// or https://"},
      {"ftp://example.org", std::nullopt, "address must start with http:// or https://"},
      {"https://:443", std::nullopt, "no host"},
      {"https:///path", std::nullopt, "no host"},
      {"https://h:/", std::nullopt, "bad port"},
      {"https://h:65536/", std::nullopt, "bad port"},
      {"https://h:+/", std::nullopt, "bad port"},
      {"https://h:8a/", std::nullopt, "bad port"},
  };
  for (const auto& c : cases) {
    // parse_url() gives either a target or an error, and a row expects an error exactly when it
    // has no target.
    auto r = parse_url(c.url);
    if (c.want) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().text();
      EXPECT_EQ(*r, *c.want) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text(), c.error) << c.url;
    }
  }
}

// read_response() is given the whole answer at once, as after the connection has closed. It can
// therefore compare the body with Content-Length, and take what it has as the body when no length
// is given.
TEST(HttpParse, Answers) {
  struct Case {
    const char* name;
    std::string answer;
    std::uint16_t status;
    std::string body;
    const char* error;  // empty: success
  };
  // Chunk sizes are hexadecimal: "a" announces 10 bytes, and the 5 that follow make the chunk cut
  // off. With "gzip, Chunked" only the chunking is undone; the content is handed on as it came.
  const Case cases[] = {
      {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", 204, "", ""},
      {"body as it is", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"a\":1}", 200, "{\"a\":1}", ""},
      {"too short", "HTT", 0, "", "no HTTP answer"},
      {"no end of head", "HTTP/1.1 200 OK\r\n", 0, "", "no HTTP answer"},
      {"head not utf-8", "HTTP/1.1 200 \xff\r\n\r\n", 0, "", "bad HTTP header"},
      {"status not a number", "HTTP/1.1 OK\r\n\r\n", 0, "", "no HTTP status"},
      {"no status", "HTTP/1.1\r\n\r\n", 0, "", "no HTTP status"},
      {"chunked with extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nabcd\r\n0\r\n\r\n", 200,
       "abcd", ""},
      {"gzip and chunked in any case", "HTTP/1.1 200 OK\r\ntransfer-ENCODING: gzip, Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       200, "ab", ""},
      {"chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabcde", 0, "", "chunk cut off"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 0, "", "bad chunk"},
      {"no final chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", 0, "", "bad chunk"},
      // A counted body that came short is cut; longer or uncounted ones stay.
      {"content-length cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "", "answer cut off"},
      {"content-length extra", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", 200, "abc", ""},
      {"content-length exact", "HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabc", 200, "abc", ""},
      {"304 keeps its header", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", 304, "", ""},
  };
  for (const auto& c : cases) {
    auto r = read_response(as_bytes(c.answer));
    // Looks at the first character of the text: an empty string marks a row that should succeed.
    if (*c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->body, bytes(c.body)) << c.name;
    }
  }
}

// The streamed reading gives the body read_response gives (up to a counted
// end), however the answer is cut into reads, and the same faults.
TEST(HttpParse, AnswerStreamInAnySplit) {
  struct Case {
    const char* name;
    std::string answer;
    std::uint16_t status;
    std::string body;
    const char* error;  // empty: success
  };
  // Some results differ from reading the answer whole. A counted body ends at its count, so "abc"
  // with length 2 gives "ab", and a missing last chunk is reported as cut off, because the stream
  // can only tell once the input ends.
  const Case cases[] = {
      {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
      {"counted stops at its end", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", 200, "ab", ""},
      {"to the end", "HTTP/1.1 404 Not Found\r\n\r\nnone here", 404, "none here", ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n",
       200, "abcdef", ""},
      {"trailers not read", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX: y\r\n\r\n", 200,
       "z", ""},
      {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "", ""},
      {"empty counted", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, "", ""},
      {"no head end", "HTTP/1.1 200 OK\r\n", 0, "", "no HTTP answer"},
      {"no status", "HTTP/1.1\r\n\r\n", 0, "", "no HTTP status"},
      {"counted cut", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0, "", "answer cut off"},
      {"chunk cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabcde", 0, "", "chunk cut off"},
      {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", 0, "", "chunk cut off"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 0, "",
       "bad chunk"},
      {"size line without CR", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n", 0, "",
       "bad chunk"},
  };
  for (const auto& c : cases) {
    // Tries each place where an answer can be cut in two, including 0 and the full size, where one
    // of the two feeds is empty. Cuts inside the status line, between CR and LF and inside a chunk
    // size are all covered this way.
    for (std::size_t split = 0; split <= c.answer.size(); ++split) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(split));
      AnswerStream s;
      std::string body;
      // Collects what the stream passes on; the split may change the number of calls but not the
      // joined text.
      const AnswerStream::Piece piece = [&](ByteSpan b) -> expected<void, Error> {
        body.append(as_chars(b));
        return {};
      };
      const std::string_view all = c.answer;
      auto r = s.feed(as_bytes(all.substr(0, split)), piece);
      // The second half goes in only if the first did not fail, so the error that is compared is
      // the first one.
      if (r) r = s.feed(as_bytes(all.substr(split)), piece);
      // finish() says that no more input will come. A body without a length needs it to be
      // complete, and a counted or chunked one that is still open turns into an error there. An
      // answer that is already done skips it.
      if (r && !s.done()) r = s.finish();
      if (*c.error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
      } else {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(s.status(), c.status);
        EXPECT_EQ(body, c.body);
      }
    }
  }
  // A head that never ends is refused once it passes its limit.
  AnswerStream s;
  // The status line is followed by filler with no blank line, so the head would go on for ever;
  // the limit must stop it although the text is not malformed yet.
  const std::string endless = "HTTP/1.1 200 OK\r\n" + std::string(AnswerStream::kHeadLimit + 8, 'x');
  auto r = s.feed(as_bytes(endless), [](ByteSpan) -> expected<void, Error> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::too_large);
  // The receiver's failure ends the reading with it.
  AnswerStream stopped;
  auto st = stopped.feed(as_bytes(std::string_view("HTTP/1.1 200 OK\r\n\r\nabc")),
                         [](ByteSpan) -> expected<void, Error> { return unexpected(Error{Error::Kind::stopped, "no"}); });
  // The error returned by the callback comes back from feed() unchanged.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no");
}

TEST(HttpParse, PublicAddresses) {
  struct Case {
    const char* ip;
    bool is;
  };
  const Case cases[] = {
      {"8.8.8.8", true},          {"0.1.2.3", false},        {"10.1.1.1", false},
      {"100.64.0.1", false},      {"127.0.0.1", false},      {"169.254.1.1", false},
      {"172.16.0.1", false},      {"172.32.0.1", true},      {"192.0.0.8", false},
      {"192.0.2.1", false},       {"192.168.1.10", false},   {"198.18.0.1", false},
      {"198.19.255.255", false},  {"198.20.0.1", true},      {"198.51.100.1", false},
      {"203.0.113.5", false},     {"224.0.0.1", false},      {"255.255.255.255", false},
      {"2606:4700::1", true},     {"::", false},             {"::1", false},
      {"fc00::1", false},         {"fd12::1", false},        {"fe80::1", false},
      {"ff02::1", false},         {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true},
      {"64:ff9b::a00:1", false},  {"64:ff9b::808:808", true}, {"2002:c0a8:101::1", false},
      {"2002:808:808::1", true},  {"::10.0.0.1", false},     {"::8.8.8.8", true},
      {"2001:db8::1", false},     {"fec0::1", false},        {"100::1", false},
      {"100:0:0:1::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_public(asio::ip::make_address(c.ip)), c.is) << c.ip;
}

TEST(HttpParse, RequestHead) {
  auto t = parse_url("https://example.org");
  ASSERT_TRUE(t);
  auto head = request_head("GET", *t, {}, std::nullopt, "application/json");
  ASSERT_TRUE(head);
  // Port 443 is the default for https and stays out of the Host line; the 8443 below is written,
  // after an IPv6 host back in its brackets.
  EXPECT_EQ(*head,
            "GET / HTTP/1.1\r\nHost: example.org\r\nAccept: application/json\r\nConnection: close\r\n"
            "User-Agent: Korvan/1.6.0\r\n\r\n");
  auto v6 = parse_url("http://[::1]:8443/x");
  ASSERT_TRUE(v6);
  EXPECT_NE(request_head("GET", *v6, {}, std::nullopt, "a")->find("\r\nHost: [::1]:8443\r\n"), std::string::npos);
  // A line break inside a value would end the header and start another of the value's choosing, so
  // it is refused instead of written.
  EXPECT_EQ(request_head("GET", *t, {{"X-A", "b\r\nc"}}, std::nullopt, "a").error().text(), "bad header");
  // The space would split the request line into too many parts; the address is turned down and no
  // request is made.
  EXPECT_EQ(send_request("GET", "http://h/a b", {}, std::nullopt, 1s, 10).error().text(), "bad address");
}

// The test CA, a certificate for the loopback names, and the scripted server.
class HttpServer : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory is shared by all of them, since
  // making the certificates again for every test would gain nothing.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ASSERT_TRUE(test::make_test_certificates(dir_->path()));
  }
  // Paired with the set-up: the directory is owned through a raw pointer and is deleted here after
  // the last test.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Also runs when a failed ASSERT has left the test early, so the server does not outlive its
  // test.
  void TearDown() override { stop(); }

  using Reply = test::ScriptedHttp::Reply;

  // Starts a server for these connections; gives its port.
  // `cert` names the certificate's files; `tls_max` caps the server's TLS version.
  std::uint16_t serve(const std::vector<Reply>& replies, bool tls, const char* host = "127.0.0.1",
                      const std::string& cert = "leaf", const std::string& tls_max = "") {
    // Several tests call this more than once; each call gives the port to use from then on, and
    // replies are given in the order of the connections.
    return server_.serve(replies, tls, host, cert, tls_max);
  }
  void stop() { server_.stop(); }
  std::vector<std::string> requests() { return server_.requests(); }
  // The replacements a request runs with. Each test gets its own copy and may change a part of it,
  // as TrustAnchors does with the bundle.
  Seams seams() const {
    Seams s;
    s.trust_bundle = (dir_->path() / "ca.pem").string();
    // Known names have fixed answers, literal addresses stand for themselves, and anything else
    // fails as an unknown name would. mixed.test lists a private address before the usable one,
    // which lets a test see that the first is passed over.
    s.resolve = [](const std::string& host, std::uint16_t) -> expected<std::vector<asio::ip::address>, Error> {
      if (host == "pic.test" || host == "localhost") return std::vector{asio::ip::make_address("127.0.0.1")};
      if (host == "private.test") return std::vector{asio::ip::make_address("192.168.1.10")};
      if (host == "mixed.test")
        return std::vector{asio::ip::make_address("10.0.0.1"), asio::ip::make_address("127.0.0.1")};
      std::error_code ec;
      auto a = asio::ip::make_address(host, ec);
      if (!ec) return std::vector{a};
      return unexpected(Error{Error::Kind::resolve, "Name or service not known"});
    };
    // Loopback stands in for the public internet here.
    s.is_public = [](const asio::ip::address& a) { return a.is_loopback() || is_public(a); };
    return s;
  }

  static test::TempDir* dir_;
  // Built anew for each test, after SetUpTestSuite() has run, so dir_ is already set when this
  // initializer reads it.
  test::ScriptedHttp server_{dir_->path()};
};
test::TempDir* HttpServer::dir_ = nullptr;

// Pins the requests byte for byte, including the order of the headers. The caller's own headers
// come last, and Content-Type and Content-Length appear only when there is a body.
TEST_F(HttpServer, RequestBytesPlainAndTls) {
  const std::string ok = "HTTP/1.1 200 OK\r\n\r\nfine";
  auto port = serve({{ok}}, false);
  auto plain = get("http://127.0.0.1:" + std::to_string(port) + "/a/b?x=1&y=2", 5s, seams());
  // Ends the test before plain->body is read; an error result has no body to look at.
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->body, bytes("fine"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nAccept: application/json\r\nConnection: close\r\nUser-Agent: Korvan/1.6.0\r\n\r\n");

  port = serve({{"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"}}, true);
  auto tls = post("https://localhost:" + std::to_string(port) + "/v1", {{"Authorization", "Bearer k"}},
                  bytes("{\"a\":1}"), 5s, seams());
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_EQ(tls->status, 201);
  EXPECT_EQ(tls->body, bytes("ok"));
  reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The length is 7 because {"a":1} has seven characters.
  EXPECT_EQ(reqs[0], "POST /v1 HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                         "\r\nAccept: application/json\r\nConnection: close\r\nUser-Agent: Korvan/1.6.0\r\n"
                         "Content-Type: application/json\r\nContent-Length: 7\r\nAuthorization: Bearer k\r\n\r\n"
                         "{\"a\":1}");
}

// Every bad certificate, and a server that offers no TLS newer than 1.1, is
// refused at the connection, and no request goes out, not even in plain HTTP.
TEST_F(HttpServer, RefusesBadCertificatesAndOldTls) {
  struct Case {
    const char* what;
    std::string cert, tls_max;
    // The wording differs between versions of libcurl and its TLS library, so one match is enough.
    std::vector<std::string> reasons;  // libcurl's words for why, one of them
  } cases[] = {
      {"another host's certificate", "other", "", {"subject name", "does not match", "host name"}},
      {"an expired certificate", "expired", "", {"expired"}},
      {"an unknown authority", "stranger", "", {"local issuer", "unable to get", "self-signed", "self signed"}},
      {"TLS 1.1 only", "leaf", "1.1", {"version", "unsupported protocol", "no protocols available"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server has a good answer ready in each case, so a client that went on in spite of the
    // certificate would succeed and fail the test.
    const auto port = serve({{"HTTP/1.1 200 OK\r\n\r\nfine"}}, true, "127.0.0.1", c.cert, c.tls_max);
    // Port 0 would mean that there is no server, and the refused connection could then pass for a
    // refused certificate.
    ASSERT_NE(port, 0);
    auto r = get("https://localhost:" + std::to_string(port) + "/x", 5s, seams());
    ASSERT_FALSE(r) << "status " << r->status;
    // The kind tells a failure while connecting from one after a request was sent.
    EXPECT_EQ(r.error().kind, Error::Kind::connect) << r.error().text();
    const auto text = r.error().text();
    // Ties the refusal to its expected cause, so that an expired certificate turned down for some
    // other reason does not count.
    EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(),
                            [&](const std::string& w) { return text.find(w) != std::string::npos; }))
        << text;
    // A handshake the client gives up after may still reach the server; no byte of a request does.
    for (const auto& req : requests()) EXPECT_EQ(req, "");
  }
  // The same server with a good certificate answers, so the refusals above
  // are the certificates' own.
  const auto port = serve({{"HTTP/1.1 200 OK\r\n\r\nfine"}}, true);
  auto ok = get("https://localhost:" + std::to_string(port) + "/x", 5s, seams());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, bytes("fine"));
}

// The address is written in brackets in both the URL and the Host line, although the parsed host
// is kept without them.
TEST_F(HttpServer, Ipv6HostLine) {
  auto port = serve({{"HTTP/1.1 200 OK\r\n\r\n"}}, false, "::1");
  auto r = get("http://[::1]:" + std::to_string(port) + "/", 5s, seams());
  ASSERT_TRUE(r) << r.error().text();
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].find("\r\nHost: [::1]:" + std::to_string(port) + "\r\n"), std::string::npos) << reqs[0];
}

TEST_F(HttpServer, AnswerLimitAndEnds) {
  // The head takes 19 bytes and the body 100, so the limits tried are 119, which passes, and 118,
  // which does not. The limit of send_request() counts the head as well.
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x');
  struct Case {
    const char* name;
    bool tls;
    std::string reply;
    // How the server behaves after or while sending, for example "close" for an orderly end and
    // "abort" for a dropped connection.
    std::string mode;
    std::size_t limit;
    const char* error;  // empty: the reply comes back whole
  };
  const Case cases[] = {
      {"exactly the limit", false, answer, "close", answer.size(), ""},
      {"one byte over", false, answer, "close", answer.size() - 1, "answer too large"},
      {"tls limit + 1", true, answer, "close", answer.size() - 1, "answer too large"},
      {"tls closed with its alert", true, answer, "close", 1 << 20, ""},
      {"tls dropped after the answer", true, answer, "abort", 1 << 20, ""},
  };
  for (const auto& c : cases) {
    auto port = serve({{c.reply, c.mode}}, c.tls);
    auto r = send_request("GET", std::string(c.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port) + "/",
                          {}, std::nullopt, 5s, c.limit, seams());
    if (*c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // send_request() gives the answer as received, head included, not a parsed one.
      EXPECT_EQ(*r, bytes(c.reply)) << c.name;
    }
  }
  // Dropped before a byte: an error, never an empty answer.
  auto port = serve({{"", "none"}}, true);
  auto r = send_request("GET", "https://localhost:" + std::to_string(port) + "/", {}, std::nullopt, 5s, 1000, seams());
  EXPECT_FALSE(r && !r->empty());
  // A dropped TLS connection is tolerated when the answer has no length, as in the table above.
  // Here 50 bytes are announced and 5 come, so the count shows the loss.
  port = serve({{"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", "abort"}}, true);
  auto cut = get("https://localhost:" + std::to_string(port) + "/", 5s, seams());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "answer cut off");
}

// The server sends a byte at a time, so no single wait reaches the 250 ms time-out and only the
// bound on the whole ends it: 4 * 250 ms = 1 s.
TEST_F(HttpServer, DripIsBoundedByFourReadTimeouts) {
  auto port = serve({{"HTTP/1.1 200 OK\r\n\r\n" + std::string(40, 'x'), "drip"}}, false);
  const auto start = std::chrono::steady_clock::now();
  auto r = get("http://127.0.0.1:" + std::to_string(port) + "/", 250ms, seams());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read timed out");
  // A little under the full second to allow for timer rounding; an end much earlier would mean
  // that a single read timed out.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2s);
}

// A byte before each read time-out keeps every wait short; the transfer as
// a whole still ends within its total, for a head that drips and a body.
TEST_F(HttpServer, StreamedDripEndsWithinItsTotal) {
  // The first reply drips through its body as well. The second has no blank line after its header,
  // so it stays in the head and hands nothing to the callback.
  const std::string replies[] = {"HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'x'),
                                 "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n" + std::string(40, ' ')};
  for (const auto& reply : replies) {
    const auto port = serve({{reply, "drip"}}, true);
    const auto start = std::chrono::steady_clock::now();
    std::size_t got = 0;
    // The read time-out of 2 s is longer than the total of 1.5 s, so only the total can end this
    // transfer on time.
    auto r = get_streamed("https://localhost:" + std::to_string(port) + "/", "a", 1000, 2s, 1500ms,
                          [&](ByteSpan b) -> expected<void, Error> {
                            got += b.size();
                            return {};
                          },
                          seams());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "read timed out");
    // The transfer was stopped under way: fewer than the 40 announced bytes had been handed over.
    EXPECT_LT(got, 40u);
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 4s);
  }
}

// A peer that takes the connection and then says nothing and reads nothing.
class SilentPeer {
 public:
  // The zeroed port asks the kernel for a free one, and getsockname() reads back which it was. If
  // a step fails the port stays 0, which the tests check before they use it.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  // Closing the listener also ends connections still waiting in its backlog, so the object has to
  // live as long as the request.
  ~SilentPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(HttpServer, AWholeRequestEndsWithinItsTotal) {
  // Each read time-out alone would let every one of these go on for much longer.
  const Timing timing{5s, 700ms};
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  // Far past what the kernel buffers for a peer that never reads.
  const Bytes big(32 << 20, 'x');
  struct Case {
    const char* name;
    std::string url;
    Bytes body;
  };
  // The three cases hold the request up in different phases: reading the answer, the TLS
  // handshake, and sending the body.
  std::vector<Case> cases;
  cases.push_back({"an answer dripped a byte at a time", "", bytes("{}")});
  cases.push_back({"a TLS handshake never answered", "https://localhost:" + std::to_string(silent.port()) + "/",
                   bytes("{}")});
  cases.push_back({"a body never read", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", big});
  for (auto& c : cases) {
    // An empty address marks the case that needs the scripted server. It is started here, right
    // before its request, and not while the table is built.
    if (c.url.empty())
      c.url = "http://127.0.0.1:" +
              std::to_string(serve({{"HTTP/1.1 200 OK\r\n\r\n" + std::string(40, 'x'), "drip"}}, false)) + "/";
    const auto start = std::chrono::steady_clock::now();
    auto r = post(c.url, {}, c.body, timing, seams());
    const auto took = std::chrono::steady_clock::now() - start;
    // A handshake that never ends is libcurl's to report; the rest are ours.
    ASSERT_FALSE(r) << c.name;
    // Just below the 700 ms total, which leaves room for timer rounding but still catches a
    // request that failed at once.
    EXPECT_GE(took, 600ms) << c.name << ": " << r.error().text();
    // Below one read time-out, with room for a loaded host under the sanitizers.
    EXPECT_LT(took, 4500ms) << c.name;
  }
}

TEST_F(HttpServer, AStopEndsTheWaitsAtOnce) {
  // A peer that says nothing for far longer than the stop takes to come.
  SilentPeer silent;
  ASSERT_NE(silent.port(), 0);
  // Written by the second thread while the request reads it through the pointer in Timing, hence
  // atomic. It is declared before the thread and outlives it.
  std::atomic<bool> stop{false};
  // Both times are 30 s, so an end within the 3 s allowed below can only be the work of the flag.
  const Timing timing{30s, 30s, &stop};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = post("http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, bytes("{}"), timing, seams());
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT: one that returned with the thread still joinable would make
  // the destructor of std::thread terminate the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "request cancelled");
  EXPECT_LT(took, 3s);
  // Stopped before it starts: nothing is sent.
  auto again = post("http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, bytes("{}"), timing, seams());
  // The flag is still set from the first request, so this one has to notice it at the start.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "request cancelled");
}

TEST_F(HttpServer, TrustAnchors) {
  const fs::path empty = dir_->path() / "empty.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // read.
  std::ofstream(empty) << "";
  EXPECT_EQ(tls_roots_from(empty.string()).error().text(), "no root certificates on this system");
  Seams s = seams();
  s.trust_bundle = empty.string();
  // The lack of roots is reported rather than a refused connection, so the anchors are loaded
  // before port 1 is tried.
  EXPECT_EQ(get("https://localhost:1/", 1s, s).error().text(), "no root certificates on this system");

  // An unreadable certificate is skipped, the rest still serve.
  const fs::path mixed = dir_->path() / "mixed.pem";
  // The broken entry stands first, so a loader that gave up at it would miss the test CA behind
  // it.
  std::ofstream(mixed) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n"
                       << test::read(dir_->path() / "ca.pem");
  s.trust_bundle = mixed.string();
  auto port = serve({{"HTTP/1.1 200 OK\r\n\r\n"}}, true);
  auto r = get("https://localhost:" + std::to_string(port) + "/", 5s, s);
  // The request succeeds only if the CA from the mixed bundle was loaded, since the server's
  // certificate is signed by it.
  EXPECT_TRUE(r) << r.error().text();
  // A server the anchors do not vouch for fails in the TLS set-up.
  port = serve({{"HTTP/1.1 200 OK\r\n\r\n"}}, true);
  Seams system = seams();
  // Without a bundle the system's own roots apply, and the test CA is not among them.
  system.trust_bundle.reset();
  auto untrusted = get("https://localhost:" + std::to_string(port) + "/", 5s, system);
  EXPECT_FALSE(untrusted);
}

// The body arrives in pieces, never more than the limit, with the caller's
// user agent; the limit holds for counted, chunked and uncounted bodies.
TEST_F(HttpServer, StreamedGet) {
  const std::string big(200000, 'b');
  // 30d40 in hexadecimal is 200000, the size of the one chunk.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              std::string("30d40\r\n") + big + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t limit;
    const char* error;  // empty: the body is `big`
  };
  // The limit counts the body alone, without head or chunk framing: 200000 passes and 199999 does
  // not. The last row has no length to judge beforehand, so the excess shows only as the bytes
  // arrive.
  const Case cases[] = {
      {"counted, exactly the limit", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big, big.size(), ""},
      {"counted, one over", "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big, big.size() - 1,
       "answer too large"},
      {"chunked", chunked, big.size(), ""},
      {"chunked, one over", chunked, big.size() - 1, "answer too large"},
      {"to the end, one over", "HTTP/1.1 200 OK\r\n\r\n" + big, big.size() - 1, "answer too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = serve({{c.reply}}, true);
    std::string body;
    std::size_t pieces = 0;
    auto r = get_streamed("https://localhost:" + std::to_string(port) + "/file?v=1", "Korvan-updater/1.6.0", c.limit,
                          5s, 60s,
                          [&](ByteSpan b) -> expected<void, Error> {
                            // Copied at once, as the span is only a view of the client's data.
                            body.append(as_chars(b));
                            ++pieces;
                            return {};
                          },
                          seams());
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // Part of the body may have been handed over before the error, but no more than the limit.
      EXPECT_LE(body.size(), c.limit);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, 200);
      EXPECT_EQ(body, big);
      // More than one piece shows that the body was passed on as it came and not gathered first.
      EXPECT_GT(pieces, 1u);
    }
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0], "GET /file?v=1 HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                           "\r\nAccept: */*\r\nConnection: close\r\nUser-Agent: Korvan-updater/1.6.0\r\n\r\n");
  }
  // A receiver that stops ends the transfer with its own failure.
  const auto port = serve({{"HTTP/1.1 200 OK\r\n\r\n" + big}}, true);
  // The callback fails on the first piece, and its own text has to come back instead of a general
  // transfer error.
  auto r = get_streamed("https://localhost:" + std::to_string(port) + "/", "a", big.size(), 5s, 60s,
                        [](ByteSpan) -> expected<void, Error> { return unexpected(Error{Error::Kind::stopped, "disk full"}); },
                        seams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "disk full");
  // A line break in the user agent is refused like one in any header. It happens before a
  // connection or a callback is needed, so the port has no server and the callback is empty.
  EXPECT_EQ(get_streamed("https://localhost:1/", "a\r\nX: y", 1, 1s, 1s, {}, seams()).error().text(), "bad header");
}

TEST_F(HttpServer, FetchWithRedirects) {
  const std::string png = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\nPNG";
  // The lower-case name and the blanks around the value are deliberate in effect: a redirect works
  // only if header names are matched in any case and values are trimmed.
  auto redirect = [](const std::string& to) { return "HTTP/1.1 302 Found\r\nlocation:  " + to + " \r\n\r\n"; };
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    const char* host;
    std::string error;  // empty: "PNG"
  };
  // "Locations" may not pass for "Location", and an empty Location differs from a missing one. Of
  // the four redirects in a row three are followed, which makes four requests, and the fourth
  // answer ends the fetch.
  const Case cases[] = {
      {"path redirect stays on the host", {redirect("/next"), png}, "pic.test", ""},
      {"http redirect", {redirect("http://pic.test/x")}, "pic.test", "bad redirect"},
      {"empty location", {"HTTP/1.1 301 Moved\r\nLocation:\r\n\r\n"}, "pic.test", "bad redirect"},
      {"no location", {"HTTP/1.1 302 Found\r\nLocations: /x\r\n\r\n"}, "pic.test", "redirect without location"},
      {"fourth redirect", {redirect("/1"), redirect("/2"), redirect("/3"), redirect("/4")}, "pic.test",
       "too many redirects"},
      {"404", {"HTTP/1.1 404 Not Found\r\n\r\n"}, "pic.test", "HTTP 404"},
      {"private host", {}, "private.test", "no public address"},
      {"first public address", {png}, "mixed.test", ""},
  };
  for (const auto& c : cases) {
    std::vector<Reply> replies;
    // Each reply serves one connection; requests carry Connection: close, so a redirect opens a
    // new one.
    for (const auto& r : c.replies) replies.push_back({r});
    auto port = serve(replies, true);
    auto r = fetch(std::string("https://") + c.host + ":" + std::to_string(port) + "/a", seams());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, bytes("PNG")) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    auto reqs = requests();
    if (std::string(c.name) == "path redirect stays on the host") {
      // The path from the redirect was joined to the original host and port, and the second
      // request is otherwise built like the first.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1], "GET /next HTTP/1.1\r\nHost: pic.test:" + std::to_string(port) +
                             "\r\nAccept: image/png, image/jpeg, image/gif, image/webp\r\nConnection: close\r\n"
                             "User-Agent: Korvan/1.6.0\r\n\r\n");
    }
    if (std::string(c.name) == "fourth redirect") {
      // The fourth redirect was received but not followed, or there would be a fifth request.
      EXPECT_EQ(reqs.size(), 4u);
    }
  }
  // Plain http is refused by the scheme alone, in the first address as well as in a redirect.
  EXPECT_EQ(fetch("http://pic.test/a", seams()).error().text(), "only https");
}

}  // namespace
}  // namespace korvan::http
