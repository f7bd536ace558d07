// Logins over scripted links: the refusals with their codes and counts, the
// rank and admission decisions, the caps, replacement of an older login,
// and the invite whose single use two logins race for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/relay_status.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/server/store/store.hpp"
#include "session_harness.hpp"

namespace korvan::test {
namespace {

using server::Config;

std::uint32_t failures_of(server::Server& s, const std::string& ip) {
  return s.login_guard.with([&](limits::FailureTable& t) {
    auto it = t.records.find(ip);
    return it == t.records.end() ? 0u : it->second.count;
  });
}

std::string make_invite(server::Server& s, std::uint32_t rank, std::uint32_t max_uses) {
  return s.with_invites([&](invites::InviteStore& st) {
    invites::NewInvite n;
    n.rank = rank;
    n.max_uses = max_uses;
    return invites::create(st, n)->code;
  });
}

struct RefusalCase {
  const char* name;
  std::function<void(Harness&, AuthFields&)> setup;
  std::uint32_t code;
  const char* text;
  bool counted;
};

TEST(SessionLogin, RefusalsAnswerOnceCloseAndCountOnlyGuesses) {
  auto ban = [](std::string reason) {
    return [reason](Harness& h, AuthFields& f) {
      f.name = "Ben";
      h.server->with_store([&](store::Store& st) {
        (void)store::add_ban(st, Bytes(32, 0), std::string("10.0.0.1"), "x", reason, 0);
      });
    };
  };
  const RefusalCase cases[] = {
      {"limits", [](Harness& h, AuthFields&) {
         for (int i = 0; i < 5; ++i)
           h.server->login_guard.with(
               [&](limits::FailureTable& t) { limits::note_ip_failure(t, "10.0.0.1", *h.clock); });
       }, 259, "too many attempts, try again later", false},
      {"signature", [](Harness&, AuthFields& f) { f.bad_signature = true; }, 513, "invalid signature", true},
      {"exporter proof on a browser link", [](Harness&, AuthFields& f) {
         f.kind = Link::Kind::WebTransport;
         f.other_binding = true;
       }, 513, "invalid signature", true},
      {"browser proof on a native link", [](Harness&, AuthFields& f) { f.other_binding = true; }, 513,
       "invalid signature", true},
      {"empty name", [](Harness&, AuthFields& f) { f.name = ""; }, 260, "invalid name", false},
      {"33 characters", [](Harness&, AuthFields& f) { f.name = std::string(33, 'a'); }, 260, "invalid name", false},
      {"leading blank", [](Harness&, AuthFields& f) { f.name = " Ann"; }, 260, "invalid name", false},
      {"U+0085", [](Harness&, AuthFields& f) { f.name = "A\xC2\x85n"; }, 260, "invalid name", false},
      {"ip ban with reason", ban("cheat"), 516, "banned: cheat", false},
      {"ip ban without reason", ban(""), 516, "banned", false},
      {"invite", [](Harness&, AuthFields& f) { f.invite = "  aaaaaaaaaaaaaaaaaaaaaaaaaa "; }, 515,
       "invite invalid or expired", true},
      {"password", [](Harness& h, AuthFields& f) {
         auto hash = *password::hash("right");
         h.server->update_config([&](Config& c) { c.password_hash = hash; });
         f.password = "wrong";
       }, 514, "wrong password", true},
      {"entree", [](Harness& h, AuthFields& f) {
         h.server->update_config([](Config& c) { c.relay_limits.entree_guests = 0; });
         f.via_relay = true;
       }, 259, "the Entree is full, try again later", false},
  };
  for (const auto& c : cases) {
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      AuthFields f;
      c.setup(h, f);
      auto client = co_await h.connect(f);
      EXPECT_EQ(client.session, 0u) << c.name;
      auto errors = client.errors();
      EXPECT_EQ(errors.size(), 1u) << c.name;
      if (!errors.empty()) {
        EXPECT_EQ(errors[0].code, c.code) << c.name;
        EXPECT_EQ(errors[0].message, c.text) << c.name;
      }
      // Open until the peer has read the refusal and ended its stream.
      EXPECT_TRUE(client.link->closes.empty()) << c.name;
      client.link->end_control();
      co_await settle();
      EXPECT_EQ(client.link->closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "login failed"}}))
          << c.name;
      const std::uint32_t before = std::string(c.name) == "limits" ? 5 : 0;
      if (f.via_relay) {
        auto n = h.server->relay_guard.with([](limits::RelayGuard& g) { return g.recent.size(); });
        EXPECT_EQ(n, c.counted ? 1u : 0u) << c.name;
      } else {
        EXPECT_EQ(failures_of(*h.server, "10.0.0.1"), before + (c.counted ? 1 : 0)) << c.name;
      }
      EXPECT_EQ(h.server->with_state([](server::State& s) { return s.sessions().size(); }), 0u) << c.name;
    });
  }
}

// A browser drops what its streams hold once the session closes: a refused
// peer keeps its link until it has read the refusal, but only for the drain
// wait when it never ends its stream.
TEST(SessionLogin, ARefusedPeerThatStaysIsClosedAfterTheDrainWait) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto hash = *password::hash("right");
    h.server->update_config([&](Config& c) { c.password_hash = hash; });
    AuthFields f;
    f.password = "wrong";
    auto client = co_await h.connect(f);
    EXPECT_EQ(client.errors().size(), 1u);
    const auto drain = h.timers.waits().drain;
    h.timers.expire(drain - std::chrono::milliseconds(1));
    co_await settle();
    EXPECT_TRUE(client.link->closes.empty());
    h.timers.expire(std::chrono::milliseconds(1));
    co_await settle();
    EXPECT_EQ(client.link->closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "login failed"}}));
  });
}

TEST(SessionLogin, HandshakeOutOfOrderIsRefused) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    // An Auth before the Hello.
    auto early = h.start({});
    early->send(proto::Envelope::of(proto::Auth{}, 4));
    co_await settle();
    auto e = early->received();
    CO_ASSERT_TRUE(e.size() == 1 && e[0].get<proto::Error>());
    EXPECT_EQ(e[0].request_id, 4u);
    EXPECT_EQ(e[0].get<proto::Error>()->message, "Hello expected");
    // Something else after the ServerHello.
    auto late = h.start({});
    late->send(proto::Envelope::of(proto::Hello{}, 1));
    late->send(proto::Envelope::of(proto::Ping{}, 2));
    co_await settle();
    auto l = late->received();
    CO_ASSERT_TRUE(l.size() == 2 && l[1].get<proto::Error>());
    EXPECT_EQ(l[1].get<proto::Error>()->message, "Auth expected");
    EXPECT_EQ(l[1].request_id, 2u);
    // Without a registered administration a Hello asking for it still gets
    // the ServerHello, which does not offer "admin".
    auto admin = h.start({});
    admin->send(proto::Envelope::of(proto::Hello{0, "c", "1", {"voice", "admin"}, ""}, 1));
    co_await settle();
    auto a = admin->received_of<proto::ServerHello>();
    CO_ASSERT_TRUE(a.size() == 1);
    EXPECT_EQ(a[0].caps, (std::vector<std::string>{"voice", "chat"}));
    EXPECT_TRUE(admin->received_of<proto::Error>().empty());
    admin->end_control();
    co_await settle();
    EXPECT_TRUE(admin->closed());
  });
}

// Browsers prove the server's key instead of TLS keying material, and only
// they receive the WebCert, after the RoleTable and before the ChannelTree.
TEST(SessionLogin, BrowserLoginsBindTheServerKeyAndGetTheWebCert) {
  proto::WebCert cert;
  cert.hash = Bytes(32, 1);
  cert.not_after = 1'700'000'000;
  cert.signature = Bytes(64, 2);
  for (bool served : {true, false})
    for (auto kind : {Link::Kind::Quic, Link::Kind::WebTransport, Link::Kind::WebRtc}) {
      const bool browser = kind != Link::Kind::Quic;
      SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << (served ? " with" : " without")
                                      << " a WebCert");
      run_loop([&]() -> asio::awaitable<void> {
        Harness h(co_await asio::this_coro::executor);
        if (served) h.server->web_cert.with([&](std::optional<proto::WebCert>& w) { w = cert; });
        AuthFields f;
        f.kind = kind;
        auto c = co_await h.connect(f);
        EXPECT_NE(c.session, 0u);
        std::vector<std::size_t> order;
        for (auto& e : c.link->received()) order.push_back(e.body ? e.body->index() : std::size_t(-1));
        auto at = [&](std::size_t index) { return std::find(order.begin(), order.end(), index) - order.begin(); };
        const auto web = proto::Body(cert).index();
        const auto certs = c.got<proto::WebCert>();
        if (served && browser) {
          CO_ASSERT_TRUE(certs.size() == 1);
          EXPECT_EQ(certs[0].hash, cert.hash);
          EXPECT_EQ(certs[0].signature, cert.signature);
          EXPECT_GT(at(web), at(proto::Body(proto::RoleTable{}).index()));
          EXPECT_LT(at(web), at(proto::Body(proto::ChannelTree{}).index()));
        } else {
          EXPECT_TRUE(certs.empty());
        }
      });
    }
}

TEST(SessionLogin, ServerHelloOffersNoAdministration) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto hash = *password::hash("pw");
    h.server->update_config([&](Config& c) {
      c.password_hash = hash;
      c.admit_required = true;
    });
    const AuthFields plain;
    auto c = co_await h.connect(plain);
    auto hello = c.got<proto::ServerHello>();
    CO_ASSERT_TRUE(hello.size() == 1);
    EXPECT_EQ(hello[0].name, "Test server");
    EXPECT_EQ(hello[0].server_version, "1.6.0");
    EXPECT_EQ(hello[0].challenge.size(), 32u);
    EXPECT_TRUE(hello[0].password_required);
    EXPECT_TRUE(hello[0].invite_required);
    EXPECT_EQ(hello[0].mls_suites, std::vector<std::uint32_t>{1});
    EXPECT_EQ(hello[0].caps, (std::vector<std::string>{"voice", "chat"}));
  });
}

struct RankCase {
  const char* name;
  bool password = false;
  std::optional<std::uint32_t> newcomer;
  bool admit_required = false;
  std::optional<std::uint32_t> stored;  // a member's stored rank
  std::optional<std::uint32_t> invite;  // an invite of that rank
  bool custom_role = false;
  std::uint32_t rank;
  bool waiting;
  bool owner = false;  // the newcomer holds the owner key
  bool bot = false;    // the newcomer's key is one of the server's AI participants
};

TEST(SessionLogin, RankAndWaitingFollowMembersInvitesAndSettings) {
  const RankCase cases[] = {
      {"open server", false, {}, false, {}, {}, false, 0, false},
      {"password server", true, {}, false, {}, {}, false, 1, false},
      {"newcomer rank", true, 2, false, {}, {}, false, 2, false},
      {"first visit waits", false, {}, true, {}, {}, false, 0, true},
      {"member does not wait", false, {}, true, 2, {}, false, 2, false},
      {"invite lets in", true, {}, true, {}, 2, false, 2, false},
      {"invite never lowers", false, {}, true, 3, 1, false, 3, false},
      {"custom role does not wait", false, {}, true, {}, {}, true, 0, false},
      {"owner is the final boss", true, {}, true, 1, {}, false, 3, false, true},
      {"owner with an invite keeps rank 3 unwritten", false, {}, true, {}, 1, false, 3, false, true},
      {"bot needs no password and never waits", true, {}, true, {}, {}, false, 1, false, false, true},
      {"bot of rank 0 gets 1", false, 0, true, 0, {}, false, 1, false, false, true},
      {"bot keeps a higher stored rank", false, {}, true, 2, {}, false, 2, false, false, true},
  };
  for (const auto& c : cases) {
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      AuthFields f;
      auto hash = *password::hash("pw");
      h.server->update_config([&](Config& cfg) {
        if (c.password) cfg.password_hash = hash;
        cfg.newcomer_role = c.newcomer;
        cfg.admit_required = c.admit_required;
      });
      Client pre;
      if (c.password && !c.bot) f.password = "pw";
      if (c.owner) h.server->owner_key = pre.key();
      if (c.bot) h.server->bot_keys.with([&](std::set<Bytes>& keys) { keys.insert(pre.key()); });
      if (c.stored) h.set_rank(pre, *c.stored);
      if (c.invite) {
        f.invite = make_invite(*h.server, *c.invite, 1);
        f.password.clear();
      }
      if (c.custom_role)
        h.server->with_store([&](store::Store& st) {
          auto role = store::create_custom_role(st, store::CustomRole{0, "crew", "#112233", 0});
          (void)store::set_member_role(st, pre.key(), role->id, "x", true);
        });
      auto other_fields = fields("Other", "10.0.0.9");
      if (c.password) other_fields.password = "pw";
      auto other = co_await h.connect(other_fields);
      other.clear();
      auto me = co_await h.login(pre, f);
      CO_ASSERT_TRUE(me.session != 0);
      auto result = me.got<proto::AuthResult>();
      CO_ASSERT_TRUE(result.size() == 1);
      EXPECT_EQ(result[0].role, c.rank) << c.name;
      EXPECT_EQ(result[0].waiting_for_admit, c.waiting) << c.name;
      EXPECT_EQ(result[0].entree_channel, 1u) << c.name;
      EXPECT_EQ(me.got<proto::RoleTable>().size(), 1u) << c.name;
      EXPECT_EQ(me.got<proto::ChannelTree>().size(), c.waiting ? 0u : 1u) << c.name;
      auto seen = other.got<proto::UserState>();
      CO_ASSERT_TRUE(seen.size() == 1);
      EXPECT_EQ(seen[0].waiting, c.waiting) << c.name;
      EXPECT_EQ(seen[0].channel, c.waiting ? 0u : 1u) << c.name;
      auto stored = h.server->with_store([&](store::Store& st) -> std::optional<std::uint32_t> {
        auto m = st.members.find(me.key());
        if (m == st.members.end()) return std::nullopt;
        return m->second.rank;
      });
      EXPECT_EQ(seen[0].role, c.rank) << c.name;
      EXPECT_EQ(seen[0].bot, c.bot) << c.name;
      // Below rank 2 only a bot may enter locked channels and skip their passwords.
      const auto rights = h.server->with_state([&](server::State& s) { return s.sessions().find(me.session)->rights; });
      if (c.rank < 2) {
        const proto::Rights held{rights};
        EXPECT_EQ(held.has(proto::Right::skip_password) && held.has(proto::Right::enter_locked), c.bot) << c.name;
      }
      // An invite's rank is kept, but never the owner's; a plain newcomer is not written.
      if (c.owner) {
        EXPECT_EQ(stored, c.stored) << c.name;
      } else if (c.invite) {
        EXPECT_EQ(stored, c.rank) << c.name;
      } else if (!c.stored) {
        EXPECT_FALSE(stored) << c.name;
      }
    });
  }
}

struct CapCase {
  const char* name;
  std::uint32_t rank;
  bool administer;  // through a custom role
  bool same_key;    // the newcomer is already connected
  bool admitted;
  bool bot = false;  // the newcomer's key is one of the server's AI participants
};

TEST(SessionLogin, UserCapSparesFinalBossAdministratorsAndSameIdentity) {
  const CapCase cases[] = {
      {"game master", 2, false, false, false},
      {"final boss", 3, false, false, true},
      {"second login of a connected identity", 0, false, true, true},
      {"bot", 0, false, false, true, true},
  };
  for (const auto& c : cases) {
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      Client me;
      h.set_rank(me, c.rank);
      if (c.bot) h.server->bot_keys.with([&](std::set<Bytes>& keys) { keys.insert(me.key()); });
      if (c.administer)
        h.server->with_store([&](store::Store& st) {
          auto role = store::create_custom_role(st, store::CustomRole{0, "ops", "#112233", 1u << 16});
          (void)store::set_member_role(st, me.key(), role->id, "x", true);
        });
      h.server->update_config([](Config& cfg) { cfg.max_users = 2; });
      const auto f1 = fields("Ann", "10.0.0.5");
      const auto f2 = fields("A", "10.0.0.5");
      if (c.same_key) {
        (void)co_await h.login(me, f1);
      } else {
        (void)co_await h.connect(f2);
      }
      const auto f3 = fields("B", "10.0.0.6");
      (void)co_await h.connect(f3);
      const auto f4 = fields("Me");
      auto last = co_await h.login(me, f4);
      EXPECT_EQ(last.session != 0, c.admitted) << c.name;
      if (!c.admitted) {
        auto e = last.errors();
        CO_ASSERT_TRUE(e.size() == 1);
        EXPECT_EQ(e[0].code, 521u);
        EXPECT_EQ(e[0].message, "server full");
      }
    });
  }
}

TEST(SessionLogin, SecondLoginReplacesTheFirst) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    Client me;
    const auto f5 = AuthFields{};
    auto first = co_await h.login(me, f5);
    const auto f6 = fields("Ann", "10.0.0.2");
    auto second = co_await h.login(me, f6);
    CO_ASSERT_TRUE(first.session != 0 && second.session != 0);
    EXPECT_NE(first.session, second.session);
    auto kicks = first.got<proto::Kick>();
    CO_ASSERT_TRUE(kicks.size() == 1);
    EXPECT_EQ(kicks[0].session, first.session);
    EXPECT_TRUE(kicks[0].replaced);
    EXPECT_TRUE(kicks[0].reason.empty());
    EXPECT_FALSE(first.link->closed());  // the Kick is written first
    h.run_delayed();
    co_await settle();
    CO_ASSERT_TRUE(!first.link->closes.empty());
    EXPECT_EQ(first.link->closes[0], (std::pair<std::uint32_t, std::string>{5, "replaced"}));
    // The old session leaves; the new one stays.
    auto left = second.got<proto::UserLeft>();
    CO_ASSERT_TRUE(left.size() == 1);
    EXPECT_EQ(left[0].session, first.session);
    EXPECT_TRUE(h.server->with_state([&](server::State& s) { return s.sessions().contains(second.session); }));
  });
}

TEST(SessionLogin, ASingleUseInviteAdmitsOneLoginOnly) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto code = make_invite(*h.server, 1, 1);
    // Two logins whose Auths arrive together.
    Client a, b;
    a.link = h.start({});
    b.link = h.start(fields("Ann", "10.0.0.2"));
    for (auto* c : {&a, &b}) c->link->send(proto::Envelope::of(proto::Hello{}, 1));
    co_await settle();
    for (auto* c : {&a, &b})
      c->link->send(proto::Envelope::of(
          h.auth(*c, c->got<proto::ServerHello>().at(0).challenge, fields("N", "10.0.0.1", code)), 2));
    co_await settle();
    const int admitted = int(!a.got<proto::AuthResult>().empty()) + int(!b.got<proto::AuthResult>().empty());
    EXPECT_EQ(admitted, 1);
    auto refused = a.got<proto::AuthResult>().empty() ? a.errors() : b.errors();
    CO_ASSERT_TRUE(refused.size() == 1);
    EXPECT_EQ(refused[0].code, 515u);
  });
}

TEST(SessionLogin, ARefusedLoginGivesItsInviteUseBack) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto code = make_invite(*h.server, 1, 1);
    h.server->update_config([](Config& cfg) { cfg.max_users = 1; });
    const auto f7 = fields("P", "10.0.0.3");
    auto present = co_await h.connect(f7);
    const auto f8 = fields("Ann", "10.0.0.1", code);
    auto refused = co_await h.connect(f8);
    CO_ASSERT_TRUE(refused.errors().size() == 1);
    EXPECT_EQ(refused.errors()[0].code, 521u);
    auto uses = [&] {
      return h.server->with_invites([](invites::InviteStore& st) { return st.records.at(0).uses; });
    };
    EXPECT_EQ(uses(), 0u);
    h.server->update_config([](Config& cfg) { cfg.max_users = 0; });
    const auto f9 = fields("Ann", "10.0.0.1", code);
    auto in = co_await h.connect(f9);
    EXPECT_NE(in.session, 0u);
    EXPECT_EQ(uses(), 1u);
    const auto f10 = fields("Late", "10.0.0.1", code);
    auto again = co_await h.connect(f10);
    CO_ASSERT_TRUE(again.errors().size() == 1);
    EXPECT_EQ(again.errors()[0].code, 515u);
  });
}

// Friends behind one router take the places before login while nobody else
// wants them; the one that finds none is told the server is busy (a close it
// can show), another network is still served, and a place given back is
// taken again.
TEST(SessionLogin, OneAddressTakesThePlacesBeforeLoginAndTheNextHearsBusy) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    std::vector<std::shared_ptr<ScriptLink>> held;
    for (int i = 0; i < 1000; ++i) {
      held.push_back(h.start(fields("", "10.1.1.1")));
      co_await settle();
      if (held.back()->closed()) break;
    }
    const auto refused = held.back();
    held.pop_back();
    CO_ASSERT_TRUE(refused->closed());
    EXPECT_EQ(refused->closes[0], (std::pair<std::uint32_t, std::string>{0, "busy"}));
    EXPECT_GE(held.size(), 200u);
    EXPECT_EQ(h.server->logins_in_progress.load(), held.size());
    const auto f = fields("Ann", "10.2.1.1");
    auto in = co_await h.connect(f);
    EXPECT_NE(in.session, 0u);

    held.front()->end_control();
    co_await settle();
    auto again = h.start(fields("", "10.1.1.1"));
    co_await settle();
    EXPECT_FALSE(again->closed());

    // Every login still under way gives up, so that nothing waits past the test.
    for (auto& l : held) l->end_control();
    again->end_control();
    co_await settle();
    h.timers.expire(std::chrono::seconds(2));
    co_await settle();
    EXPECT_EQ(h.server->logins_in_progress.load(), 0u);
  });
}

// Every relay guest comes from the relay's address, each from a port of its
// own: one guest holding all it may before login leaves the relay's other
// guests their places, and direct newcomers theirs.
TEST(SessionLogin, OneRelayGuestLeavesTheRelaysOtherGuestsTheirPlaces) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto guest = [&](std::uint16_t port) {
      auto f = fields("", "10.9.9.9");
      f.via_relay = true;
      f.port = port;
      return h.start(f);
    };
    std::vector<std::shared_ptr<ScriptLink>> held;
    for (int i = 0; i < 1000; ++i) {
      held.push_back(guest(5000));
      co_await settle();
      if (held.back()->closed()) break;
    }
    CO_ASSERT_TRUE(held.back()->closed());
    EXPECT_EQ(held.back()->closes[0], (std::pair<std::uint32_t, std::string>{0, "busy"}));
    held.pop_back();
    for (std::uint16_t port = 5001; port <= 5003; ++port) {
      held.push_back(guest(port));
      co_await settle();
      EXPECT_FALSE(held.back()->closed()) << port;
    }
    const auto f = fields("Ann", "10.2.1.1");
    auto in = co_await h.connect(f);
    EXPECT_NE(in.session, 0u);

    for (auto& l : held) l->end_control();
    co_await settle();
    h.timers.expire(std::chrono::seconds(2));
    co_await settle();
    EXPECT_EQ(h.server->logins_in_progress.load(), 0u);
  });
}

// A crowd of one /16 that sends its Hello and never the Auth fills what the
// /16 may hold: a stranger of that /16 hears busy while a known address of it
// is served, and under that pressure every connection that has not sent its
// Auth goes after about 3 s, long before the login's deadline.
TEST(SessionLogin, KnownAddressesOfACrowdedNetworkGetInAndHelloOnlyConnectionsAgeOut) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto hello = [&](const std::string& ip) {
      auto link = h.start(fields("", ip));
      link->send(proto::Envelope::of(proto::Hello{0, "test", "1", {"voice"}, ""}, 1));
      return link;
    };
    auto served = [](const std::shared_ptr<ScriptLink>& l) { return l->received_of<proto::ServerHello>().size() == 1; };
    h.server->known_addresses.with(
        [](server::KnownAddresses& k) { k.add(asio::ip::make_address("10.1.99.1"), server::KnownAddresses::Kind::member); });
    std::vector<std::shared_ptr<ScriptLink>> crowd;
    for (int n = 1; n <= 90; ++n)
      for (int a = 1; a <= 8; ++a) crowd.push_back(hello("10.1." + std::to_string(n) + "." + std::to_string(a)));
    co_await settle();
    const auto stranger = hello("10.1.98.1");
    const auto known = hello("10.1.99.1");
    // A relay guest whose relayed address is that known one is placed inside
    // the relay's share, not in the crowded /16, and ages as the crowd does.
    auto through_relay = fields("", "10.1.99.1");
    through_relay.via_relay = true;
    const auto relay_guest = h.start(through_relay);
    co_await settle();
    EXPECT_TRUE(stranger->closed());
    EXPECT_TRUE(served(known));
    EXPECT_FALSE(relay_guest->closed());
    const auto in_crowd = static_cast<std::size_t>(std::count_if(crowd.begin(), crowd.end(), served));
    EXPECT_GT(in_crowd, 0u);
    EXPECT_EQ(h.server->logins_in_progress.load(), in_crowd + 2);

    h.timers.expire(net::PlaceRules{}.patience - std::chrono::milliseconds(1));
    co_await settle();
    EXPECT_EQ(h.server->logins_in_progress.load(), in_crowd + 2);
    h.timers.expire(std::chrono::milliseconds(1));
    co_await settle();
    h.timers.expire(std::chrono::seconds(2));
    co_await settle();
    EXPECT_EQ(h.server->logins_in_progress.load(), 0u);
    EXPECT_TRUE(known->closed());
  });
}

TEST(SessionLogin, LoginDeadlineEndsASilentClient) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    auto link = h.start({});
    link->send(proto::Envelope::of(proto::Hello{}, 1));
    co_await settle();
    EXPECT_FALSE(link->closed());
    h.timers.expire(std::chrono::seconds(10));
    co_await settle();
    h.timers.expire(std::chrono::seconds(2));
    co_await settle();
    CO_ASSERT_TRUE(link->closed());
    EXPECT_EQ(link->closes[0], (std::pair<std::uint32_t, std::string>{0, "login failed"}));
    EXPECT_EQ(h.server->logins_in_progress.load(), 0u);
  });
}

// The login's time runs out while the right password is still being checked
// (a busy server): the newcomer is not told it was wrong, only let go, and
// the address is charged no failure for the server's own slowness. Out of
// time while its check still waited its turn behind others, it is charged
// one, as any guess would be: else a storm that times out costs nothing.
TEST(SessionLogin, ALoginOutOfTimeDuringItsPasswordCheckIsNotToldItWasWrong) {
  struct Case {
    const char* name;
    int ahead;  // checks of another network held before this one's
    std::uint32_t failures;
  } cases[] = {{"while checked", 0, 0}, {"while waiting its turn", 2, 1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    run_loop([&k]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      auto hash = *password::hash("right");
      h.server->update_config([&](Config& c) { c.password_hash = hash; });
      std::promise<void> release;
      auto released = release.get_future().share();
      std::atomic<int> checking{0};
      h.server->password_checks.set_before_check([&, released] {
        ++checking;
        released.wait();
      });
      auto log_in = [&](AuthFields f) -> asio::awaitable<Client> {
        Client c;
        c.link = h.start(f);
        c.link->send(proto::Envelope::of(proto::Hello{0, "test", "1", {"voice"}, ""}, 1));
        co_await settle();
        auto hello = c.link->received_of<proto::ServerHello>();
        if (hello.size() == 1) c.link->send(proto::Envelope::of(h.auth(c, hello.front().challenge, f), 2));
        co_return c;
      };
      for (int i = 0; i < k.ahead; ++i) {
        auto other = fields("Other", "10.9.0." + std::to_string(i + 1));
        other.password = "right";
        auto op = log_in(other);
        (void)co_await std::move(op);
      }
      CO_ASSERT_TRUE(co_await until([&] { return checking.load() == k.ahead; }));
      auto f = fields("Ann");
      f.password = "right";
      auto op = log_in(f);
      Client c = co_await std::move(op);
      CO_ASSERT_TRUE(c.link->received_of<proto::ServerHello>().size() == 1);
      if (k.ahead == 0) {
        CO_ASSERT_TRUE(co_await until([&] { return checking.load() == 1; }));
      }
      co_await settle();
      h.timers.expire(h.timers.waits().login);
      co_await settle();
      release.set_value();
      co_await until([&] { return h.server->password_checks.pending() == 0; });
      h.timers.expire(h.timers.waits().drain);
      co_await settle();
      EXPECT_TRUE(c.errors().empty()) << c.errors().front().message;
      EXPECT_TRUE(c.got<proto::AuthResult>().empty());
      EXPECT_EQ(c.link->closes, (std::vector<std::pair<std::uint32_t, std::string>>{{0, "login failed"}}));
      EXPECT_EQ(h.server->logins_in_progress.load(), 0u);
      EXPECT_EQ(failures_of(*h.server, f.ip), k.failures);
    });
  }
}

}  // namespace
}  // namespace korvan::test

namespace korvan::test {
namespace {

struct DirectCase {
  const char* name;
  bool via_relay;
  std::string mode;
  bool direct_known;
  std::string listed;
  bool with_invite;  // else the password
  bool gets_link;
};

// A relay guest who got in with the password or an invite on a privately
// listed, approved server learns the direct link, and its key then skips the
// password; in every other case nobody learns it.
TEST(SessionLogin, RelayGuestsOfAnApprovedPrivateListingGetTheDirectLink) {
  const DirectCase cases[] = {
      {"relay guest with the password", true, "private", true, "approved", false, true},
      {"relay guest with an invite", true, "private", true, "approved", true, true},
      {"direct connection", false, "private", true, "approved", false, false},
      {"listed open", true, "open", true, "approved", false, false},
      {"direct links off", true, "private", false, "approved", false, false},
      {"not yet approved", true, "private", true, "pending", false, false},
  };
  for (const auto& c : cases) {
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      auto hash = *password::hash("pw");
      h.server->update_config([&](Config& cfg) {
        cfg.password_hash = hash;
        cfg.public_host = "play.example.org";
        server::Settings s;
        s.listing.mode = c.mode;
        s.direct_known = c.direct_known;
        cfg.settings = std::pair{std::filesystem::path("unused"), s};
      });
      server::ListAnswer approved;
      approved.status = c.listed;
      h.server->listing_record().answered(server::ListAction::apply, approved, "{}", 1);
      AuthFields f;
      f.via_relay = c.via_relay;
      if (c.with_invite) {
        f.invite = make_invite(*h.server, 1, 1);
      } else {
        f.password = "pw";
      }
      Client pre;
      auto me = co_await h.login(pre, f);
      CO_ASSERT_TRUE(me.session != 0);
      auto result = me.got<proto::AuthResult>();
      CO_ASSERT_TRUE(result.size() == 1);
      const auto& link = result[0].direct_link;
      EXPECT_EQ(link.rfind("korvan://play.example.org:", 0) == 0, c.gets_link) << c.name << ": " << link;
      if (!c.gets_link) {
        EXPECT_EQ(link, "") << c.name;
      }
      bool kept = h.server->with_store([&](store::Store& st) { return st.direct_keys.contains(me.key()); });
      EXPECT_EQ(kept, c.gets_link) << c.name;
      if (!c.gets_link) co_return;
      // The remembered key comes back later without the password.
      AuthFields again = f;
      again.password.clear();
      again.invite.clear();
      again.port = 40001;
      auto later = co_await h.login(pre, again);
      EXPECT_NE(later.session, 0u) << c.name;
    });
  }
}

}  // namespace
}  // namespace korvan::test
