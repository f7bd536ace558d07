// Ranks and custom roles: the refusals in order, what everybody is told when
// a role goes, and store writes that fail.
#include <gtest/gtest.h>

#include "admin_fixture.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// Runs a table of commands against a fresh server per row, so ids start at 1 and no role leaks
// from one row into the next. Some rows hold several mistakes at once, which pins the order of the
// checks: role 9 with the right "fly" and the colour "bad" is refused for the right, and the key
// "abcd" is refused before rank 9 is looked at.
TEST(AdminRoles, EachCommandAnswersAndRecordsAsItShould) {
  struct Case {
    const char* name;
    // Set-up commands, run in order on the same server. In the id row, five creates take ids 1 to
    // 5 and two deletes free 3 and 4; the next create gets 6, so a gap below the highest id is not
    // filled.
    std::vector<const char*> before;
    const char* command;
    const char* answer;
    const char* line;  // "" for none
  } cases[] = {
      {"create normalizes the colour", {}, R"({"cmd":"role.create","name":" DJ ","color":"#7ee787 ","rights":["speak","administer"]})",
       R"({"data":{"id":1},"ok":true})", R"(admin role.create {"id":1,"name":"DJ"})"},
      {"create after ids 1, 2 and 5 gives 6",
       {R"({"cmd":"role.create","name":"a"})", R"({"cmd":"role.create","name":"b"})", R"({"cmd":"role.create","name":"c"})",
        R"({"cmd":"role.create","name":"d"})", R"({"cmd":"role.create","name":"e"})", R"({"cmd":"role.delete","id":3})",
        R"({"cmd":"role.delete","id":4})"},
       R"({"cmd":"role.create","name":"f"})", R"({"data":{"id":6},"ok":true})", R"(admin role.create {"id":6,"name":"f"})"},
      {"a bad colour", {}, R"({"cmd":"role.create","name":"x","color":"7EE787"})",
       R"({"error":"invalid","message":"invalid name or colour","ok":false})", ""},
      {"update resets what it does not name", {R"({"cmd":"role.create","name":"a","color":"#000000","rights":["kick"]})"},
       R"({"cmd":"role.update","id":1,"name":"b"})", R"({"data":{},"ok":true})",
       R"(admin role.update {"color":"#7EE787","id":1,"name":"b","rights":[]})"},
      {"update of a missing role", {}, R"({"cmd":"role.update","id":4,"name":"b"})",
       R"({"error":"not_found","message":"no such role","ok":false})", ""},
      {"delete of a missing role", {}, R"({"cmd":"role.delete","id":4})",
       R"({"error":"not_found","message":"no such role","ok":false})", ""},
      {"an unknown right comes first", {}, R"({"cmd":"role.edit","role":9,"rights":["fly"],"color":"bad"})",
       R"({"error":"invalid","message":"unknown right: fly","ok":false})", ""},
      {"the final boss keeps every right", {}, R"({"cmd":"role.edit","role":3,"rights":["kick"]})",
       R"({"error":"invalid","message":"the Final Boss always has every right","ok":false})", ""},
      {"a colour with a blank", {}, R"({"cmd":"role.edit","role":1,"color":"#abcdef "})",
       R"({"error":"invalid","message":"invalid role, name or colour","ok":false})", ""},
      {"rename the final boss, lower-case colour kept", {}, R"({"cmd":"role.edit","role":3,"name":" Host ","color":"#abcdef"})",
       R"({"data":{},"ok":true})", R"(admin role.edit {"color":"#abcdef","name":"Host","rights":null,"role":3})"},
      {"rights of a rank", {}, R"({"cmd":"role.edit","role":2,"rights":["kick"]})", R"({"data":{},"ok":true})",
       R"(admin role.edit {"color":null,"name":null,"rights":["kick"],"role":2})"},
      {"custom role to nobody", {R"({"cmd":"role.create","name":"a"})"}, R"({"cmd":"user.custom_role","session":77,"role":1,"on":true})",
       R"({"error":"not_found","message":"user is not connected","ok":false})", ""},
      {"taking a role that does not exist", {}, R"({"cmd":"user.custom_role","session":77,"role":1,"on":false})",
       R"({"error":"not_found","message":"no such role","ok":false})", ""},
      {"a fingerprint nobody used", {R"({"cmd":"role.create","name":"a"})"},
       R"({"cmd":"member.custom_role","fingerprint":"AAAA","role":1,"on":true})",
       R"({"error":"not_found","message":"unknown fingerprint","ok":false})", ""},
      {"rank out of range", {}, R"({"cmd":"user.role","session":5,"role":4})",
       R"({"error":"invalid","message":"role must be 0 to 3","ok":false})", ""},
      {"not a key before the rank", {}, R"({"cmd":"member.role","key":"abcd","role":9})",
       R"({"error":"invalid","message":"not a public key","ok":false})", ""},
      {"newcomers cleared", {}, R"({"cmd":"server.newcomer_role"})", R"({"data":{},"ok":true})",
       R"(admin server.newcomer_role {"role":null})"},
      {"priority for nobody", {}, R"({"cmd":"user.priority","session":5,"on":true})",
       R"({"error":"not_found","message":"user is not connected","ok":false})", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_loop([&]() -> asio::awaitable<void> {
      Harness h(co_await asio::this_coro::executor);
      for (auto b : c.before) EXPECT_TRUE(run(*h.server, b)) << b;
      // Measured after the set-up commands, so that the lines they recorded are left out of the
      // comparison below.
      auto from = box_size(*h.server);
      EXPECT_EQ(answer(run(*h.server, c.command)), c.answer);
      auto lines = lines_since(*h.server, from);
      // Looks at the first character, which is the terminating zero for "". Rows with a line
      // demand exactly that one record; rows without demand that a refused command recorded
      // nothing at all.
      if (*c.line)
        EXPECT_EQ(lines, std::vector<std::string>{c.line});
      else
        EXPECT_TRUE(lines.empty());
      co_return;
    });
  }
}

// Covers two limits of role.create: a right that is accepted in the command but left out of what
// is stored, and a table that holds at most 32 custom roles.
TEST(AdminRoles, AdministerIsNeverStoredAndTheThirtyThirdRoleIsRefused) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    EXPECT_TRUE(run(*h.server, R"({"cmd":"role.create","name":"DJ","rights":["speak","administer"]})"));
    auto list = run(*h.server, R"({"cmd":"roles.list"})");
    CO_ASSERT_TRUE(list.has_value());
    EXPECT_EQ(json::compact(*list->find("custom")), R"([{"color":"#7EE787","id":1,"name":"DJ","rights":["speak"]}])");
    // Adds roles 2 to 32 next to the first one, which fills the table. The number is spliced
    // between two raw strings, so i = 2 sends the name "r2".
    for (int i = 2; i <= 32; ++i) EXPECT_TRUE(run(*h.server, R"({"cmd":"role.create","name":"r)" + std::to_string(i) + R"("})"));
    // The table is already full here, yet the name "/" is refused as a bad name: the name is
    // checked before the count. It takes an acceptable name to reach the "too many roles" answer.
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"role.create","name":"/"})")),
              R"({"error":"invalid","message":"invalid name or colour","ok":false})");
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"role.create","name":"one more"})")),
              R"({"error":"invalid","message":"too many roles","ok":false})");
    co_return;
  });
}

// A role can be held by people and named by a channel, so deleting it changes three kinds of data.
// This test pins the order in which an uninvolved client hears of those changes, and that the
// channel's saved options go too.
TEST(AdminRoles, DeletingARoleTellsEverybodyInOrder) {
  TempDir dir;
  const std::vector<std::string> raid{"Raid"};
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, raid, dir.path());
    keep_settings(*h.server, dir.path());
    EXPECT_TRUE(run(*h.server, R"({"cmd":"role.create","name":"DJ"})"));
    const auto fa = fields("Ann"), fb = fields("Bob", "10.0.0.2"), fw = fields("Watcher", "10.0.0.3");
    auto ann = co_await h.connect(fa);
    auto bob = co_await h.connect(fb);
    auto watcher = co_await h.connect(fw);
    for (auto* c : {&ann, &bob})
      EXPECT_TRUE(run(*h.server, R"({"cmd":"user.custom_role","role":1,"on":true,"session":)" + std::to_string(c->session) + "}"));
    EXPECT_TRUE(run(*h.server, R"({"cmd":"channel.roles","id":2,"roles":[1]})"));
    // Lets the messages caused by the set-up arrive before the watcher's list is emptied. Without
    // this wait they could turn up after clear() and be counted as part of the deletion.
    co_await settle();
    watcher.clear();
    EXPECT_EQ(answer(run(*h.server, R"({"cmd":"role.delete","id":1})")), R"({"data":{},"ok":true})");
    co_await settle();
    std::vector<std::string> seen;
    for (auto& e : watcher.link->received()) {
      if (auto* u = e.get<proto::UserState>()) seen.push_back("user " + u->display_name + " " + std::to_string(u->custom_roles.size()));
      if (auto* c = e.get<proto::ChannelUpsert>()) seen.push_back("channel " + c->channel->name);
      if (auto* r = e.get<proto::RoleTable>()) seen.push_back("roles " + std::to_string(r->custom.size()));
    }
    // The counts are what is left after the removal. People and channels drop the role first and
    // the shorter role table comes last, so a client does not hold a reference to a role that its
    // table no longer has.
    EXPECT_EQ(seen, (std::vector<std::string>{"user Ann 0", "user Bob 0", "channel Raid", "roles 0"}));
    // The channel's options held nothing but the deleted role, so its entry disappears from the
    // file instead of staying behind empty.
    EXPECT_TRUE(saved_settings(dir.path()).channel_options.empty());
    EXPECT_EQ(entries(*h.server).back().action, "role.delete");
  });
}

TEST(AdminRoles, RanksOfConnectedAndStoredPeople) {
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor);
    const auto fa = fields("Ann");
    auto ann = co_await h.connect(fa);
    auto key = to_hex(ann.key());
    for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(run(*h.server, R"({"cmd":"member.role","key":"  )" + key + R"(  ","role":2,"name":"Given"})"));
    auto stored = h.server->with_store([&](store::Store& st) { return st.members.at(ann.key()); });
    EXPECT_EQ(stored.name, "Ann");  // the session's own name
    EXPECT_EQ(stored.rank, 2u);
    // Although member.role was sent, a connected person is recorded as user.role. The record
    // carries the name from the command, while the store kept the session's name.
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0), R"(admin user.role {"name":"Given","role":2})");
    auto offline = identity::Identity::generate();
    auto okey = Bytes(offline.public_key().begin(), offline.public_key().end());
    // Nobody is connected under this key, so the name comes from the command, cut from 80
    // characters to 64.
    EXPECT_TRUE(run(*h.server, R"({"cmd":"member.role","role":1,"key":")" + to_hex(okey) + R"(","name":")" +
                                   std::string(80, 'n') + R"("})"));
    EXPECT_EQ(h.server->with_store([&](store::Store& st) { return st.members.at(okey).name; }), std::string(64, 'n'));
    h.clock->advance(std::chrono::seconds(0));
    EXPECT_TRUE(run(*h.server, R"({"cmd":"user.priority","on":true,"minutes":5000,"session":)" + std::to_string(ann.session) + "}"));
    auto until = h.server->with_state([&](server::State& s) { return s.sessions().find(ann.session)->user.priority_until; });
    // 5000 minutes are cut to 1440, so priority ends 86400 seconds from now; the record below
    // still shows the 5000 that were asked for.
    EXPECT_EQ(until, h.clock->unix_seconds() + 1440 * 60);
    EXPECT_EQ(lines_since(*h.server, box_size(*h.server) - 1).at(0),
              R"(admin user.priority {"minutes":5000,"name":"Ann","on":true})");
  });
}

// Two ways of coping with a failed write: editing a rank leaves the stored rank untouched, while
// changes to a person take effect at once, are recorded, and are answered as not saved.
TEST(AdminRoles, StoreFailuresKeepLiveChangesAndRankEditsWriteWhole) {
  TempDir dir;
  run_loop([&]() -> asio::awaitable<void> {
    Harness h(co_await asio::this_coro::executor, {}, dir.path());
    EXPECT_TRUE(run(*h.server, R"({"cmd":"role.create","name":"DJ"})"));
    const auto fa = fields("Ann");
    auto ann = co_await h.connect(fa);
    // A copy of the rank's whole entry, compared after the failed edit, so that a new name or
    // colour without the new rights would show.
    auto before = h.server->with_store([](store::Store& st) { return st.ranks[2]; });
    // The rights row cannot be written: neither the name nor the colour changes.
    break_store(*h.server, {"rank_rights"});
    auto edit = answer(run(*h.server, R"({"cmd":"role.edit","role":2,"name":"Captain","color":"#112233","rights":["kick"]})"));
    EXPECT_TRUE(edit.starts_with(R"({"error":"failed")")) << edit;
    EXPECT_EQ(h.server->with_store([](store::Store& st) { return st.ranks[2]; }), before);
    break_store(*h.server, {"members", "member_roles"});
    auto from = box_size(*h.server);
    const std::string s = std::to_string(ann.session);
    // The commands build on each other: rank 2, then role 1 given, then the same role taken away
    // by fingerprint. The last reaches the connected person and is recorded as user.custom_role,
    // like the one before it.
    for (auto t : {R"({"cmd":"user.role","role":2,"session":)" + s + "}",
                   R"({"cmd":"user.custom_role","role":1,"on":true,"session":)" + s + "}",
                   R"({"cmd":"member.custom_role","role":1,"on":false,"fingerprint":")" +
                       identity::fingerprint(ann.id.public_key()) + R"("})"}) {
      auto got = answer(run(*h.server, t));
      EXPECT_TRUE(got.starts_with(R"({"error":"failed","message":"change applied but not saved: )")) << got;
    }
    EXPECT_EQ(lines_since(*h.server, from),
              (std::vector<std::string>{R"(admin user.role {"name":"Ann","role":2})",
                                        R"(admin user.custom_role {"name":"Ann","on":true,"role":1})",
                                        R"(admin user.custom_role {"name":"Ann","on":false,"role":1})"}));
    auto user = h.server->with_state([&](server::State& st) { return st.sessions().find(ann.session)->user; });
    EXPECT_EQ(user.role, 2u);
  });
}

}  // namespace
}  // namespace korvan::test
