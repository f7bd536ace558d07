/*
 * Checks how broker answers become results or error texts, and how a "rate:N" text becomes a block
 * that later calls obey. The HTTP side is a scripted ListService, which hands out prepared answers
 * and keeps the requests for inspection. Time comes from a manual clock shared with State, so
 * waits of many seconds pass at once and can be compared exactly. The server list and the browser
 * link fields are tested here as well, without State.
 */
#include <gtest/gtest.h>

#include "korvan/base/encoding.hpp"
#include "korvan/net/broker.hpp"
#include "korvan/net/server_list.hpp"
#include "korvan/testing/list_fixture.hpp"

namespace korvan::broker {
namespace {

using namespace std::chrono_literals;
using test::Answer;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A status and body go in, and either success or one error text comes out. That text is the whole
// interface to the rate limit, since note_rate_limit reads the seconds back out of it.
TEST(BrokerAnswer, StatusAndBody) {
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<std::string> error;  // none: success
  };
  // retry_after counts only as a whole number that is not negative, and is then held within 1 to
  // 3600: 0 gives 1 and 100000 gives 3600. If it is absent, negative, a fraction or a string, 60
  // is used. An error of "rate" is treated like a 429 even under status 403, while under status
  // 200 the error field is ignored.
  const Case cases[] = {
      {429, R"({})", "rate:60"},
      {429, R"({"retry_after":30})", "rate:30"},
      {429, R"({"retry_after":0})", "rate:1"},
      {429, R"({"retry_after":100000})", "rate:3600"},
      {429, R"({"retry_after":-5})", "rate:60"},
      {429, R"({"retry_after":2.5})", "rate:60"},
      {429, R"({"retry_after":"30"})", "rate:60"},
      {500, R"({"error":"broken"})", "broken"},
      {500, R"({"error":7})", "HTTP 500"},
      {500, "<html>oops</html>", "HTTP 500"},
      {429, "Too Many Requests", "HTTP 429"},  // not JSON: no block either
      {403, R"({"error":"rate","retry_after":12})", "rate:12"},
      {200, R"({"error":"rate"})", std::nullopt},
      {200, R"({"error":"broken","x":1})", std::nullopt},
      {404, R"([1,2])", "HTTP 404"},
  };
  for (const auto& c : cases) {
    auto r = broker_answer(c.status, bytes(c.body));
    if (c.error) {
      ASSERT_FALSE(r) << c.status << " " << c.body;
      EXPECT_EQ(r.error(), *c.error) << c.status << " " << c.body;
    } else {
      EXPECT_TRUE(r) << c.status << " " << c.body;
    }
  }
}

// Time that moves only when a join sleeps or the test says so.
struct Time {
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();
  // The length of each sleep in order, not the time at which it ends.
  std::vector<std::chrono::nanoseconds> slept;
  // Optional. It runs when the clock already stands at the end of the sleep, so a block noted in
  // it starts from that moment.
  std::function<void()> during_sleep;
  // A sleeper's timer moves the clock to its end at once, on its own thread.
  Time() {
    clock->on_arm([this](korvan::TimePoint at) {
      // Taken before the clock moves, as afterwards the difference would be 0.
      const auto d = at - clock->now();
      slept.push_back(d);
      clock->advance(d);
      if (during_sleep) during_sleep();
    });
  }
  // The clock's callback holds `this`, so a copy would share a clock that still reports to the
  // first object.
  Time(const Time&) = delete;
  Time& operator=(const Time&) = delete;
};

// Only the exact lower-case prefix followed by a number blocks; a plus sign is allowed, a minus
// sign or trailing text is not. The twenty nines do not fit 64 bits. The last number does fit, but
// must not block either. The clock stands still, so the seconds left equal the seconds given.
TEST(BrokerRateLimit, NoteRateLimit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> blocked;
  };
  const Case cases[] = {
      {"rate:30", 30}, {"rate:+30", 30}, {"rate:", std::nullopt}, {"rate:+", std::nullopt},
      {"rate:3x", std::nullopt}, {"rate:-3", std::nullopt}, {"rate:99999999999999999999", std::nullopt},
      {"HTTP 429", std::nullopt}, {"Rate:30", std::nullopt},
      {"rate:18446744073709551615", std::nullopt},  // beyond the clock
  };
  for (const auto& c : cases) {
    // A new clock and State for each case, otherwise the block from "rate:30" would still show in
    // the cases that expect none.
    Time time;
    State s{time.clock};
    note_rate_limit(s, c.text);
    EXPECT_EQ(s.blocked_seconds(), c.blocked) << c.text;
  }
}

// relay_id and key are computed from id, and members are initialised in the order of declaration,
// so id has to stay first.
struct Server {
  identity::Identity id = identity::Identity::generate();
  std::string relay_id = identity::short_fingerprint(id.public_key());
  std::string key = to_base64(id.public_key());
};

// Builds a join answer from parts, leaving out each part that is empty. The key is plain text and
// gets its quotes here; the others are raw JSON, so a test can pass 5 for a ticket of the wrong
// type. The last comma is overwritten by the closing brace, which needs at least one part to be
// present.
std::string join_body(const std::string& key, const std::string& relay = "\"127.0.0.1:4000\"",
                      const std::string& turn = R"({"urls":"turn:127.0.0.1:3478","username":"u","credential":"c","ttl":600})",
                      const std::string& ticket = "\"T1\"") {
  std::string b = "{";
  if (!key.empty()) b += "\"key\":\"" + key + "\",";
  if (!relay.empty()) b += "\"relay\":" + relay + ",";
  if (!turn.empty()) b += "\"turn\":" + turn + ",";
  if (!ticket.empty()) b += "\"ticket\":" + ticket + ",";
  b.back() = '}';
  return b;
}

TEST(RelayJoin, AgainstTheBroker) {
  test::ListService svc;
  Server srv;
  Time time;
  State s{time.clock};
  std::vector<korvan::TimePoint> sent;

  // The one scripted answer serves all three joins below.
  svc.script({{"relay/join", {{200, join_body(srv.key)}}}});
  for (int i = 0; i < 3; ++i) {
    auto r = relay_join(svc.base(), srv.relay_id, s, svc.seams());
    ASSERT_TRUE(r) << r.error();
    // Only a sleep moves this clock, so the time after the call is also the time at which the
    // request went out.
    sent.push_back(time.clock->now());
    EXPECT_EQ(r->key.bytes(), srv.id.public_key());
    EXPECT_EQ(r->relay, net::Udp::endpoint(asio::ip::make_address("127.0.0.1"), 4000));
    EXPECT_EQ(r->turn.ttl, 600u);
    EXPECT_EQ(r->ticket, "T1");
  }
  // Spaced 10 s apart: at 0, 10 and 20 s.
  EXPECT_EQ(sent[1] - sent[0], 10s);
  EXPECT_EQ(sent[2] - sent[0], 20s);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(json::compact(*reqs[0].find("body")), "{\"id\":\"" + srv.relay_id + "\"}");
  EXPECT_EQ(reqs[0].find("path")->as_string(), "relay/join");

  // A 429 without retry_after blocks every join for 60 s.
  time.clock->advance(1h);
  svc.script({{"relay/join", {{429, "{}"}}}});
  auto limited = relay_join(svc.base(), srv.relay_id, s, svc.seams());
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error(), "rate:60");
  // 30 of the 60 seconds pass, so the next join must report the 30 that are left, not the number
  // first given.
  time.clock->advance(30s);
  auto blocked = relay_join(svc.base(), srv.relay_id, s, svc.seams());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "rate:30");
  EXPECT_EQ(svc.requests().size(), 4u);  // no request while blocked

  // A block that begins while a join waits for its slot stops that join too.
  time.clock->advance(31s);
  Time time2;
  State s2{time2.clock};
  svc.script({{"relay/join", {{200, join_body(srv.key)}}}});
  // This join takes the first slot, so the next one on the same State has to sleep 10 s. The hook
  // is set only afterwards and runs in that sleep.
  ASSERT_TRUE(relay_join(svc.base(), srv.relay_id, s2, svc.seams()));
  time2.during_sleep = [&] { note_rate_limit(s2, "rate:45"); };
  auto late = relay_join(svc.base(), srv.relay_id, s2, svc.seams());
  ASSERT_FALSE(late);
  // The full 45 s are left because the block was noted after the clock had moved. The join must
  // therefore look at the block again when it wakes, not only before it sleeps.
  EXPECT_EQ(late.error(), "rate:45");
  EXPECT_EQ(time2.slept.back(), 10s);
  // Requests add up over all scripts: three joins, the one answered 429 and the first with s2. The
  // join stopped in its sleep sent nothing.
  EXPECT_EQ(svc.requests().size(), 5u);
}

// An answer with status 200 is still refused if a field is missing, malformed or of the wrong
// type. A well-formed key that does not belong to the requested id gets an error of its own,
// key_mismatch.
TEST(RelayJoin, AnswerChecks) {
  test::ListService svc;
  Server srv, other;
  // Valid Base64 of the wrong length, so that only the check for 32 bytes can refuse it.
  auto short_key = to_base64(Bytes(31, 7));
  struct Case {
    std::string name;
    Answer answer;
    std::string error;
  };
  // 32 bytes encode to 44 characters, the last a padding sign, so the first 43 characters of a
  // good key are the same key without padding, and that is refused.
  const Case cases[] = {
      {"key not Base64", {200, join_body("not base64!")}, "bad_answer"},
      {"key without padding", {200, join_body(srv.key.substr(0, 43))}, "bad_answer"},
      {"31 bytes", {200, join_body(short_key)}, "bad_answer"},
      {"no key", {200, join_body("")}, "bad_answer"},
      {"another server's key", {200, join_body(other.key)}, "key_mismatch"},
      {"IPv6 relay", {200, join_body(srv.key, "\"[::1]:4000\"")}, "bad_answer"},
      {"relay without port", {200, join_body(srv.key, "\"127.0.0.1\"")}, "bad_answer"},
      {"empty urls", {200, join_body(srv.key, "\"127.0.0.1:4000\"", R"({"urls":[],"username":"u","credential":"c"})")},
       "bad_answer"},
      {"no ticket", {200, join_body(srv.key, "\"127.0.0.1:4000\"", R"({"urls":"turn:a","username":"u","credential":"c"})", "")},
       "bad_answer"},
      {"ticket a number", {200, join_body(srv.key, "\"127.0.0.1:4000\"", R"({"urls":"turn:a","username":"u","credential":"c"})", "5")},
       "bad_answer"},
      {"broker error", {500, R"({"error":"unknown_server"})"}, "unknown_server"},
  };
  for (const auto& c : cases) {
    Time time;
    State s{time.clock};
    svc.script({{"relay/join", {c.answer}}});
    auto r = relay_join(svc.base(), srv.relay_id, s, svc.seams());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // None of these failures may start a block; that is left to the rate texts.
    EXPECT_FALSE(s.blocked_seconds()) << c.name;
  }
}

TEST(RelayPeer, ReportsTheAddressAndObeysTheRateLimit) {
  test::ListService svc;
  Time time;
  State s{time.clock};
  // The answers are used in order, the first call getting the 200 and the second the 429.
  svc.script({{"relay/peer", {{200, "{}"}, {429, R"({"retry_after":20})"}}}});
  const net::Udp::endpoint v4(asio::ip::make_address("127.0.0.1"), 5000), v6(asio::ip::make_address("::1"), 5001);
  EXPECT_TRUE(relay_peer(svc.base(), "T1", v4, s, svc.seams()));
  auto r = relay_peer(svc.base(), "T2", v6, s, svc.seams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rate:20");
  EXPECT_EQ(s.blocked_seconds(), 20u);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The address is sent as text, with an IPv6 address in brackets so that the port stays distinct.
  EXPECT_EQ(json::compact(*reqs[0].find("body")), R"({"relay":"127.0.0.1:5000","ticket":"T1"})");
  EXPECT_EQ(json::compact(*reqs[1].find("body")), R"({"relay":"[::1]:5001","ticket":"T2"})");
}

// Entries that cannot be used are dropped without failing the list, and odd fields become empty or
// 0. Only an error status makes the fetch itself fail.
TEST(ServerList, ReadsAndCleans) {
  const std::string name60 = std::string(30, 'n') + "\n" + std::string(30, 'm');
  struct Case {
    std::string name;
    Answer answer;
    std::optional<std::vector<ServerListing>> want;  // none: the error below
    std::string error;
  };
  const Case cases[] = {
      {"servers an object", {200, R"({"servers":{}})"}, std::vector<ServerListing>{}, ""},
      {"no servers", {200, R"({"x":1})"}, std::vector<ServerListing>{}, ""},
      {"ids of 9 and 11, not objects", {200, R"({"servers":[{"id":"ABCDEFGHI"},{"id":"ABCDEFGHIJK"},5,"x"]})"},
       std::vector<ServerListing>{}, ""},
      {"an id with a control character", {200, R"({"servers":[{"id":"ABCDE\u0001FGHIJ"}]})"},
       std::vector<ServerListing>{{"ABCDEFGHIJ", "", "", "", 0, "", "", 0}}, ""},
      {"the fields",
       {200, R"({"servers":[{"id":"ABCDEFGHIJ","name":")" + std::string(30, 'n') + "\\n" + std::string(30, 'm') +
                 R"(","description":"d\u0085x","mode":"open","users":4,"version":"1.6.0","lang":"DE-at","max":"9"}]})"},
       std::vector<ServerListing>{{"ABCDEFGHIJ", std::string(30, 'n') + std::string(10, 'm'), "dx", "open", 4, "1.6.0", "de-at", 0}},
       ""},
      {"a long lang, odd counts",
       {200, R"({"servers":[{"id":"ABCDEFGHIJ","lang":"ENGLISH","users":-3,"max":2.5},{"id":"KLMNOPQRST","users":"12"}]})"},
       std::vector<ServerListing>{{"ABCDEFGHIJ", "", "", "", 0, "", "engli", 0}, {"KLMNOPQRST", "", "", "", 0, "", "", 0}},
       ""},
      {"characters, not bytes", {200, R"({"servers":[{"id":"ABCDEFGHIJ","mode":"ääääääääääää"}]})"},
       std::vector<ServerListing>{{"ABCDEFGHIJ", "", "", "ääääääääää", 0, "", "", 0}}, ""},
      {"rate limit", {429, R"({"retry_after":30})"}, std::nullopt, "rate:30"},
      {"broker error", {503, R"({"error":"maintenance"})"}, std::nullopt, "maintenance"},
      {"not JSON", {502, "bad gateway"}, std::nullopt, "HTTP 502"},
  };
  test::ListService svc;
  for (const auto& c : cases) {
    // Scripted under the method, since the list is fetched by a plain GET rather than posted to a
    // named path.
    svc.script({{"GET", {c.answer}}});
    auto r = server_list_fetch(svc.base(), svc.seams());
    if (c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  EXPECT_EQ(svc.paths().front(), "GET");
}

// The link is the client's URL, a # and the fields that web_link_with builds. The address goes in
// as it is, even with # and & in it.
TEST(WebLinks, Fields) {
  http::Attestation web;
  web.not_after = 0;
  const std::array<std::uint8_t, 32> zero{};
  const auto link = weblink::web_link(web, "host#x&y:443", zero);
  // Base64url without padding turns 32 bytes into 43 characters and 64 bytes into 86.
  const std::string a43(43, 'A'), a86(86, 'A');
  EXPECT_EQ(link, std::string(weblink::kBrowserClientUrl) + "#a=host#x&y:443&k=" + a43 + "&h=" + a43 + "&t=0&s=" + a86);
  EXPECT_EQ(weblink::web_link_with(web, "h:1", zero), "a=h:1&k=" + a43 + "&h=" + a43 + "&t=0&s=" + a86);
  EXPECT_TRUE(std::string(weblink::kBrowserClientUrl).starts_with("https://"));
  // The # is appended directly, so the slash has to be part of the constant.
  EXPECT_TRUE(std::string(weblink::kBrowserClientUrl).ends_with("/"));

  http::Attestation rtc;
  rtc.not_after = 1893456000;
  // Bytes of 0xFF and 0xFB encode to the characters - and _, in which Base64url differs from plain
  // Base64, so the wrong alphabet would show.
  rtc.hash.fill(0xFF);
  rtc.signature.fill(0xFB);
  const auto p = weblink::webcert_rtc_params(rtc, 33701);
  EXPECT_EQ(p, "&q=33701&r=" + to_base64url(rtc.hash) + "&rt=1893456000&rs=" + to_base64url(rtc.signature));
  // The text starts with "&q=", ready to be appended to an existing link, so the first equals sign
  // is at index 2.
  EXPECT_EQ(p.find('='), 2u);
  for (const auto* part : {"&r=", "&rs="}) {
    const auto at = p.find(part) + std::string_view(part).size();
    // The last value has no & after it; find then gives npos, and substr stops at the end of the
    // text.
    const auto end = p.find('&', at);
    EXPECT_EQ(p.substr(at, end - at).find('='), std::string::npos);
  }
}

}  // namespace
}  // namespace korvan::broker
