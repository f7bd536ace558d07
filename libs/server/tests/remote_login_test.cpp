// The administration login over scripted links: the refusal table with its
// answers, counts and log lines; the failure window on a manual clock; bans,
// the owner key, names and the black-box line.
#include "korvan/server/store/store.hpp"
#include <gtest/gtest.h>

#include "remote_fixture.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;
using Closes = std::vector<std::pair<std::uint32_t, std::string>>;

// `setup` prepares the store and the link's fields before the login, while `tweak` alters the
// finished Auth. `counted` tells whether the refusal must add one to the address's failures.
struct RefusalCase {
  const char* name;
  std::function<void(RemoteRig&, const Client&, AuthFields&)> setup;
  std::function<void(proto::Auth&)> tweak;
  std::uint32_t code;
  const char* text;
  bool counted;
  const char* log;  // a line that must have been logged, or null
};

TEST(RemoteLogin, RefusalsAnswerCountAndLog) {
  log_tail::feed_from_log();
  auto boss = [](RemoteRig& r, const Client& c, AuthFields&) { r.make_boss(c); };
  const RefusalCase cases[] = {
      {"through the relay", [&](RemoteRig& r, const Client& c, AuthFields& f) { boss(r, c, f), f.via_relay = true; },
       {}, 517, "remote management only works over a direct connection", false, nullptr},
      {"from a browser", [&](RemoteRig& r, const Client& c, AuthFields& f) {
         boss(r, c, f);
         f.kind = Link::Kind::WebTransport;
       }, {}, 517, "remote management only works over a direct connection", false, nullptr},
      {"too many failures", [&](RemoteRig& r, const Client& c, AuthFields& f) {
         boss(r, c, f);
         // Five refusals fill the allowance before the login is tried. The blocked login itself is
         // not counted, so the number stays at 5.
         for (int i = 0; i < 5; ++i) remote::note_refusal(*r.h.server, "10.0.0.1", "test", "");
       }, {}, 259, "too many attempts, try again later", false, "remote admin: too many failed attempts ip=10.0.0.1"},
      {"wrong signature", [&](RemoteRig& r, const Client& c, AuthFields& f) { boss(r, c, f), f.bad_signature = true; },
       {}, 513, "invalid signature", true, "remote admin refused: invalid signature ip=10.0.0.1"},
      {"key of 31 bytes", boss, [](proto::Auth& a) { a.identity_key.pop_back(); }, 513, "invalid signature", true,
       "remote admin refused: invalid signature ip=10.0.0.1 fingerprint="},
      {"not a member", [](RemoteRig&, const Client&, AuthFields&) {}, {}, 517,
       "only the Final Boss of this server can manage it remotely", true,
       "remote admin refused: not the Final Boss ip=10.0.0.1"},
      {"rank 2", [](RemoteRig& r, const Client& c, AuthFields&) { r.make_boss(c, "Anna", 2); }, {}, 517,
       "only the Final Boss of this server can manage it remotely", true, nullptr},
      {"banned by key", [&](RemoteRig& r, const Client& c, AuthFields& f) {
         boss(r, c, f);
         r.h.server->with_store([&](store::Store& st) { (void)store::add_ban(st, c.key(), std::nullopt, "A", "", 0); });
       }, {}, 517, "only the Final Boss of this server can manage it remotely", true, nullptr},
      {"banned by address", [&](RemoteRig& r, const Client& c, AuthFields& f) {
         boss(r, c, f);
         // This ban carries the address the login comes from. A rank-3 member is refused for it
         // with the same text as someone who is no member.
         r.h.server->with_store(
             [&](store::Store& st) { (void)store::add_ban(st, Bytes(32, 0), std::string("10.0.0.1"), "x", "", 0); });
       }, {}, 517, "only the Final Boss of this server can manage it remotely", true, nullptr},
      {"owner key but banned", [](RemoteRig& r, const Client& c, AuthFields&) {
         // The owner key is accepted without membership, as OwnerKeyAndNames shows, but a ban
         // outweighs it.
         r.h.server->owner_key = c.key();
         r.h.server->with_store([&](store::Store& st) { (void)store::add_ban(st, c.key(), std::nullopt, "A", "", 0); });
       }, {}, 517, "only the Final Boss of this server can manage it remotely", true, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh rig per case keeps failures, bans and members from carrying over into the next one.
    run_rig([&](RemoteRig& r) -> asio::awaitable<void> {
      Client pre;
      AuthFields f = fields("Anna");
      c.setup(r, pre, f);
      // Taken after the setup, because a case may have put failures there itself; the check below
      // is on the difference.
      const auto before = r.failures("10.0.0.1");
      const RemoteRig::Tweak tweak = c.tweak;
      auto client = co_await r.login(pre, f, tweak);
      auto errors = client.errors();
      CO_ASSERT_TRUE(errors.size() == 1);
      EXPECT_EQ(errors[0].code, c.code) << c.name;
      EXPECT_EQ(errors[0].message, c.text) << c.name;
      // The refusal answers the Auth, which login() sends with request id 2, and not the Hello
      // with id 1.
      EXPECT_EQ(client.link->received().back().request_id, 2u) << c.name;
      EXPECT_TRUE(client.got<proto::AuthResult>().empty()) << c.name;
      // A refused login leaves the link open, so the client can still read the error. The close
      // comes once the client has ended its control stream.
      EXPECT_TRUE(client.link->closes.empty()) << c.name;
      client.link->end_control();
      co_await settle();
      EXPECT_EQ(client.link->closes, (Closes{{0, "login failed"}})) << c.name;
      EXPECT_EQ(r.failures("10.0.0.1"), before + (c.counted ? 1 : 0)) << c.name;
      if (c.log) {
        EXPECT_TRUE(logged(c.log)) << c.name;
      }
    });
  }
}

TEST(RemoteLogin, TheWindowRunsFromTheFirstFailureAndSuccessDoesNotResetIt) {
  run_rig([](RemoteRig& r) -> asio::awaitable<void> {
    Client boss;
    r.make_boss(boss);
    AuthFields good = fields("Anna");
    AuthFields bad = good;
    bad.bad_signature = true;
    // The first error's code, or 0 when the login was not refused.
    auto refused_with = [&](const Client& c) { return c.errors().empty() ? 0u : c.errors()[0].code; };

    // The fifth failure is still answered as a bad signature; it is the attempt after it that gets
    // 259.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(refused_with(co_await r.login(boss, bad)), 513u);
    r.h.clock->advance(899s);
    // A valid proof is blocked too, and blocked attempts do not move the window.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refused_with(co_await r.login(boss, good)), 259u);
    // The three blocked attempts added nothing. Had they counted, the record would stand at 8.
    EXPECT_EQ(r.failures("10.0.0.1"), 5u);
    // 899 + 1 = 900 seconds after the first failure the window is over, and the same proof that
    // was blocked a second ago is accepted.
    r.h.clock->advance(1s);
    auto in = co_await r.login(boss, good);
    EXPECT_EQ(in.got<proto::AuthResult>().size(), 1u);

    // 4 failures, a success, one failure more: blocked.
    for (int i = 0; i < 4; ++i) (void)co_await r.login(boss, bad);
    // The success leaves the four failures of the new window in place. One more makes five, and
    // the valid login after that is blocked.
    EXPECT_EQ(r.got_in(co_await r.login(boss, good)), 1u);
    (void)co_await r.login(boss, bad);
    EXPECT_EQ(refused_with(co_await r.login(boss, good)), 259u);
    // Another address is not affected.
    AuthFields elsewhere = fields("Anna", "10.0.0.2");
    EXPECT_EQ(r.got_in(co_await r.login(boss, elsewhere)), 1u);
  });
}

TEST(RemoteLogin, AcceptsTheFinalBossWithoutASession) {
  log_tail::feed_from_log();
  run_rig([](RemoteRig& r) -> asio::awaitable<void> {
    Client anna;
    r.make_boss(anna, "Anna");
    // The display name differs from the stored one on purpose: the records below must say "Anna",
    // the name the server has stored for this key.
    const auto f = fields("someone else", "192.168.1.20");
    auto c = co_await r.login(anna, f);
    auto hello = c.got<proto::ServerHello>();
    CO_ASSERT_TRUE(hello.size() == 1);
    EXPECT_EQ(hello[0].caps, (std::vector<std::string>{"voice", "chat", "admin"}));
    auto result = c.got<proto::AuthResult>();
    CO_ASSERT_TRUE(result.size() == 1);
    EXPECT_EQ(result[0], (proto::AuthResult{0, 3, 0, false, ""}));
    EXPECT_EQ(c.link->received().back().request_id, 2u);
    EXPECT_TRUE(c.link->closes.empty());
    // No session: nobody sees the administrator and no tree or roles were sent.
    EXPECT_EQ(r.h.server->with_state([](server::State& s) { return s.sessions().size(); }), 0u);
    // An ordinary client's data must stay out of this login, so neither message may arrive even
    // though the Auth succeeded.
    EXPECT_TRUE(c.got<proto::ChannelTree>().empty());
    EXPECT_TRUE(c.got<proto::RoleTable>().empty());

    // The black box and the log must both carry this fingerprint, so an entry can be traced to a
    // key and not just to a name.
    const auto fp = identity::fingerprint(anna.id.public_key());
    auto box = r.black_box();
    CO_ASSERT_TRUE(!box.empty());
    EXPECT_EQ(box.back().who, "Anna (remote)");
    EXPECT_EQ(box.back().action, "remote.login");
    EXPECT_EQ(json::compact(box.back().detail), "{\"fingerprint\":\"" + fp + "\",\"ip\":\"192.168.1.20\"}");
    EXPECT_TRUE(logged("remote admin connected ip=192.168.1.20 fingerprint=" + fp + " name=Anna"));
  });
}

TEST(RemoteLogin, OwnerKeyAndNames) {
  // The stored name wins if it is not empty; otherwise the display name is used, if it is fit for
  // use.
  struct NameCase {
    const char* name;
    bool member;          // a rank-3 member (else the owner key)
    const char* stored;   // the member's stored name
    std::string display;  // sent in the Auth
    std::string expect;   // "" for the fingerprint's first 8 characters
  };
  // Blanks at the ends are trimmed first and the name is then cut to 32 characters. 31 letters, a
  // blank and "y" are 33 characters, so the cut leaves a blank at the end and the name is given up
  // for the fingerprint. The limit is in characters, not bytes: the accented letter takes two
  // bytes, and it plus 31 letters is kept as 33 bytes.
  const NameCase cases[] = {
      {"owner, not a member", false, "", "Anna", "Anna"},
      {"member with a name", true, "Boss", "Anna", "Boss"},
      {"member with an empty name", true, "", "  Anna  ", "Anna"},
      {"blank display name", false, "", "   ", ""},
      {"empty display name", false, "", "", ""},
      {"control character", false, "", "An\x01na", ""},
      {"33 characters", false, "", std::string(33, 'x'), std::string(32, 'x')},
      {"32nd character a blank", false, "", std::string(31, 'x') + " y", ""},
      {"cut by characters", false, "", std::string(40, 'x').replace(0, 1, "\xC3\xA9"), "\xC3\xA9" + std::string(31, 'x')},
  };
  for (const auto& c : cases) {
    run_rig([&](RemoteRig& r) -> asio::awaitable<void> {
      Client admin;
      // Without a member record the key is made the owner key instead, so the login succeeds in
      // both kinds of case and only the choice of name differs.
      if (c.member) r.make_boss(admin, c.stored);
      else r.h.server->owner_key = admin.key();
      // The proof covers the challenge and the binding only, so the name may change.
      const auto f = fields("x");
      const RemoteRig::Tweak rename = [&](proto::Auth& a) { a.display_name = c.display; };
      auto in = co_await r.login(admin, f, rename);
      CO_ASSERT_TRUE(in.got<proto::AuthResult>().size() == 1);
      const auto fp = identity::fingerprint(admin.id.public_key());
      // An empty expectation stands for the fallback, which differs from run to run with the
      // client's key and so is worked out here.
      const std::string want = c.expect.empty() ? fp.substr(0, 8) : c.expect;
      // The login has just written its entry, so the last one holds the name the server settled
      // on.
      EXPECT_EQ(r.black_box().back().who, want + " (remote)") << c.name;
    });
  }
}

}  // namespace
}  // namespace korvan::test
