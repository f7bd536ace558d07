// One person acting on another: the rank rule, the rights of each request
// with its refusal text, the closes of kicks and bans and their black-box lines.
#include <gtest/gtest.h>

#include "korvan/server/core/data_dir.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "session_harness.hpp"

namespace korvan::test {
namespace {

using proto::Right;
constexpr std::uint64_t bit(Right r) { return std::uint64_t{1} << static_cast<unsigned>(r); }

TEST(SessionModeration, Outranks) {
  struct Case {
    std::uint32_t actor, target;
    bool outranks;
  } cases[] = {{0, 0, true},  {1, 1, true},  {2, 2, false}, {3, 3, true},  {1, 0, true},
               {0, 1, false}, {2, 3, false}, {3, 2, true},  {2, 1, true},  {1, 2, false}};
  for (auto c : cases) EXPECT_EQ(session::outranks(c.actor, c.target), c.outranks) << c.actor << " on " << c.target;
}

struct RightsCase {
  const char* name;
  std::function<proto::Body(std::uint32_t target, std::uint32_t self)> body;
  std::uint32_t rank;
  std::uint64_t rights;
  std::uint32_t target_rank;
  bool on_self;
  const char* refusal;  // nullptr: carried out
};

TEST(SessionModeration, EachRequestChecksItsRightsAndRanks) {
  auto kick = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Kick{t, "x", false}; };
  auto ban = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Ban{t, "x", 0, false}; };
  auto role = [](std::uint32_t r) {
    return [r](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::RoleSet{t, r}; };
  };
  auto move = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Move{t, 2}; };
  auto announce = [](std::uint32_t, std::uint32_t) -> proto::Body { return proto::Announcement{"hi", "", "", 0}; };
  auto priority = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::PrioritySet{t, 5, true}; };
  auto admit = [](std::uint32_t t, std::uint32_t) -> proto::Body { return proto::Admit{t, 1}; };
  const auto admin = bit(Right::administer);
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
      actor.clear();
      actor.link->send(proto::Envelope{55, c.body(who, actor.session)});
      co_await settle();
      auto e = actor.errors();
      if (c.refusal) {
        CO_ASSERT_TRUE(e.size() == 1);
        EXPECT_EQ(e[0].code, 517u) << c.name;
        EXPECT_EQ(e[0].message, c.refusal) << c.name;
        EXPECT_EQ(actor.link->received().back().request_id, 55u) << c.name;
      } else {
        EXPECT_TRUE(e.empty()) << c.name << ": " << (e.empty() ? "" : e[0].message);
      }
    });
  }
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
    h.set_person(me, 1, bit(Right::move));
    me.send(proto::Move{me.session, room});
    me.send(proto::Move{me.session, stage});
    co_await settle();
    auto e = me.errors();
    CO_ASSERT_TRUE(e.size() == 2);
    EXPECT_EQ(e[0].code, 518u);
    EXPECT_EQ(e[0].message, "wrong channel password");
    EXPECT_EQ(e[1].code, 517u);
    EXPECT_EQ(e[1].message, "your role cannot enter this channel");
    EXPECT_EQ(h.channel_of(me), server::kLobby);
  });
}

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
    guest_fields.via_relay = true;
    auto boss = co_await h.connect(fa);
    auto kicked = co_await h.connect(fk);
    auto banned = co_await h.connect(fb);
    auto guest = co_await h.connect(guest_fields);
    h.set_person(boss, 3, proto::Rights::kAll);
    boss.send(proto::Kick{kicked.session, "  ", false});
    boss.send(proto::Ban{banned.session, "cheat", 0, true});
    boss.send(proto::Ban{guest.session, "", 0, true});
    co_await settle();
    auto k = kicked.got<proto::Kick>();
    CO_ASSERT_TRUE(k.size() == 1);
    EXPECT_EQ(k[0].reason, "");
    auto b = banned.got<proto::Kick>();
    CO_ASSERT_TRUE(b.size() == 1);
    EXPECT_EQ(b[0].reason, "banned: cheat");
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
  ASSERT_GE(box.size(), 3u);
  auto detail = [&](std::size_t i) {
    auto at = box[i].find("\"detail\":");
    return box[i].substr(at, box[i].find('}', at) - at + 1);
  };
  const auto n = box.size();
  EXPECT_EQ(detail(n - 3), R"("detail":{"name":"Kicked","reason":""})");
  EXPECT_EQ(detail(n - 2), R"("detail":{"by_ip":true,"name":"Banned","reason":"cheat","until_unix":0})");
  EXPECT_EQ(detail(n - 1), R"("detail":{"by_ip":false,"name":"Guest","reason":"","until_unix":0})");
  EXPECT_NE(box[n - 1].find("Boss ("), std::string::npos);
}

}  // namespace
}  // namespace korvan::test
