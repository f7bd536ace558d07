// A real server listed privately, reached through coturn and the fixture
// broker by client sessions on their own threads.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include "korvan/base/encoding.hpp"
#include "korvan/client/relay.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/relay/relay.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/testing/coturn.hpp"
#include "korvan/testing/hurried_clock.hpp"
#include "korvan/testing/list_fixture.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/log_capture.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/eventually.hpp"

using namespace korvan;
using namespace korvan::client;
using namespace std::chrono_literals;

namespace {

// Time-limited credentials as a broker hands them out: "expiry:name" and
// Base64(HMAC-SHA1(secret, name)), for one second of the wall clock.
std::pair<std::string, std::string> rest_credentials(const std::string& name) {
  const std::string user = std::to_string(std::time(nullptr) + 1) + ":" + name;
  const auto mac = crypto::hmac_sha1(as_bytes("s3cret"), as_bytes(user));
  return {user, to_base64(ByteSpan(mac.data(), mac.size()))};
}

test::Coturn::Options rest_turn() {
  test::Coturn::Options o;
  o.secret = "s3cret";
  return o;
}

struct RelayedServer {
  test::Coturn turn;
  test::ListService svc{false};
  test::TempDir dir;
  asio::thread_pool blocking{2};
  identity::Identity id = identity::Identity::generate();
  std::string relay_id = identity::short_fingerprint(id.public_key());
  std::optional<test::LoopbackServer> host;
  std::string relayed;

  // The relay task's clock; the real one unless a test moves it.
  std::shared_ptr<korvan::ManualClock> clock;
  int ttl = 600;

  std::string turn_answer(const std::string& user, const std::string& pass) const {
    return R"({"urls":"turn:127.0.0.1:)" + std::to_string(turn.addr().port()) + R"(?transport=udp","username":")" + user +
           R"(","credential":")" + pass + R"(","ttl":)" + std::to_string(ttl) + "}";
  }

  // Listed "private" with a password and direct links; the fixture approves.
  explicit RelayedServer(bool permit = true) : RelayedServer(permit, {}, nullptr) {}
  // With time-limited credentials: the allocation lives on through renewals.
  RelayedServer(bool permit, test::Coturn::Options turn_options, std::shared_ptr<korvan::ManualClock> relay_clock)
      : turn(turn_options), clock(std::move(relay_clock)) {
    if (turn_options.secret) ttl = 1;
    const auto first = turn_options.secret ? rest_credentials("server") : std::pair<std::string, std::string>{"alice", "secret"};
    const auto data = dir.path() / "server";
    std::filesystem::create_directories(data);
    auto s = server::Settings::load(data);
    EXPECT_TRUE(s);
    s->listing = server::records::Listing{"private", "Relay test", "host@lan.party", "", true, "", ""};
    s->public_host = "127.0.0.1";
    s->direct_known = true;
    EXPECT_TRUE(server::Settings::save(*s, data));
    svc.script({{"apply", {{200, R"({"status":"approved"})"}}},
                {"heartbeat", {{200, R"({"status":"approved"})"}}},
                {"relay/server", {{200, R"({"turn":)" + turn_answer(first.first, first.second) + "}"}}},
                {"relay/peers", {{200, permit ? R"({"peers":$PEERS,"now":1})" : R"({"peers":[],"now":1})"}}}});
    server::StartConfig c;
    c.name = "Relayed party";
    c.password = "pw";
    c.data_dir = data;
    host.emplace(c, id, [&](asio::io_context& io, server::ServerHandle& h) {
      h.server->apply_settings(*s, data);
      relay::SpawnOptions o;
      o.blocking = blocking.get_executor();
      o.seams = svc.seams();
      o.clock = clock;
      relay::spawn(io.get_executor(), h, id, svc.base(), o);
    });
    EXPECT_TRUE(host->handle);
    // The server reports its relayed address once it holds its allocation.
    test::eventually([&] {
      for (const auto& r : svc.requests())
        if (r.find("path")->as_string() == "relay/server")
          if (const auto* p = r.find("payload"); p && p->is_object() && p->find("relay"))
            relayed = p->find("relay")->as_string();
      if (relayed.empty() && clock) clock->advance(3s);  // the relay task's next pass
      return !relayed.empty();
    }, 10s, 50ms);
    EXPECT_FALSE(relayed.empty());
  }
  void answer_joins() { answer_joins({"bob", "other"}, {"alice", "secret"}); }
  // Each side's credentials from now on.
  void answer_joins(const std::pair<std::string, std::string>& guest, const std::pair<std::string, std::string>& host) {
    const std::string join = R"({"key":")" + to_base64(id.public_key()) + R"(","relay":")" + relayed +
                             R"(","ticket":"T1","turn":)" + turn_answer(guest.first, guest.second) + "}";
    svc.script({{"apply", {{200, R"({"status":"approved"})"}}},
                {"heartbeat", {{200, R"({"status":"approved"})"}}},
                {"relay/server", {{200, R"({"turn":)" + turn_answer(host.first, host.second) + "}"}}},
                {"relay/peers", {{200, R"({"peers":$PEERS,"now":1})"}}},
                {"relay/join", {{200, join}}},
                {"relay/peer", {{200, "{}"}}}});
  }
  std::size_t joins() const {
    auto p = svc.paths();
    return static_cast<std::size_t>(std::count(p.begin(), p.end(), "relay/join"));
  }
};

SessionOptions relay_options(RelayedServer& s, broker::State& state) {
  RelayOptions r;
  r.seams = s.svc.seams();
  r.state = &state;
  SessionOptions o;
  o.transport = quic_transport(r);
  return o;
}

// From an invite to "relay:ID": a relay guest who logs in with the password,
// pins the invite's key, chats and keeps the direct link; the next session
// goes straight there and the broker hears of no join.
TEST(RelayLive, InviteToARelayedServerThenItsDirectLink) {
  RelayedServer s;
  ASSERT_TRUE(s.turn.ready());
  ASSERT_FALSE(s.relayed.empty());
  s.answer_joins();
  ::setenv("KORVAN_LIST_URL", s.svc.base().c_str(), 1);
  broker::State state{test::hurried_clock()};
  test::TempDir client_dir;
  auto config = test::config_for("relay:" + s.relay_id, client_dir.path(), "Guest");
  config.password = "pw";
  config.server_key = to_base64url(s.id.public_key());
  const auto fp = identity::fingerprint(s.id.public_key());
  {
    test::Recorder r;
    auto h = SessionHandle::spawn(config, Settings{}, r.sink(), relay_options(s, state));
    ASSERT_TRUE(r.wait_for<ev::LoggedIn>(1, 40s)) << (r.all<ev::Ended>().empty() ? "" : r.all<ev::Ended>()[0].detail);
    EXPECT_TRUE(r.all<ev::Trust>().empty());
    EXPECT_EQ(test::read(client_dir.path() / "known_servers.txt"), "relay:" + s.relay_id + " " + fp + "\n");
    // The channel's group comes a moment after the login; until then the words go nowhere.
    bool said = false;
    for (int i = 0; i < 40 && !said; ++i) {
      h.send(cmd::Chat{"hello through the relay", std::nullopt});
      said = r.wait_until<ev::Chat>([](const ev::Chat& c) { return c.me && c.text == "hello through the relay"; }, 500ms);
    }
    EXPECT_TRUE(said);
    // The direct link came with the login and is stored for this relay id.
    EXPECT_TRUE(test::eventually([&] { return !test::read(client_dir.path() / "direct_links.txt").empty(); }, 5s));
    h.disconnect();
  }
  const auto links = test::read(client_dir.path() / "direct_links.txt");
  EXPECT_TRUE(links.starts_with(s.relay_id + " korvan://127.0.0.1:")) << links;
  EXPECT_EQ(s.joins(), 1u);
  {
    test::Recorder r;
    auto h = SessionHandle::spawn(config, Settings{}, r.sink(), relay_options(s, state));
    ASSERT_TRUE(r.wait_for<ev::LoggedIn>(1, 20s)) << (r.all<ev::Ended>().empty() ? "" : r.all<ev::Ended>()[0].detail);
    const auto phases = r.all<ev::Phase>();
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases[0], (ev::Phase{Phase::connecting, s.relay_id}));
    h.disconnect();
  }
  EXPECT_EQ(s.joins(), 1u) << "the direct link needs no join";
  ::unsetenv("KORVAN_LIST_URL");
}

// A call through coturn on credentials that last a second runs on one relay
// address for longer than three of their lifetimes: the server and the guest
// both renew theirs, and no refresh of an allocation is refused.
TEST(RelayLive, ACallOutlivesThreeCredentialLifetimesOnOneRelayAddress) {
  test::LogCapture log;
  auto clock = std::make_shared<korvan::ManualClock>();
  RelayedServer s(true, rest_turn(), clock);
  ASSERT_TRUE(s.turn.ready());
  ASSERT_FALSE(s.relayed.empty());
  s.answer_joins(rest_credentials("guest"), rest_credentials("server"));
  ::setenv("KORVAN_LIST_URL", s.svc.base().c_str(), 1);
  broker::State state{test::hurried_clock()};
  test::TempDir client_dir;
  auto config = test::config_for("relay:" + s.relay_id, client_dir.path(), "Guest");
  config.password = "pw";
  config.server_key = to_base64url(s.id.public_key());
  test::Recorder r;
  auto h = SessionHandle::spawn(config, Settings{}, r.sink(), relay_options(s, state));
  // The relay task's passes permit the guest as its clock moves.
  bool in = false;
  for (int i = 0; i < 400 && !in; ++i) {
    in = r.wait_for<ev::LoggedIn>(1, 100ms);
    clock->advance(3s);
  }
  ASSERT_TRUE(in) << (r.all<ev::Ended>().empty() ? "" : r.all<ev::Ended>()[0].detail);
  auto say = [&](const std::string& text) {
    bool said = false;
    for (int i = 0; i < 40 && !said; ++i) {
      h.send(cmd::Chat{text, std::nullopt});
      said = r.wait_until<ev::Chat>([&](const ev::Chat& c) { return c.me && c.text == text; }, 500ms);
    }
    return said;
  };
  EXPECT_TRUE(say("before"));

  // Fresh credentials every step; the server renews every 60 s of its clock,
  // the guest every 4 s.
  const auto started = std::time(nullptr);
  auto renewed = [&] {
    return log.count("relay credentials renewed, same address") >= 3 &&
           log.count("korvan_net::broker: relay credentials renewed") >= 3;
  };
  // coturn's time is the wall clock: the first credentials run out on it.
  test::eventually([&] {
    if (renewed() && std::time(nullptr) > started + 3) return true;
    s.answer_joins(rest_credentials("guest"), rest_credentials("server"));
    clock->advance(5s);
    return false;
  }, 30s, 50ms);
  EXPECT_TRUE(renewed()) << log.text();
  EXPECT_EQ(log.count("TURN keeps the old credentials"), 0u) << log.text();
  EXPECT_EQ(log.count("TURN refused"), 0u) << log.text();
  EXPECT_EQ(log.count("TURN allocation lost"), 0u) << log.text();
  EXPECT_EQ(s.host->handle->server->relay_status().address, s.relayed);
  EXPECT_TRUE(say("after"));
  EXPECT_TRUE(r.all<ev::Ended>().empty());
  h.disconnect();
  ::unsetenv("KORVAN_LIST_URL");
}

// A disconnect while the broker's join is still running ends the session at
// once; the join finishes on its own and nothing follows it.
TEST(RelayLive, DisconnectDuringTheJoin) {
  test::ListService svc{false};
  const auto id = identity::Identity::generate();
  svc.script({{"relay/join", {{503, R"({"error":"busy"})"}}}});
  ::setenv("KORVAN_LIST_URL", svc.base().c_str(), 1);
  std::mutex m;
  std::condition_variable cv;
  bool sleeping = false;
  // The join waits for its slot until the test moves the clock on.
  auto clock = std::make_shared<korvan::ManualClock>();
  clock->on_arm([&](korvan::TimePoint) {
    std::lock_guard lock(m);
    sleeping = true;
    cv.notify_all();
  });
  broker::State state{clock};
  (void)broker::relay_join(svc.base(), "AAAAAAAAAA", state, {});  // takes the first slot
  test::TempDir client_dir;
  test::Recorder r;
  RelayOptions ro;
  ro.state = &state;
  SessionOptions o;
  o.transport = quic_transport(ro);
  auto h = SessionHandle::spawn(test::config_for("relay:" + identity::short_fingerprint(id.public_key()), client_dir.path(), "Guest"),
                                Settings{}, r.sink(), o);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return sleeping; }));
  }
  h.send(cmd::Disconnect{});
  ASSERT_TRUE(r.wait_for<ev::Ended>(1, 5s));
  const auto ended = r.all<ev::Ended>()[0];
  EXPECT_EQ(ended.reason, EndReason::cancelled);
  EXPECT_EQ(ended.detail, "");
  EXPECT_FALSE(ended.error);
  clock->advance(broker::kJoinSpacing);
  h.disconnect();
  EXPECT_TRUE(test::eventually([&] { return svc.paths().size() >= 2; }, 2s));
  EXPECT_EQ(svc.paths(), (std::vector<std::string>{"relay/join", "relay/join"}));
  EXPECT_EQ(r.all<ev::Ended>().size(), 1u);
  ::unsetenv("KORVAN_LIST_URL");
}

}  // namespace
