// The router HTTP client's URLs, requests and answers, and the XML scanner.
#include <gtest/gtest.h>

#include "korvan/testing/fake_router.hpp"
#include "korvan/nat/http.hpp"
#include "korvan/nat/xml.hpp"

namespace korvan::nat {
namespace {

using namespace std::chrono_literals;
using http::HttpUrl;

// Bodies and requests are byte vectors; as strings they compare with literals and print readably
// on failure.
std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RouterHttp, ParseUrl) {
  struct Case {
    std::string_view text;
    std::optional<HttpUrl> want;
  };
  const Case cases[] = {
      {"HTTP://192.168.1.1:5000/rootDesc.xml", HttpUrl{Ipv4::of(192, 168, 1, 1), 5000, "/rootDesc.xml"}},
      {"  http://192.168.1.1  ", HttpUrl{Ipv4::of(192, 168, 1, 1), 80, "/"}},
      {"http://10.0.0.1:+8080/a", HttpUrl{Ipv4::of(10, 0, 0, 1), 8080, "/a"}},
      {"http://10.0.0.1?x=1", HttpUrl{Ipv4::of(10, 0, 0, 1), 80, "/?x=1"}},
      {"http://10.0.0.1/a/b?q#frag", HttpUrl{Ipv4::of(10, 0, 0, 1), 80, "/a/b?q"}},
      {"http://10.0.0.1#frag", HttpUrl{Ipv4::of(10, 0, 0, 1), 80, "/"}},
      {"http://router.lan/desc.xml", std::nullopt},
      {"http://admin@192.168.1.1/", std::nullopt},
      {"http://192.168.1.1:/", std::nullopt},
      {"http://192.168.1.1:+/", std::nullopt},
      {"http://192.168.1.1:-1/", std::nullopt},
      {"http://192.168.1.1:65536/", std::nullopt},
      {"http://[fe80::1]:80/", std::nullopt},
      {"https://192.168.1.1/", std::nullopt},
      {"http://192.168.1.1/a b", std::nullopt},
      {"http://192.168.1.1/a\x7f", std::nullopt},
      {"http://192.168.1.256/", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::parse_url(c.text), c.want);
  }
  // The port is written out even when it is the default 80.
  EXPECT_EQ(HttpUrl({Ipv4::of(192, 168, 1, 1), 80, "/x"}).to_string(), "http://192.168.1.1:80/x");
}

// A relative reference replaces what follows the last slash of the base path, with the query left
// out: "/dev/desc.xml?x=1" and "ctl/IPConn" give "/dev/ctl/IPConn". A leading slash replaces the
// whole path, and a full http URL replaces the base. References that start with two slashes, name
// another scheme, are empty or contain a space are refused.
TEST(RouterHttp, JoinUrl) {
  const HttpUrl base{Ipv4::of(192, 168, 1, 1), 5000, "/dev/desc.xml?x=1"};
  struct Case {
    std::string_view reference;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"ctl/IPConn", "http://192.168.1.1:5000/dev/ctl/IPConn"},
      {" /ctl/IPConn ", "http://192.168.1.1:5000/ctl/IPConn"},
      {"HTTP://192.168.1.9:80/c", "http://192.168.1.9:80/c"},
      {"ctl#part", "http://192.168.1.1:5000/dev/ctl"},
      {"//192.168.1.1/ctl", std::nullopt},
      {"ftp://192.168.1.1/ctl", std::nullopt},
      {"", std::nullopt},
      {"a b", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = http::join_url(base, c.reference);
    // Both sides are brought to optional text, so a refused reference compares as nullopt and a
    // failure shows a readable URL.
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.want);
  }
  // A base path without a slash after the query mark keeps the slash before it.
  EXPECT_EQ(http::join_url({Ipv4::of(10, 0, 0, 1), 80, "/?a/b"}, "c")->path, "/c");
}

// The extra headers go between Host and Connection, and Host carries the port. Content-Length is
// left out for the GET without a body, but the POST with an empty body still states 0.
TEST(RouterHttp, BuildRequest) {
  const HttpUrl url{Ipv4::of(192, 168, 1, 1), 5000, "/ctl"};
  EXPECT_EQ(as_string(http::build_request("GET", url, {{"User-Agent", "Korvan"}}, {})),
            "GET /ctl HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nUser-Agent: Korvan\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(as_string(http::build_request("POST", url, {}, {})),
            "POST /ctl HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(as_string(http::build_request("PUT", url, {}, as_bytes("abc"))),
            "PUT /ctl HTTP/1.1\r\nHost: 192.168.1.1:5000\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
}

// Feeds the same bytes to the parser twice, as an answer still coming in and as one whose
// connection has ended.
TEST(RouterHttp, ParseResponse) {
  // The order must match the alternatives of the parser's result, because the test compares the
  // variant's index with these values.
  enum Want { complete, incomplete, malformed };
  struct Case {
    const char* name;
    std::string bytes;
    Want open, at_end;  // with final false, and with final true
    std::string body = {};
    int status = 200;
  };
  // Hex 40001 is 262145, one more than 256 KiB. The size line alone must be refused, before any of
  // the chunk's data has come in.
  const std::string big_chunk = "40001\r\n";  // one byte over the cap
  // An answer cut short is incomplete while more may come and malformed once the connection has
  // ended. A body with neither length nor chunks is the reverse: only the end completes it. Bytes
  // after the stated length are ignored, and chunked encoding overrides a Content-Length. The last
  // chunk is enough without the blank line after it, as the case ending in "0" and one line end
  // shows.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", complete, complete, "hello"},
      {"short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", incomplete, malformed},
      {"no blank line yet", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", incomplete, malformed},
      {"until the end", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it", incomplete, complete, "all of it"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", complete, complete, "", 204},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\nx", complete, complete, "", 304},
      {"1xx has no body", "HTTP/1.1 100 Continue\r\n\r\n", complete, complete, "", 100},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", complete,
       complete, "hello"},
      {"chunked wins over length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
       complete, complete, "hello"},
      {"chunked, more to come", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", incomplete, malformed},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY0\r\n\r\n",
       malformed, malformed},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", malformed, malformed},
      {"chunk size overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       malformed, malformed},
      {"chunk over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + big_chunk, malformed, malformed},
      {"other transfer encoding ignored", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nz",
       complete, complete, "z"},
      {"length overflows", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", malformed, malformed},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", malformed, malformed},
      {"status 99", "HTTP/1.1 099 X\r\n\r\n", malformed, malformed},
      {"status 600", "HTTP/1.1 600 X\r\n\r\n", malformed, malformed},
      {"status of four digits", "HTTP/1.1 2000 X\r\n\r\n", malformed, malformed},
      {"not HTTP", "HTTX/1.1 200 OK\r\n\r\n", malformed, malformed},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", malformed, malformed},
      {"header block not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\nContent-Length: 0\r\n\r\n", malformed, malformed},
      {"lower-case version", "http/1.0 200 OK\r\ncontent-length: 2\r\n\r\nok", complete, complete, "ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool final : {false, true}) {
      auto got = http::parse_response(as_bytes(c.bytes), final);
      Want want = final ? c.at_end : c.open;
      // The assertion ends the whole test, so cases after the first wrong kind are not run.
      ASSERT_EQ(got.index(), static_cast<std::size_t>(want)) << "final " << final;
      // Body and status are compared only for a complete answer; the other two outcomes carry none
      // to check.
      if (auto* r = std::get_if<http::HttpResponse>(&got)) {
        EXPECT_EQ(as_string(r->body), c.body);
        EXPECT_EQ(r->status, c.status);
      }
    }
  }
}

// A full round trip over a loopback socket: the chunked body arrives joined, and the header keeps
// its name's spelling and its place as the first.
TEST(RouterHttp, ExchangeReadsTheAnswerAndKeepsHeaders) {
  test::FakeHttp server([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nX-One: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  });
  auto url = *http::parse_url(server.url("/desc.xml"));
  auto r = http::exchange(url, http::build_request("GET", url, {}, {}), 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(as_string(r->body), "abc");
  ASSERT_FALSE(r->headers.empty());
  EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"X-One", "a"}));
  // Twenty characters reach just past "HTTP/1", enough to check the method and path without fixing
  // the rest of the request.
  EXPECT_EQ(server.requests().at(0).substr(0, 20), "GET /desc.xml HTTP/1");
}

// Two kinds of failure are kept apart: transport when no answer could be had, and bad_answer when
// bytes came in that cannot be used.
TEST(RouterHttp, ExchangeFailures) {
  // A server that takes the request and never answers is cut by the time-out.
  test::FakeHttp silent([](const std::string&) { return std::nullopt; });
  auto url = *http::parse_url(silent.url("/"));
  auto r = http::exchange(url, http::build_request("GET", url, {}, {}), 100ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::transport);

  // An answer larger than the cap, and one that is not HTTP.
  test::FakeHttp huge([](const std::string&) { return "HTTP/1.1 200 OK\r\n\r\n" + std::string(300'000, 'x'); });
  url = *http::parse_url(huge.url("/"));
  // The longer 5 s limit leaves room for the answer to be judged; a time-out would show up as
  // transport instead.
  r = http::exchange(url, http::build_request("GET", url, {}, {}), 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::bad_answer);

  test::FakeHttp garbage([](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); });
  url = *http::parse_url(garbage.url("/"));
  r = http::exchange(url, http::build_request("GET", url, {}, {}), 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::bad_answer);

  // Nothing listening.
  std::uint16_t port = 0;
  ::close(test::loopback_socket(SOCK_STREAM, port));
  url = HttpUrl{test::kLoopback, port, "/"};
  r = http::exchange(url, http::build_request("GET", url, {}, {}), 5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::transport);
}

TEST(RouterXml, Elements) {
  // Holds four things that look like foo. The one in the comment and the one in CDATA must be
  // skipped. The first real one has a ">" inside a quoted attribute, which must not end its tag,
  // and the second is self-closing and in capitals, which gives the empty string.
  const std::string envelope =
      "<?xml version=\"1.0\"?><!-- <u:Foo>comment</u:Foo> --><s:Envelope><s:Body>"
      "<u:Foo xmlns:u=\"urn:x\" a='>'>x</u:Foo><FOO/><![CDATA[<foo>cdata</foo>]]></s:Body></s:Envelope>";
  // The result holds views into envelope, so the text has to be a named string that lives through
  // the comparison.
  EXPECT_EQ(xml::elements(envelope, "foo"), (std::vector<std::string_view>{"x", ""}));

  struct Case {
    std::string text;
    std::string name;
    std::vector<std::string_view> want;
  };
  // A stray close is passed over, and an element without a close ends the search but keeps earlier
  // results. The unterminated comment hides the rest of the text, so its element has no close and
  // nothing is found. A name with an empty prefix is scanned like the others and does not disturb
  // the search for b.
  const Case cases[] = {
      {"<a><a>in</a></a><a>two</a>", "a", {"<a>in</a>", "two"}},  // nested: only the outer one
      {"<a>one</a><a>unclosed", "a", {"one"}},
      {"</a><a>x</a>", "a", {"x"}},
      {"<:a>no name</:a><b>y</b>", "b", {"y"}},
      {"<a>x<!-- unterminated", "a", {}},
      {"<a><b/></a>", "b", {""}},
      {"<p:serviceType>t</p:serviceType>", "SERVICETYPE", {"t"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xml::elements(c.text, c.name), c.want);
  }
  EXPECT_EQ(xml::first_text("<r><ip> \n 1.2.3.4 &amp; </ip></r>", "ip"), "1.2.3.4 &");
  EXPECT_EQ(xml::first_text("<r></r>", "ip"), std::nullopt);
}

// What cannot be decoded must come through unchanged, character for character, so that no input is
// lost.
TEST(RouterXml, UnescapeAndEscape) {
  struct Case {
    std::string_view in, out;
  };
  // 1114112 is hex 110000, one past the last code point, and D800 is a surrogate, so both
  // references stay as text. In the case with the long run of digits the semicolon is the
  // fifteenth character after the ampersand, beyond the window. CDATA content is copied undecoded,
  // while the reference right after it is decoded. An unclosed CDATA keeps its opening mark and
  // everything behind it.
  const Case cases[] = {
      {"a &amp; b", "a & b"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&nbsp; & lone", "&nbsp; & lone"},
      {"&#xD800; &#1114112; &#; &#x;", "&#xD800; &#1114112; &#; &#x;"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&amp12345678901;", "&amp12345678901;"},  // no ";" within 11 characters
      {"<![CDATA[&amp;]]>&amp;", "&amp;&"},
      {"x<![CDATA[open &amp;", "x<![CDATA[open &amp;"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xml::unescape(c.in), c.out);
  }
  // Both kinds of quote are escaped as well, so the result also fits inside an attribute value.
  EXPECT_EQ(xml::escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
}

}  // namespace
}  // namespace korvan::nat
