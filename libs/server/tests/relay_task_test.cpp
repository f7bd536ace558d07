// The relay task on a manual clock against the fixture broker and scripted
// TURN servers on loopback.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include "admin_fixture.hpp"
#include "korvan/server/relay/relay.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/testing/fake_turn.hpp"
#include "korvan/testing/list_fixture.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// The delay is ttl * 4 / 5, with a floor of 60 s. A ttl of 75 gives exactly 60 s, 76 gives 60.8 s
// and 600 gives 480 s. A huge ttl is cut to 2^32 seconds, so 2^40 gives 2^32 * 800 ms and the
// product cannot overflow.
TEST(RelayTask, RenewDelayIsFourFifthsOfTheTtlAndAtLeastAMinute) {
  struct Case {
    std::uint64_t ttl;
    std::chrono::milliseconds delay;
  } cases[] = {{0, 60s},      {75, 60s},         {76, 60800ms},
               {600, 480s},   {3600, 2880s},     {std::uint64_t{1} << 40, std::chrono::milliseconds((std::uint64_t{1} << 32) * 800)}};
  for (const auto& c : cases) EXPECT_EQ(relay::renew_delay(c.ttl), c.delay) << c.ttl;
}

// Entries that are no IPv4 address with a valid port are dropped one by one without failing the
// answer. Port 0 passes, 70000 and a missing port do not.
TEST(RelayTask, PeersAnswersKeepOnlyIpv4Addresses) {
  auto v = json::parse(R"({"peers":["1.2.3.4:5","1.2.3.4:5","[::1]:5",7,"nope","1.2.3.4","1.2.3.4:70000","9.9.9.9:0"],"now":3})");
  ASSERT_TRUE(v);
  auto a = relay::PeersAnswer::from_json(*v);
  ASSERT_EQ(a.peers.size(), 3u);
  EXPECT_EQ(relay::address_text(a.peers[0]), "1.2.3.4:5");
  EXPECT_EQ(relay::address_text(a.peers[2]), "9.9.9.9:0");
  EXPECT_EQ(a.now, std::optional<std::uint64_t>(3));
  // A negative time is treated as absent, not as an error.
  EXPECT_FALSE(relay::PeersAnswer::from_json(*json::parse(R"({"now":-1})")).now);
  EXPECT_EQ(relay::address_text(relay::Endpoint(asio::ip::make_address("::1"), 9)), "[::1]:9");
  // Credentials only when asked for, and then usable ones.
  auto none = relay::read_relay_answer(*json::parse("[]"), false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(relay::read_relay_answer(*json::parse("{}"), true).error().text(), "bad_answer");
  EXPECT_EQ(relay::read_relay_answer(*json::parse(R"({"turn":{"urls":[],"username":"u","credential":"c"}})"), true)
                .error()
                .text(),
            "bad_answer");
  // A single string is accepted for urls and becomes a list of one; without a ttl the credentials
  // count for 3600 s.
  auto one = relay::read_relay_answer(*json::parse(R"({"turn":{"urls":"turn:h","username":"u","credential":"c"}})"), true);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->urls.size(), 1u);
  EXPECT_EQ((*one)->ttl, 3600u);
}

// Builds the broker's answer with credentials for one fake TURN server, whose port is only known
// at run time. The default ttl of 600 gives the 480 s renewal that the test below measures.
std::string creds(const FakeTurn& f, const char* user, const char* pass, int ttl = 600) {
  return R"({"turn":{"urls":"turn:127.0.0.1:)" + std::to_string(f.addr.port()) + R"(?transport=udp","username":")" +
         user + R"(","credential":")" + pass + R"(","ttl":)" + std::to_string(ttl) + "}}";
}

// Holds a server with an open listing and what the relay task needs around it: a pool, a clock, a
// stop signal and a countable certificate loader. Use it in the order listing, start, until, end.
// The loader keeps a pointer to the rig, so end must have been awaited before the rig goes away.
struct Rig {
  // Declared before the harness, so it is destroyed after it.
  asio::thread_pool blocking{2};
  Harness h;
  // The server's own clock: the record's renewal times are read off it, so
  // with a clock of its own it would stand still while the task's moves.
  std::shared_ptr<korvan::ManualClock> clock = h.clock;
  asio::cancellation_signal stop;
  // Shared with the task's completion handler, which then needs no access to the rig itself.
  std::shared_ptr<bool> ended = std::make_shared<bool>(false);  // the task has returned
  int cert_loads = 0;
  bool cert_fails = false;

  Rig(const asio::any_io_executor& ex, const std::filesystem::path& dir) : h(ex, {}, dir) {
    keep_settings(*h.server, dir);
    EXPECT_TRUE(run(*h.server, R"({"cmd":"password.set","password":"pw"})"));
    EXPECT_TRUE(run(*h.server, R"({"cmd":"server.listing","mode":"open","contact":"a@lan.party","terms":true})"));
  }
  // Writes an answer into the server's listing record directly, as if the list service had given
  // it. No listing task runs in these tests, so the status changes only when this is called.
  void listing(std::string status) {
    server::ListAnswer a;
    a.status = std::move(status);
    h.server->listing_record().answered(server::ListAction::apply, a, "x", 1);
  }
  // The fakes are served by detached coroutines and passed as plain pointers, so the caller has to
  // keep them alive for as long as the loop runs. Answers should be scripted before this call, as
  // the task may ask at once.
  void start(const asio::any_io_executor& ex, const ListService& svc, std::vector<FakeTurn*> fakes) {
    for (auto* f : fakes) asio::co_spawn(ex, f->serve(), asio::detached);
    relay::RelayOptions o;
    o.service = relay::ListService{svc.base(), svc.seams(), blocking.get_executor()};
    o.clock = clock;
    // Takes the place of the usual loading of the certificate, so that loads can be counted and
    // made to fail on demand.
    o.load_cert = [this](server::Server& s) -> expected<relay::RtcCert, server::Error> {
      ++cert_loads;
      if (cert_fails) return unexpected(server::Error::of(server::Error::Kind::certificate, "boom"));
      auto c = http::rtc_cert(s.identity, std::nullopt, 1700000000);
      EXPECT_TRUE(c);
      return std::make_shared<const http::BrowserCert>(std::move(*c));
    };
    auto id = std::make_shared<const identity::Identity>(identity::Identity::generate());
    asio::co_spawn(ex, relay::task(h.server, id, std::move(o)),
                   asio::bind_cancellation_slot(stop.slot(), [ended = ended](std::exception_ptr) { *ended = true; }));
  }
  // Moves the clock in steps until pred holds, each step given the time the
  // list service, another process, takes to answer.
  asio::awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds step,
                              std::chrono::seconds limit) {
    // The limit is measured on the manual clock, not in real time: 10 s in steps of 500 ms are 20
    // rounds of about 5 ms each. A smaller step gives tighter time bounds but takes more rounds.
    const auto end = clock->now() + limit;
    // The condition is tested before the clock moves, so one that already holds costs no time.
    while (!pred()) {
      if (clock->now() >= end) co_return false;
      clock->advance(step);
      co_await sleep_for(5ms);
    }
    co_return true;
  }
  asio::awaitable<void> end() {
    stop.emit(asio::cancellation_type::terminal);
    // The full name is needed because the rig's own until hides the free function. That one does
    // not move the rig's clock, so the task has to end by the cancellation alone.
    EXPECT_TRUE(co_await korvan::test::until([&] { return *ended; })) << "the task did not end";
  }
};

std::size_t count(const ListService& svc, std::string_view path) {
  auto p = svc.paths();
  return static_cast<std::size_t>(std::count(p.begin(), p.end(), path));
}
// The payload of the newest request to a path. It is an empty value when there was none, so
// callers first wait until the path has been asked and only then look up members.
json::Value last_payload(const ListService& svc, std::string_view path) {
  auto r = svc.requests();
  for (auto it = r.rbegin(); it != r.rend(); ++it)
    if (it->find("path")->as_string() == path) return *it->find("payload");
  return {};
}
// In TURN a Refresh with a lifetime of 0 gives the allocation back. Refreshes that prolong it
// carry another lifetime and are not counted.
std::size_t deallocations(const FakeTurn& f) {
  std::size_t n = 0;
  for (const auto& m : f.requests)
    if (m.method == stun::Method::Refresh)
      if (const auto* l = m.find(stun::attr::Lifetime); l && l->number == 0) ++n;
  return n;
}

// Follows one task through the life of a relay: held back, failed, opened, renewed, replaced twice
// and closed. Each part builds on the relay left by the one before. Times are checked as ranges,
// because the clock keeps moving while a request is under way.
TEST(RelayTask, OpensReportsPermitsRenewsAndStops) {
  TempDir dir;
  ListService svc;
  run_loop(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Each fake hands out a relayed address of its own, with port 49152, 49153 or 49154, so
        // the address in the status tells which server holds the relay.
        FakeTurn one(ex), two(ex), three(ex);
        one.users["user2"] = "pass2";
        one.users["user3"] = "pass3";
        two.users["user3"] = "pass3";
        two.relayed = relay::Endpoint(asio::ip::make_address("127.0.0.1"), 49153);
        three.users["user4"] = "pass4";
        three.relayed = relay::Endpoint(asio::ip::make_address("127.0.0.1"), 49154);
        Rig rig(ex, dir.path());
        auto& server = *rig.h.server;

        // Not approved yet: nothing goes to the broker.
        rig.listing("pending");
        svc.script({{"relay/server", {{500, R"({"error":"broker down"})"}, {200, creds(one, "user", "pass")}}},
                    {"relay/peers", {{200, R"({"peers":["127.0.0.1:5000","127.0.0.1:5000","[::1]:5",7,"x","127.0.0.2:6000"],"now":17})"},
                                     {200, R"({"peers":[]})"}}}});
        rig.start(ex, svc, {&one, &two, &three});
        // Ten seconds of clock time have to pass without any request, so the expected result is
        // that the wait runs out.
        EXPECT_FALSE(co_await rig.until([&] { return !svc.requests().empty(); }, 500ms, 10s));
        EXPECT_EQ(server.relay_status(), server::RelayStatus{});

        // Approved: the credential request fails, and the next comes 120 s later.
        rig.listing("approved");
        CO_ASSERT_TRUE(co_await rig.until([&] { return server.relay_status().error == "broker down"; }, 100ms, 100s));
        const auto failed_at = rig.clock->now();
        auto st = server.relay_status();
        // Active means that the task wants a relay, not that it has one: it is set although the
        // broker has just failed.
        EXPECT_TRUE(st.active);
        EXPECT_FALSE(st.reported);
        CO_ASSERT_TRUE(co_await rig.until([&] { return count(svc, "relay/server") == 2; }, 1s, 200s));
        // The clock moves on while a request is out, so the bounds are loose by a few seconds.
        EXPECT_GE(rig.clock->now() - failed_at, 119s);
        EXPECT_LE(rig.clock->now() - failed_at, 240s);  // not a second back-off

        // Open and report, then the players: each valid IPv4 address once.
        CO_ASSERT_TRUE(co_await rig.until([&] { return server.relay_status().peers == 2; }, 20ms, 300s));
        const auto installed_at = rig.clock->now();
        st = server.relay_status();
        EXPECT_TRUE(st.reported);
        EXPECT_EQ(st.address, "127.0.0.1:49152");
        EXPECT_EQ(st.error, "");
        // Set when the relay was opened; the clock moved on until both permits.
        EXPECT_GE(st.renew_at, server.clock->unix_seconds() + 470);
        // With a ttl of 600 the renewal is due 480 s after opening. The lower bound allows for up
        // to ten seconds that passed on the clock since then.
        EXPECT_LE(st.renew_at, server.clock->unix_seconds() + 480);
        auto asked = svc.requests();
        // The requests up to here are the failed one, the one that got credentials, the report of
        // the opened address and the first poll for players.
        CO_ASSERT_TRUE(asked.size() >= 4u);
        EXPECT_EQ(json::compact(*asked[1].find("payload")->find("want_turn")), "true");
        // There is no address to tell yet. The report after it has the address and asks for no
        // credentials, so opening a relay takes two requests to the same path.
        EXPECT_EQ(asked[1].find("payload")->find("relay")->as_string(), "");
        EXPECT_EQ(asked[1].find("payload")->find("rtc")->as_object().size(), 3u);
        EXPECT_EQ(asked[2].find("payload")->find("relay")->as_string(), "127.0.0.1:49152");
        EXPECT_FALSE(asked[2].find("payload")->find("want_turn")->as_bool());
        EXPECT_EQ(asked[3].find("path")->as_string(), "relay/peers");
        EXPECT_EQ(asked[3].find("payload")->find("since")->as_u64(), 0u);
        auto permissions = [&] {
          std::size_t n = 0;
          for (const auto& m : one.requests) n += m.method == stun::Method::CreatePermission;
          return n;
        };
        EXPECT_TRUE(co_await rig.until([&] { return permissions() >= 2; }, 10ms, 5s));
        // One permission request for each distinct address; a third would mean that the duplicate
        // had not been folded.
        EXPECT_EQ(permissions(), 2u);
        // The cursor follows "now", and stays when an answer has none.
        CO_ASSERT_TRUE(co_await rig.until([&] { return count(svc, "relay/peers") >= 3; }, 500ms, 300s));
        // The first answer had now 17 and the second had none, so the third poll shows whether the
        // cursor was kept.
        EXPECT_EQ(last_payload(svc, "relay/peers").find("since")->as_u64(), 17u);

        // Renewal with new credentials at 480 s for a ttl of 600, same address.
        svc.script({{"relay/server", {{200, creds(one, "user2", "pass2")}}}, {"relay/peers", {{200, R"({"peers":[]})"}}}});
        const auto servers = count(svc, "relay/server");
        CO_ASSERT_TRUE(co_await rig.until([&] { return count(svc, "relay/server") > servers; }, 1s, 600s));
        EXPECT_GE(rig.clock->now() - installed_at, 470s);
        // The upper bound matters most: after 600 s the allocation could be gone, and with it the
        // address that the players use.
        EXPECT_LE(rig.clock->now() - installed_at, 599s);  // before the allocation's lifetime ends
        // A renewal tells the broker the address in use, unlike the first request, which sent an
        // empty one.
        EXPECT_EQ(last_payload(svc, "relay/server").find("relay")->as_string(), "127.0.0.1:49152");
        const auto first_renew_at = st.renew_at;
        // st is an earlier copy, so its renew_at still belongs to the first opening. A changed
        // value shows that the renewal has been carried through.
        CO_ASSERT_TRUE(co_await rig.until([&] { return server.relay_status().renew_at != first_renew_at; }, 20ms, 300s));
        const auto renewed_at = rig.clock->now();
        EXPECT_EQ(server.relay_status().address, "127.0.0.1:49152");

        // A refused renewal: the new credentials make a new relay elsewhere;
        // the old one, carrying nobody, is let go. The TURN server refuses the
        // allocation's own user, once its regular refresh has gone through.
        CO_ASSERT_TRUE(co_await rig.until([&] { return rig.clock->now() - renewed_at >= 310s; }, 1s, 400s));
        one.refresh_refused = {"user"};
        svc.script({{"relay/server", {{200, creds(two, "user3", "pass3")}}}, {"relay/peers", {{200, R"({"peers":[]})"}}}});
        CO_ASSERT_TRUE(co_await rig.until([&] { return server.relay_status().address == "127.0.0.1:49153"; }, 1s, 600s));
        const auto peers_before = count(svc, "relay/peers");
        EXPECT_GE(rig.clock->now() - renewed_at, 470s);
        // The new relay polls from 0.
        CO_ASSERT_TRUE(co_await rig.until([&] { return count(svc, "relay/peers") > peers_before; }, 100ms, 300s));
        // The cursor belongs to the relay and not to the task. A new relay has no permits yet, so
        // it must ask for all players again instead of going on from 17.
        EXPECT_EQ(last_payload(svc, "relay/peers").find("since")->as_u64(), 0u);
        // Exactly one release shows that the old relay was given back and not merely left to
        // expire.
        CO_ASSERT_TRUE(co_await rig.until([&] { return deallocations(one) == 1; }, 100ms, 300s));

        // Nearly out of channel numbers: replaced as after a refused renewal.
        std::string many = R"({"peers":[)";
        for (int i = 0; i < 4040; ++i)
          many += std::string(i ? "," : "") + "\"127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250) + ":7000\"";
        many += "]}";
        svc.script({{"relay/server", {{200, creds(three, "user4", "pass4")}}}, {"relay/peers", {{200, many}}}});
        CO_ASSERT_TRUE(co_await rig.until([&] { return server.relay_status().peers == 4040; }, 100ms, 300s));
        // The long list is swapped for a single player, or the replacement would fill up in the
        // same way. The count of 1 below also shows that the new relay did not take over the 4040.
        svc.script({{"relay/server", {{200, creds(three, "user4", "pass4")}}}, {"relay/peers", {{200, R"({"peers":["127.0.0.9:1"]})"}}}});
        CO_ASSERT_TRUE(co_await rig.until([&] { return server.relay_status().address == "127.0.0.1:49154"; }, 100ms, 300s));
        CO_ASSERT_TRUE(co_await rig.until([&] { return server.relay_status().peers == 1; }, 100ms, 300s));

        // Listing off: the relay goes, the status is reset, the broker hears nothing more.
        EXPECT_TRUE(run(server, R"({"cmd":"server.listing","mode":"off"})"));
        CO_ASSERT_TRUE(co_await rig.until([&] { return !server.relay_status().active; }, 100ms, 300s));
        EXPECT_EQ(server.relay_status(), server::RelayStatus{});
        CO_ASSERT_TRUE(co_await rig.until([&] { return deallocations(three) == 1; }, 100ms, 300s));
        // Counted after the relay was given back, so that a request still under way at the switch
        // is not taken for a new one.
        const auto total = svc.requests().size();
        EXPECT_FALSE(co_await rig.until([&] { return svc.requests().size() > total; }, 1s, 30s));
        // The certificate is loaded once and serves all three relays.
        EXPECT_EQ(rig.cert_loads, 1);
        co_await rig.end();
      },
      300s);
  for (const auto& r : svc.requests()) EXPECT_TRUE(r.find("sig_ok")->as_bool());
}

// The certificate comes before the broker: while it cannot be loaded, no request goes out and the
// task tries again after 120 s. No fake TURN servers are needed, as it does not get that far.
TEST(RelayTask, AnUnloadableCertificatePausesTwoMinutes) {
  TempDir dir;
  ListService svc;
  run_loop([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Rig rig(ex, dir.path());
    rig.cert_fails = true;
    rig.listing("approved");
    rig.start(ex, svc, {});
    CO_ASSERT_TRUE(co_await rig.until([&] { return rig.cert_loads == 1; }, 100ms, 100s));
    const auto at = rig.clock->now();
    // A wait of its own, because the loader counts the call before it returns its error, and the
    // status is written only after that. The "rtc: " in front tells this failure from one of the
    // broker.
    EXPECT_TRUE(co_await rig.until([&] { return rig.h.server->relay_status().error == "rtc: boom"; }, 10ms, 1s));
    CO_ASSERT_TRUE(co_await rig.until([&] { return rig.cert_loads == 2; }, 1s, 200s));
    EXPECT_GE(rig.clock->now() - at, 119s);
    EXPECT_TRUE(svc.requests().empty());
    co_await rig.end();
  });
}

}  // namespace
}  // namespace korvan::test
