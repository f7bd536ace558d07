// One person acting on another: the rank rule, the rights of each request
// with its refusal text, the closes of kicks and bans and their black-box lines.
#include <gtest/gtest.h>

#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/store/db.hpp"
#include "korvan/server/core/people.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/log_capture.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "session_harness.hpp"

namespace korvan::test {
namespace {

using proto::Right;
// A right's enum value is its bit position, so a right with value 3 gives the mask 8. The shift
// starts from a 64-bit one because the rights masks are 64 bits wide and a plain int would
// overflow for high positions.
constexpr std::uint64_t bit(Right r) { return std::uint64_t{1} << static_cast<unsigned>(r); }

TEST(SessionModeration, Outranks) {
  // Equal ranks pass at 0, 1 and 3 but not at 2: a game master acts only on lower ranks. Each
  // listed actor below its target is refused, as with 2 on 3.
  struct Case {
    std::uint32_t actor, target;
    bool outranks;
  } cases[] = {{0, 0, true},  {1, 1, true},  {2, 2, false}, {3, 3, true},  {1, 0, true},
               {0, 1, false}, {2, 3, false}, {3, 2, true},  {2, 1, true},  {1, 2, false}};
  for (auto c : cases) EXPECT_EQ(session::outranks(c.actor, c.target), c.outranks) << c.actor << " on " << c.target;
}

struct RightsCase {
  const char* name;
  // A function rather than a ready body, because the session ids it must name exist only once both
  // people have connected inside the run.
  std::function<proto::Body(std::uint32_t target, std::uint32_t self)> body;
  std::uint32_t rank;
  std::uint64_t rights;
  std::uint32_t target_rank;
  // When set, the request names the actor's own session. The actor's rank is then the target's
  // too, and target_rank is not applied to anyone.
  bool on_self;
  const char* refusal;  // nullptr: carried out
};

// Each row gets a harness of its own, sends one request and looks at the errors the actor
// received. A row counts as carried out when no Error comes back; the effect itself is not
// examined here.
TEST(SessionModeration, EachRequestChecksItsRightsAndRanks) {
  auto kick = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Kick{t, "x", false}; };
  auto ban = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Ban{t, "x", 0, false}; };
  // Returns a body maker for one rank. The rank is captured by value because the maker runs long
  // after this call has returned.
  auto role = [](std::uint32_t r) {
    return [r](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::RoleSet{t, r}; };
  };
  // The channel is a literal 2 and not the id add_channel returns, so channels added earlier in
  // the setup could change which one this names.
  auto move = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Move{t, 2}; };
  auto announce = [](std::uint32_t, std::uint32_t) -> proto::Body { return proto::Announcement{"hi", "", "", 0}; };
  auto priority = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::PrioritySet{t, 5, true}; };
  auto admit = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Admit{t, 1}; };
  const auto admin = bit(Right::administer);
  // Refusal rows aim to fail on one condition at a time. Rank 3 with rights 0 shows that rank does
  // not replace the right; rank 2 kicking rank 2 holds the right and fails on rank alone. "kick
  // oneself" is 3 on 3, which the rank rule permits, so being oneself is what refuses it.
  // Administer lifts the limit on the rank given (3 from a rank 2 actor, to an equal), yet not the
  // ban on changing one's own.
  const RightsCase cases[] = {
      {"player kicks player", kick, 1, bit(Right::kick), 1, false, nullptr},
      {"kick without the right", kick, 3, 0, 0, false, "your role cannot kick this person"},
      {"game master kicks game master", kick, 2, bit(Right::kick), 2, false, "your role cannot kick this person"},
      {"kick oneself", kick, 3, bit(Right::kick), 3, true, "your role cannot kick this person"},
      {"final boss bans final boss", ban, 3, bit(Right::ban), 3, false, nullptr},
      {"game master bans final boss", ban, 2, bit(Right::ban), 3, false, "your role cannot ban this person"},
      {"rank to player", role(1), 2, bit(Right::give_rank), 0, false, nullptr},
      {"rank above one's own", role(2), 2, bit(Right::give_rank), 0, false, "your role cannot change roles"},
      {"rank by an administrator", role(3), 2, admin, 2, false, nullptr},
      {"own rank even as administrator", role(3), 3, admin, 3, true, "your role cannot change roles"},
      {"move without the right", move, 3, 0, 0, false, "your role cannot move this person"},
      {"move a lower rank", move, 2, bit(Right::move), 1, false, nullptr},
      {"announce without administer", announce, 2, bit(Right::kick), 0, false,
       "your role cannot make announcements"},
      {"priority for oneself", priority, 0, bit(Right::give_custom) | bit(Right::priority_speaker), 0, true,
       nullptr},
      {"priority without give_custom", priority, 3, bit(Right::priority_speaker), 0, false,
       "your role cannot hand out priority speaker"},
      {"admit someone not waiting", admit, 3, admin | bit(Right::admit), 0, false,
       "your role cannot admit with this role"},
  };
  for (const auto& c : cases) {
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      h.add_channel("Room");
      const auto fa = fields("Actor", "10.0.0.1"), ft = fields("Target", "10.0.0.2");
      auto actor = co_await h.connect(fa);
      auto target = co_await h.connect(ft);
      h.set_person(actor, c.rank, c.rights);
      if (!c.on_self) h.set_person(target, c.target_rank, 0);
      const auto who = c.on_self ? actor.session : target.session;
      // Drops what connecting delivered, so that the checks below see only what followed the
      // request.
      actor.clear();
      // 55 is an arbitrary request id; a refusal has to carry it back so the client can match it
      // to its request.
      actor.link->send(proto::Envelope{55, c.body(who, actor.session)});
      co_await settle();
      auto e = actor.errors();
      if (c.refusal) {
        // Stops the coroutine unless there is exactly one error, since the lines after it index
        // e[0]. The plain ASSERT macros use a bare return, which a coroutine does not allow.
        CO_ASSERT_TRUE(e.size() == 1);
        EXPECT_EQ(e[0].code, 517u) << c.name;
        EXPECT_EQ(e[0].message, c.refusal) << c.name;
        // back() also demands that the refusal is the last message the actor received, with
        // nothing sent after it.
        EXPECT_EQ(actor.link->received().back().request_id, 55u) << c.name;
      } else {
        EXPECT_TRUE(e.empty()) << c.name << ": " << (e.empty() ? "" : e[0].message);
      }
    });
  }
}

// What the store-backed requests name: the actor, the target, a custom role
// with the kick right, a medal of each, the room.
struct Named {
  // Filled in anew for each run and handed to the row's body maker, since none of these ids is
  // known when the table is built.
  std::uint32_t self, target, role, own_medal, target_medal, room;
};

struct StoreCase {
  const char* name;
  std::function<proto::Body(const Named&)> body;
  std::uint32_t rank;
  std::uint64_t rights;
  std::uint32_t target_rank;
  std::uint32_t code;  // 0: carried out, with one black-box line `outcome`
  const char* outcome;  // the refusal's text, or the black-box action
  // Rows that leave out the trailing fields get these defaults: free seat choice and two people. A
  // row that needs target_bot has to spell out the two before it, hence "true, false, true".
  bool self_pick = true;
  bool actor_bot = false;
  bool target_bot = false;
};

// The requests that go through the invite, custom-role, medal and floor
// stores: each refusal with its exact text and the request's id and no
// black-box line; each success with its line. The medal and seat requests
// read their stores only once the State is released.
TEST(SessionModeration, StoreRequestsCheckTheirRightsAndRanks) {
  // Wraps a body that needs no id from the run. The closure owns its copy and returns a copy on
  // each call, which matters because the body is built twice per row: once to send it and once to
  // look at its type.
  auto gone = [](proto::Body b) { return [=](const Named&) { return b; }; };
  auto invite = [&](std::uint32_t rank) { return gone(proto::InviteCreate{rank, 0, 0, 0, {}, "note"}); };
  auto invite_room = [](const Named& n) -> proto::Body { return proto::InviteCreate{1, 0, 0, n.room, {}, ""}; };
  auto invite_role = [](const Named& n) -> proto::Body { return proto::InviteCreate{0, 0, 0, 0, {n.role}, ""}; };
  // The flags choose whom the request names and whether the role exists; 999 stands for a role id
  // that was not created.
  auto custom = [](bool self, bool known = true) {
    return [=](const Named& n) -> proto::Body {
      return proto::CustomRoleSet{self ? n.self : n.target, known ? n.role : 999, true};
    };
  };
  auto give = [](const Named& n) -> proto::Body { return proto::MedalGive{n.target, "Winner", "trophy", "Cup"}; };
  // Whose medal and from whom are chosen separately. take(true) names the target with the actor's
  // medal, which the target does not hold; take(true, true) names the actor with the actor's own.
  auto take = [](bool own_medal, bool self = false) {
    return [=](const Named& n) -> proto::Body {
      return proto::MedalTake{self ? n.self : n.target, own_medal ? n.own_medal : n.target_medal};
    };
  };
  // Seat 0 gives the seat up; the plan below has seats 1 and 2, so 9 is one it lacks.
  auto seat = [](std::uint32_t id) { return [=](const Named&) -> proto::Body { return proto::SeatTake{id}; }; };
  const auto I = bit(Right::invite), A = bit(Right::administer), K = bit(Right::kick), G = bit(Right::give_custom),
             M = bit(Right::medals);
  const char* inv = "your role cannot make this invite";
  const char* crs = "your role cannot change this role";
  const char* mg = "your role cannot give medals";
  const char* mt = "your role cannot take this medal";
  const char* seats = "the admin assigns the seats";
  // Invites: rank 1 may invite rank 1, rank 0 may not, rank 2 needs administer, and rank 4 is
  // refused even then. A custom role demands that the actor holds its rights, here kick, or
  // administer. Giving a medal ignores rank (0 gives to 3), while taking one from somebody else
  // compares ranks. With self_pick off a seat needs the move right, and a bot is refused even with
  // all rights.
  const StoreCase cases[] = {
      {"invite without the right", invite(0), 3, 0, 0, 517, inv},
      {"invite a player as a player", invite(1), 1, I, 0, 0, "invite.create"},
      {"invite above one's own rank", invite(1), 0, I, 0, 517, inv},
      {"invite a game master without administer", invite(2), 2, I, 0, 517, inv},
      {"invite a game master as administrator", invite(2), 2, I | A, 0, 0, "invite.create"},
      {"invite rank 4 even as administrator", invite(4), 3, I | A, 0, 517, inv},
      {"invite into the room", invite_room, 1, I, 0, 0, "invite.create"},
      {"invite into a missing channel", gone(proto::InviteCreate{1, 0, 0, 99, {}, ""}), 1, I, 0, 517, inv},
      {"invite with a role whose rights one lacks", invite_role, 1, I, 0, 517, inv},
      {"invite with a role whose rights one holds", invite_role, 1, I | K, 0, 0, "invite.create"},
      {"invite with an unknown role", gone(proto::InviteCreate{0, 0, 0, 0, {999}, ""}), 2, I | K, 0, 517, inv},
      {"invite with an unknown role as administrator", gone(proto::InviteCreate{0, 0, 0, 0, {999}, ""}), 2, I | A, 0,
       0, "invite.create"},
      {"custom role without give_custom", custom(false), 3, K, 0, 517, crs},
      {"custom role whose rights one lacks", custom(false), 2, G, 0, 517, crs},
      {"custom role whose rights one holds", custom(false), 2, G | K, 0, 0, "user.custom_role"},
      {"custom role one lacks, as administrator", custom(false), 2, G | A, 0, 0, "user.custom_role"},
      {"unknown custom role", custom(false, false), 3, G | A, 0, 517, crs},
      {"custom role on a game master by a game master", custom(false), 2, G | K, 2, 517, crs},
      {"custom role for oneself", custom(true), 0, G | K, 3, 0, "user.custom_role"},
      {"custom role for someone not connected", gone(proto::CustomRoleSet{999, 0, true}), 3, G | A, 0, 517, crs},
      {"medal without the right", give, 3, 0, 0, 517, mg},
      {"medal for an AI participant", give, 3, M, 0, 517, mg, true, false, true},
      {"medal for someone not connected", gone(proto::MedalGive{999, "Winner", "trophy", ""}), 3, M, 0, 517, mg},
      {"medal for a final boss from a player", give, 0, M, 3, 0, "medal.give"},
      {"take without the right", take(false), 3, 0, 0, 517, mt},
      {"take a medal the target does not hold", take(true), 3, M, 0, 517, mt},
      {"take from a game master as a game master", take(false), 2, M, 2, 517, mt},
      {"take a player's medal as a game master", take(false), 2, M, 1, 0, "medal.take"},
      {"take one's own medal", take(true, true), 0, M, 3, 0, "medal.take"},
      {"take from someone not connected", gone(proto::MedalTake{999, 1}), 3, M, 0, 517, mt},
      {"seat picked by oneself", seat(1), 0, 0, 0, 0, "floor.seat"},
      {"seat given up", seat(0), 0, 0, 0, 0, "floor.seat"},
      {"seat while the admin assigns", seat(1), 3, K, 0, 517, seats, false},
      {"seat with move while the admin assigns", seat(1), 0, bit(Right::move), 0, 0, "floor.seat", false},
      {"seat for an AI participant", seat(1), 3, proto::Rights::kAll, 0, 517, seats, true, true},
      {"seat that another holds", seat(2), 0, 0, 0, 517, "that seat is taken"},
      {"seat the plan lacks", seat(9), 0, 0, 0, 260, "no such seat"},
  };
  for (const auto& c : cases) {
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      Named n{};
      n.room = h.add_channel("Room");
      const auto fa = fields("Actor", "10.0.0.1"), ft = fields("Target", "10.0.0.2");
      auto actor = co_await h.connect(fa);
      auto target = co_await h.connect(ft);
      n.self = actor.session;
      n.target = target.session;
      h.set_person(actor, c.rank, c.rights);
      h.set_person(target, c.target_rank, 0);
      // Whether someone is a bot is changed after login, directly in the State, so both connect as
      // ordinary people in every row.
      h.server->with_state([&](server::State& s) {
        reshape_person(s, actor.session, [&](server::SessionEntry& e) { e.user.bot = c.actor_bot; });
        reshape_person(s, target.session, [&](server::SessionEntry& e) { e.user.bot = c.target_bot; });
      });
      // The role carries the kick right only, which is what the rows with and without K test
      // against. The id passed in is 0; the one to use is read from the created role.
      n.role = h.server->with_store([&](store::Store& st) {
        return store::create_custom_role(st, store::CustomRole{0, "Bouncer", "#112233", K})->id;
      });
      // Medals and seats are kept by the fingerprint of a person's key, not by session id, so the
      // setup needs both.
      const auto own = identity::fingerprint(actor.id.public_key());
      const auto theirs = identity::fingerprint(target.id.public_key());
      n.own_medal = server::give_medal(*h.server, own, "Actor", {"Mine", "star", "", "x", {}})->id;
      n.target_medal = server::give_medal(*h.server, theirs, "Target", {"Theirs", "star", "", "x", {}})->id;
      auto plan = floor::default_plan();
      plan.self_pick = c.self_pick;
      plan.seats = {{1, "A1", 0, 0}, {2, "A2", 1, 0}};
      CO_ASSERT_TRUE(h.server->with_floor(
          [&](floor::FloorStore& f) { return floor::set_plan(f, *floor::validate_plan(plan)).has_value(); }));
      // The target holds seat 2 for the "another holds" row. This succeeds in the rows with
      // self_pick off as well, so the direct call is not bound by the rule that the actor's
      // request meets.
      CO_ASSERT_TRUE(server::take_seat(*h.server, theirs, "Target", 2, false).has_value());
      auto actions = [&] {
        std::vector<std::string> out;
        for (auto& e : h.server->with_blackbox([](server::BlackBox& b) { return b.list(0, 100000); }))
          out.push_back(e.action);
        return out;
      };
      // Counted after the setup, so that any line the setup itself wrote does not weigh in the
      // comparison.
      const auto before = actions().size();
      actor.clear();
      actor.link->send(proto::Envelope{55, c.body(n)});
      co_await settle();
      auto e = actor.errors();
      auto lines = actions();
      if (c.code) {
        // A wrong count is reported with the row's name and the checks go on; only an empty list
        // stops the run, as e[0] could not be read.
        EXPECT_EQ(e.size(), 1u) << c.name;
        CO_ASSERT_TRUE(!e.empty());
        EXPECT_EQ(e[0].code, c.code) << c.name;
        EXPECT_EQ(e[0].message, c.outcome) << c.name;
        EXPECT_EQ(actor.link->received().back().request_id, 55u) << c.name;
        EXPECT_EQ(lines.size(), before) << c.name;
      } else {
        EXPECT_TRUE(e.empty()) << c.name << ": " << (e.empty() ? "" : e[0].message);
        EXPECT_EQ(lines.size(), before + 1) << c.name;
        // lines.back() needs an entry, and only a line newer than the setup's may be compared with
        // the expected action.
        CO_ASSERT_TRUE(lines.size() > before);
        EXPECT_EQ(lines.back(), c.outcome) << c.name;
      }
      const bool invites = std::holds_alternative<proto::InviteCreate>(c.body(n));
      // An accepted invite is answered with exactly one Invite. Refused invites and all other
      // requests must bring none.
      EXPECT_EQ(actor.got<proto::Invite>().size(), invites && !c.code ? 1u : 0u) << c.name;
    });
  }
}

// server.db refusing the write: the ban still sends the person away and is
// recorded, the medal stays; neither answers the requester, both are logged.
TEST(SessionModeration, AFailedStoreWriteStopsNoBanAndAnswersNoMedalTake) {
  // The directory and the log capture are declared outside the loop because they must outlive the
  // harness; the log text is read after the run has ended.
  TempDir dir;
  LogCapture log;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    const auto fa = fields("Boss", "10.0.0.1"), fb = fields("Bob", "10.0.0.2");
    auto boss = co_await h.connect(fa);
    auto bob = co_await h.connect(fb);
    h.set_person(boss, 3, proto::Rights::kAll);
    const auto fp = identity::fingerprint(bob.id.public_key());
    auto medal = server::give_medal(*h.server, fp, "Bob", {"Winner", "trophy", "", "Boss", {}});
    CO_ASSERT_TRUE(medal.has_value());
    // Dropping the tables makes the later writes fail while the stores stay open. ASSERT_TRUE
    // works here because it sits in a plain void lambda, not in the coroutine; a failure leaves
    // that lambda only.
    h.server->with_store([](store::Store& st) { ASSERT_TRUE(st.db->exec("DROP TABLE bans")); });
    h.server->with_medals([](medals::MedalStore& st) { ASSERT_TRUE(st.db->exec("DROP TABLE medals")); });
    boss.clear();
    // The take is sent before the ban, while Bob's session is still there to be named.
    boss.send(proto::MedalTake{bob.session, medal->id});
    boss.send(proto::Ban{bob.session, "cheat", 0, false});
    co_await settle();
    // The message operand is evaluated only when the check fails, and then there is at least one
    // error, so at(0) does not throw on success.
    EXPECT_TRUE(boss.errors().empty()) << boss.errors().at(0).message;
    auto kicks = bob.got<proto::Kick>();
    CO_ASSERT_TRUE(kicks.size() == 1);
    EXPECT_EQ(kicks[0].reason, "banned: cheat");
    h.run_delayed();
    co_await settle();
    // Both prefixes appear: the ban makes the reason "banned: cheat", and the close puts "kicked:
    // " before it.
    EXPECT_EQ(bob.link->closes.at(0), (std::pair<std::uint32_t, std::string>{4, "kicked: banned: cheat"}));
    // A ban that could not be written is not kept in memory either.
    EXPECT_TRUE(h.server->with_store([](store::Store& st) { return st.bans.empty(); }));
    EXPECT_EQ(h.server->with_medals([&](medals::MedalStore& st) { return medals::of(st, fp).size(); }), 1u);
    std::vector<std::string> actions;
    for (auto& e : h.server->with_blackbox([](server::BlackBox& b) { return b.list(0, 100000); }))
      actions.push_back(e.action);
    // The whole list is compared, so the failed medal take must leave no line, and the setup's
    // direct give_medal leaves none.
    EXPECT_EQ(actions, std::vector<std::string>{"user.ban"});
  });
  const auto text = log.text();
  EXPECT_NE(text.find("warning removing medal failed: "), std::string::npos) << text;
  EXPECT_NE(text.find("warning saving ban failed: "), std::string::npos) << text;
}

TEST(SessionModeration, MovingOneselfPassesTheChannelsChecks) {
  run_loop([]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    server::ChannelOptionsView locked;
    locked.password_hash = *password::hash("pw");
    auto room = h.add_channel("Locked", locked);
    server::ChannelOptionsView high;
    high.min_role = 3;
    auto stage = h.add_channel("Stage", high);
    const AuthFields f;
    auto me = co_await h.connect(f);
    // Rank 1 with the move right: enough to move oneself, but below the stage's min_role of 3.
    // Move carries no password, so the locked room refuses as for a wrong one.
    h.set_person(me, 1, bit(Right::move));
    me.send(proto::Move{me.session, room});
    me.send(proto::Move{me.session, stage});
    co_await settle();
    auto e = me.errors();
    // One refusal per Move, expected in the order sent: first the password, then the rank.
    CO_ASSERT_TRUE(e.size() == 2);
    EXPECT_EQ(e[0].code, 518u);
    EXPECT_EQ(e[0].message, "wrong channel password");
    EXPECT_EQ(e[1].code, 517u);
    EXPECT_EQ(e[1].message, "your role cannot enter this channel");
    EXPECT_EQ(h.channel_of(me), server::kLobby);
  });
}

// Splits a file into lines without their newlines; a newline at the end of the file adds no empty
// entry.
std::vector<std::string> lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(SessionModeration, KicksAndBansCloseTheLinkAndLeaveSortedBlackBoxLines) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    const auto fa = fields("Boss", "10.0.0.1"), fk = fields("Kicked", "10.0.0.2"), fb = fields("Banned", "10.0.0.3");
    auto guest_fields = fields("Guest", "10.0.0.4");
    // Marks the guest as coming through a relay, which decides below whether the ban may include
    // the address.
    guest_fields.via_relay = true;
    auto boss = co_await h.connect(fa);
    auto kicked = co_await h.connect(fk);
    auto banned = co_await h.connect(fb);
    auto guest = co_await h.connect(guest_fields);
    h.set_person(boss, 3, proto::Rights::kAll);
    // A reason of blanks only is trimmed to nothing, and the close then reads plain "kicked" with
    // no colon.
    boss.send(proto::Kick{kicked.session, "  ", false});
    boss.send(proto::Ban{banned.session, "cheat", 0, true});
    // Asks for a ban by address too, but for the relay guest only the identity is banned. With no
    // reason given the notice is just "banned", hence "kicked: banned" at the close.
    boss.send(proto::Ban{guest.session, "", 0, true});
    co_await settle();
    auto k = kicked.got<proto::Kick>();
    CO_ASSERT_TRUE(k.size() == 1);
    EXPECT_EQ(k[0].reason, "");
    auto b = banned.got<proto::Kick>();
    CO_ASSERT_TRUE(b.size() == 1);
    EXPECT_EQ(b[0].reason, "banned: cheat");
    // The Kick message goes out first and the link closes only when the delayed work runs, so the
    // person can still receive the reason.
    EXPECT_FALSE(kicked.link->closed());
    h.run_delayed();
    co_await settle();
    EXPECT_EQ(kicked.link->closes.at(0), (std::pair<std::uint32_t, std::string>{4, "kicked"}));
    EXPECT_EQ(banned.link->closes.at(0), (std::pair<std::uint32_t, std::string>{4, "kicked: banned: cheat"}));
    EXPECT_EQ(guest.link->closes.at(0), (std::pair<std::uint32_t, std::string>{4, "kicked: banned"}));
    auto bans = h.server->with_store([](store::Store& st) { return st.bans; });
    CO_ASSERT_TRUE(bans.size() == 2);
    EXPECT_EQ(bans[0].ip, std::optional<std::string>("10.0.0.3"));
    EXPECT_EQ(bans[0].until_ms, 0);
    EXPECT_EQ(bans[1].ip, std::nullopt);  // a relay guest's address names the relay
  });
  auto box = lines(dir.path() / "blackbox.jsonl");
  // The checks below count back from the end, so fewer than three lines would make the index wrap
  // around.
  ASSERT_GE(box.size(), 3u);
  // Cuts from the "detail" key to the first closing brace. That suffices because these details are
  // flat objects and no name or reason used here contains a brace.
  auto detail = [&](std::size_t i) {
    auto at = box[i].find("\"detail\":");
    return box[i].substr(at, box[i].find('}', at) - at + 1);
  };
  const auto n = box.size();
  // The last three lines follow the order of the requests, with the keys inside each detail sorted
  // by name. The guest's by_ip is false although the request asked for true: the line records what
  // was done.
  EXPECT_EQ(detail(n - 3), R"("detail":{"name":"Kicked","reason":""})");
  EXPECT_EQ(detail(n - 2), R"("detail":{"by_ip":true,"name":"Banned","reason":"cheat","until_unix":0})");
  EXPECT_EQ(detail(n - 1), R"("detail":{"by_ip":false,"name":"Guest","reason":"","until_unix":0})");
  EXPECT_NE(box[n - 1].find("Boss ("), std::string::npos);
}

}  // namespace
}  // namespace korvan::test
