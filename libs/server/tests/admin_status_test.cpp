// "status" over servers on fake links: every key against one golden object
// with each case's differences, keys sorted at every level; and the
// addresses that links are built from.
#include <gtest/gtest.h>

#include "admin_read_fixture.hpp"
#include "korvan/net/server_list.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/server/admin/status.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/server/session/addresses.hpp"
#include "korvan/server/host/run.hpp"
#include "korvan/server/session/links.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> no_lan() { return std::nullopt; }
std::optional<std::string> some_lan() { return std::string("192.168.1.20"); }

// A bare server with its administration started and nobody on.
const char* kBare = R"({
  "can_restart": false,
  "channels": 1,
  "direct_known": true,
  "fingerprint": "{FP}",
  "insights": [],
  "internet_link": null,
  "lan_address": null,
  "listing": {
    "settings": null,
    "status": {"change_pending": false, "contact_confirmed": false, "error": "", "last_ok": 0, "note": "",
               "status": "", "terms_current": "", "terms_deadline": 0, "terms_expired": false}
  },
  "max_users": 0,
  "name": "Read server",
  "os": "linux",
  "password": false,
  "people": 0,
  "port": 33700,
  "public_address": null,
  "public_host": "",
  "public_source": null,
  "relay": {
    "guests": 0,
    "limits": {"connections_per_minute": 20, "entree_guests": 50},
    "status": {"active": false, "address": "", "error": "", "peers": 0, "renew_at": 0, "reported": false}
  },
  "uptime_s": 0,
  "users": 0,
  "version": "1.6.0",
  "web_link": null,
  "web_port": null
})";

json::Value* member(json::Value& v, std::string_view key) {
  for (auto& m : v.as_object())
    if (m.key == key) return &m.value;
  return nullptr;
}

// Replaces the value at a "/"-separated path.
void set_path(json::Value& v, std::string_view path, const json::Value& value) {
  // Each call takes off one step: "relay/limits" first finds "relay", then calls itself with
  // "limits", which has no slash left and is replaced as a whole.
  auto slash = path.find('/');
  if (slash == std::string_view::npos) {
    // A path must already exist in the golden object, so a mistyped one fails instead of adding a
    // key. ASSERT_NE leaves the function on failure, which gtest allows just in functions
    // returning void.
    ASSERT_NE(member(v, path), nullptr) << path;
    *member(v, path) = value;
    return;
  }
  auto* inner = member(v, path.substr(0, slash));
  ASSERT_NE(inner, nullptr) << path;
  set_path(*inner, path.substr(slash + 1), value);
}

// Strictly ascending, so a repeated key fails as well as a misplaced one. Arrays keep their order
// but the objects inside them are checked, and plain values pass.
bool sorted_everywhere(const json::Value& v) {
  if (v.is_array()) {
    for (auto& x : v.as_array())
      if (!sorted_everywhere(x)) return false;
  } else if (v.is_object()) {
    const auto& o = v.as_object();
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i > 0 && !(o[i - 1].key < o[i].key)) return false;
      if (!sorted_everywhere(o[i].value)) return false;
    }
  }
  return true;
}

// Turns kBare plus a case's differences into the text to expect. Parsing and printing it again
// removes the layout of the literal, so that what is compared is keys, values and order.
std::string expected_text(const ReadServer& r, const std::vector<std::pair<std::string, std::string>>& changes) {
  std::string text = kBare;
  text.replace(text.find("{FP}"), 4, identity::fingerprint(r.server->identity.public_key()));
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  for (auto& [path, value] : changes) {
    auto parsed = json::parse(value);
    EXPECT_TRUE(parsed) << value;
    set_path(*v, path, *parsed);
  }
  return json::compact(*v);
}

// The browser endpoint on port 33701 with a certificate of `not_after`, and
// WebRTC on port 40000 when asked.
constexpr std::uint64_t kNow = 1'750'000'000;  // the fixture's wall clock
// Fills in what status reads about the browser endpoint. It writes through r.admin, so the tests
// call it after start_admin. The hashes and signatures have different fill bytes, and the WebRTC
// expiry is 7 seconds later, so a mix-up of two fields shows in the link.
void browser(ReadServer& r, std::uint64_t not_after, bool rtc = false) {
  r.admin->web_port = 33701;
  proto::WebCert w;
  w.hash = Bytes(32, 0x11);
  w.not_after = not_after;
  w.signature = Bytes(64, 0x22);
  if (rtc) {
    w.rtc_hash = Bytes(32, 0x33);
    w.rtc_not_after = not_after + 7;
    w.rtc_signature = Bytes(64, 0x44);
    w.rtc_port = 40000;
  }
  r.server->web_cert.with([&](std::optional<proto::WebCert>& c) { c = w; });
}

// The link as the browser client reads it, for the test certificate.
std::string link_for(const ReadServer& r, const std::string& address, std::uint64_t not_after, bool rtc) {
  // Written out by hand instead of calling the code under test. The fill bytes, the port 40000 and
  // the 7 seconds repeat those in browser() and have to change together with them.
  std::string out = std::string(weblink::kBrowserClientUrl) + "#a=" + address +
                    "&k=" + to_base64url(r.server->identity.public_key()) + "&h=" + to_base64url(Bytes(32, 0x11)) +
                    "&t=" + std::to_string(not_after) + "&s=" + to_base64url(Bytes(64, 0x22));
  if (rtc)
    out += "&q=40000&r=" + to_base64url(Bytes(32, 0x33)) + "&rt=" + std::to_string(not_after + 7) +
           "&rs=" + to_base64url(Bytes(64, 0x44));
  return "\"" + out + "\"";
}

// `setup` changes a server whose administration is already started; `changes` lists what then
// differs from kBare. Keys not listed must keep their bare value, so a side effect on another key
// fails the case.
struct Case {
  const char* name;
  std::function<void(ReadServer&)> setup;
  admin::LanLookup lan;
  std::vector<std::pair<std::string, std::string>> changes;
};

std::vector<Case> cases() {
  // Differs from the bare values in the fields the case lists: direct_known off, 12 users instead
  // of 0, relay limits 5 and 7 instead of 20 and 50. The case captures it by value, since its
  // setup runs after this function has returned.
  server::Settings kept;
  kept.direct_known = false;
  kept.max_users = 12;
  kept.relay = {5, 7};
  kept.listing = {"private", "LAN nights", "ops@example.org", "nl", true, "2026-01-01", "nl"};
  return {
      {"bare", [](ReadServer&) {}, no_lan, {}},
      {"uptime counts whole seconds", [](ReadServer& r) { r.clock->advance(59'900ms); }, no_lan, {{"uptime_s", "59"}}},
      {"lan address", [](ReadServer&) {}, some_lan, {{"lan_address", R"("192.168.1.20")"}}},
      {"password",
       [](ReadServer& r) { r.server->update_config([](server::Config& c) { c.password_hash = "$argon2id$x"; }); },
       no_lan,
       {{"password", "true"}}},
      {"data folder with its settings",
       [kept](ReadServer& r) { r.server->apply_settings(kept, std::filesystem::path("/nowhere/korvan")); },
       no_lan,
       {{"direct_known", "false"},
        {"max_users", "12"},
        {"relay/limits", R"({"connections_per_minute": 5, "entree_guests": 7})"},
        {"listing/settings",
         R"({"contact": "ops@example.org", "description": "LAN nights", "lang": "nl", "mode": "private",
             "server_lang": "nl", "terms": true, "terms_version": "2026-01-01"})"}}},
      {"public host",
       [](ReadServer& r) { r.server->update_config([](server::Config& c) { c.public_host = "play.example.org"; }); },
       no_lan,
       {{"public_host", R"("play.example.org")"},
        {"public_address", R"("play.example.org")"},
        {"public_source", R"("manual")"}}},
      {"public host in IPv6 wins over the router",
       [](ReadServer& r) {
         // Both sources are set here and the configured host wins. The host is reported as typed,
         // while the address gets brackets, so that a port can follow an IPv6 address without
         // ambiguity.
         r.server->update_config([](server::Config& c) { c.public_host = "2001:db8::5"; });
         r.admin->public_address.with([](std::optional<std::string>& a) { a = "203.0.113.9"; });
       },
       no_lan,
       {{"public_host", R"("2001:db8::5")"}, {"public_address", R"("[2001:db8::5]")"}, {"public_source", R"("manual")"}}},
      {"router address",
       [](ReadServer& r) { r.admin->public_address.with([](std::optional<std::string>& a) { a = "203.0.113.9"; }); },
       no_lan,
       {{"public_address", R"("203.0.113.9")"}, {"public_source", R"("router")"}}},
      {"the listing and relay tasks' records",
       [](ReadServer& r) {
         r.server->listing_record().failed("HTTP 502");
         r.server->relay_record().set_active();
         r.server->relay_record().installed("198.51.100.7:49152", 1700000480);
       },
       no_lan,
       {{"listing/status/error", R"("HTTP 502")"},
        {"relay/status/active", "true"},
        {"relay/status/address", R"("198.51.100.7:49152")"},
        {"relay/status/reported", "true"},
        {"relay/status/renew_at", "1700000480"}}},
      {"people waiting, connected, by the relay and the AI",
       [](ReadServer& r) {
         // Four sessions with different flags: one of them does not count as a person and one
         // counts as a relay guest, which gives 4 users, 3 people and 1 guest. The added channel
         // makes 2 with the one already there.
         r.join(1, fixed_key(1));
         r.join(2, fixed_key(2), false, true);
         r.join(3, fixed_key(3), false, false, true);
         r.join(4, fixed_key(4), true);
         r.server->with_state([](server::State& s) { state::add_channel(s, server::kLobby, "talk", true); });
       },
       no_lan,
       {{"users", "4"}, {"people", "3"}, {"relay/guests", "1"}, {"channels", "2"}}},
  };
}

TEST(Status, EveryKeyOfEveryServerAgainstTheGolden) {
  for (auto& c : cases()) {
    SCOPED_TRACE(c.name);
    ReadServer r;
    r.start_admin();
    c.setup(r);
    auto got = admin::status_json(*r.server, c.lan);
    // Separate from the comparison below, which would still pass if the golden object and the
    // answer were out of order in the same way.
    EXPECT_TRUE(sorted_everywhere(got));
    EXPECT_EQ(json::compact(got), expected_text(r, c.changes));
  }
}

TEST(Status, TheBrowserEndpointsLinksAndInsights) {
  const std::uint64_t later = kNow + 30 * 86400;
  {
    SCOPED_TRACE("LAN only: a web link, and no public address to make an internet link from");
    ReadServer r;
    r.start_admin();
    browser(r, later);
    auto got = admin::status_json(*r.server, some_lan);
    EXPECT_EQ(json::compact(got), expected_text(r, {{"lan_address", R"("192.168.1.20")"},
                                                    {"web_port", "33701"},
                                                    {"web_link", link_for(r, "192.168.1.20:33701", later, false)},
                                                    {"insights", R"([{"code":"no_public"}])"}}));
  }
  {
    SCOPED_TRACE("browsers bound to one address: the link names it, as the start line does");
    ReadServer r;
    r.start_admin();
    browser(r, later);
    r.server->run_settings.with([](std::optional<server::RunSettings>& s) {
      s = server::RunSettings{};
      s->web = "10.1.2.3:33701";
    });
    auto got = admin::status_json(*r.server, some_lan);
    EXPECT_EQ(json::compact(*got.find("web_link")), link_for(r, "10.1.2.3:33701", later, false));
  }
  {
    SCOPED_TRACE("an IPv6 public host and WebRTC: the internet link in brackets, with the WebRTC keys");
    ReadServer r;
    r.start_admin();
    browser(r, later, true);
    r.server->update_config([](server::Config& c) { c.public_host = "2001:db8::5"; });
    auto got = admin::status_json(*r.server, no_lan);
    EXPECT_EQ(json::compact(got),
              expected_text(r, {{"public_host", R"("2001:db8::5")"},
                                {"public_address", R"("[2001:db8::5]")"},
                                {"public_source", R"("manual")"},
                                {"web_port", "33701"},
                                // No LAN address: this PC's, as the start line names it.
                                {"web_link", link_for(r, "127.0.0.1:33701", later, true)},
                                {"internet_link", link_for(r, "[2001:db8::5]:33701", later, true)}}));
  }
  // The certificate is renewed 6 days before it expires; within a day of
  // that, the links are about to change.
  const struct {
    // Renewal falls 518400 seconds, 6 days, before expiry. The first row leaves 5400 seconds until
    // then, which is 1 whole hour; the second is 6 days overdue and gives 0. An expiry of 100 is
    // smaller than the margin, where a plain unsigned subtraction would wrap to a huge number, and
    // must also give 0. Exactly 86400 seconds is outside the window and gives no insight.
    const char* name;
    std::uint64_t not_after;
    const char* insights;
  } renewals[] = {
      {"due in 90 minutes", kNow + 518400 + 5400, R"([{"code":"link_changes","hour":1}])"},
      {"overdue", kNow, R"([{"code":"link_changes","hour":0}])"},
      {"a certificate older than the renewal margin", 100, R"([{"code":"link_changes","hour":0}])"},
      {"due in exactly 24 hours", kNow + 518400 + 86400, "[]"},
  };
  for (auto& c : renewals) {
    SCOPED_TRACE(c.name);
    ReadServer r;
    r.start_admin();
    browser(r, c.not_after);
    r.server->update_config([](server::Config& cfg) { cfg.public_host = "play.example.org"; });
    EXPECT_EQ(json::compact(*admin::status_json(*r.server, no_lan).find("insights")), c.insights);
  }
}

// No LAN lookup is passed here, so the default one runs; the test compares the name and the number
// of keys, which do not depend on its outcome. Reading the status must leave the record empty.
TEST(Status, TheCommandAnswersTheSameAndRecordsNothing) {
  ReadServer r;
  r.start_admin();
  auto got = run(*r.server, R"({"cmd":"status"})");
  ASSERT_TRUE(got);
  auto direct = admin::status_json(*r.server);
  EXPECT_EQ(json::compact(*got->find("name")), json::compact(*direct.find("name")));
  EXPECT_EQ(got->as_object().size(), direct.as_object().size());
  EXPECT_EQ(box_size(*r.server), 0u);
}

// No start_admin here: even with the clock 10 seconds on, the uptime has no start to count from.
// Port and uptime are 0 rather than null.
TEST(Status, WithoutTheAdministrationThereIsNoPortAndNoUptime) {
  ReadServer r;
  r.clock->advance(10s);
  auto got = admin::status_json(*r.server, no_lan);
  EXPECT_EQ(got.find("port")->as_u64(), 0u);
  EXPECT_EQ(got.find("uptime_s")->as_u64(), 0u);
}

// The mark is process-wide and never cleared, so it is set in a child.
TEST(Status, CanRestartFollowsTheProcessWideMark) {
  // This style runs the child by starting the test program anew, so the mark is set in a process
  // of its own and the other tests keep seeing false.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        server::mark_can_restart();
        ReadServer r;
        r.start_admin();
        auto got = admin::status_json(*r.server, no_lan);
        std::exit(json::compact(got) == expected_text(r, {{"can_restart", "true"}}) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The host comes from the settings first and from the router second, and host_configured tells the
// two apart: the router's address alone gives a host with false. The LAN address comes from the
// lookup and does not depend on either.
TEST(ServerAddresses, HostLanAndPortFromTheirSources) {
  struct Row {
    const char* name;
    std::string public_host;
    std::optional<std::string> router;
    links::LanLookup lan;
    std::optional<std::string> host;
    bool configured;
    std::optional<std::string> lan_address;
  };
  const Row rows[] = {
      {"nothing known", "", std::nullopt, no_lan, std::nullopt, false, std::nullopt},
      {"router only", "", "203.0.113.9", no_lan, "203.0.113.9", false, std::nullopt},
      {"public host, no router", "play.example.org", std::nullopt, some_lan, "play.example.org", true,
       "192.168.1.20"},
      {"public host beats the router", "play.example.org", "203.0.113.9", some_lan, "play.example.org", true,
       "192.168.1.20"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReadServer r;
    r.start_admin(40123);
    r.server->update_config([&](server::Config& c) { c.public_host = row.public_host; });
    r.admin->public_address.with([&](std::optional<std::string>& a) { a = row.router; });
    auto a = links::server_addresses(*r.server, row.lan);
    EXPECT_EQ(a.host, row.host);
    EXPECT_EQ(a.host_configured, row.configured);
    EXPECT_EQ(a.lan, row.lan_address);
    EXPECT_EQ(a.port, 40123);
    // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding. The
    // characters +, / and = are ruled out because the key goes into a link.
    ASSERT_EQ(a.key.size(), 43u);
    EXPECT_EQ(a.key.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(a.key, to_base64url(r.server->identity.public_key()));
  }
}

}  // namespace
}  // namespace korvan::test
