// "access.list": who may enter which permanent channel and why, for people
// named by session or fingerprint, with the reason texts.
#include "korvan/server/store/store.hpp"
#include <gtest/gtest.h>

#include <map>

#include "admin_read_fixture.hpp"

namespace korvan::test {
namespace {

constexpr std::uint64_t kEnterLocked = 1u << 6;
constexpr std::uint64_t kSkipPassword = 1u << 7;

// Channels: 2 "Locked" (rank 2 up), 3 "Crew room" (roles 3 and 5, with a
// password), 4 "Secret" (a password only), and a temporary one.
void fill(ReadServer& r) {
  r.server->with_store([](store::Store& st) {
    for (auto name : {"One", "Two", "Three", "Four", "Five"})
      ASSERT_TRUE(store::create_custom_role(st, {0, name, "#123456", 0}));
  });
  r.server->with_state([](server::State& s) {
    auto locked = state::add_channel(s, 0, "Locked", false);
    state::set_channel_options(s, locked, {std::nullopt, 2, {}, false});
    auto crew = state::add_channel(s, 0, "Crew room", false);
    state::set_channel_options(s, crew, {std::string("$argon2id$x"), 0, {5, 3}, false});
    auto secret = state::add_channel(s, locked, "Secret", false);
    state::set_channel_options(s, secret, {std::string("$argon2id$x"), 0, {}, false});
    state::add_channel(s, 0, "passing by", true);
  });
}

void person(ReadServer& r, std::uint32_t session, std::uint32_t rank, std::uint64_t rights,
            std::vector<std::uint32_t> roles) {
  r.join(session, fixed_key(static_cast<std::uint8_t>(session)));
  r.server->with_state([&](server::State& s) {
    reshape_person(s, session, [&](server::SessionEntry& e) {
      e.user.role = rank;
      e.rights = rights;
      e.user.custom_roles = roles;
    });
  });
}

// The "entry" of each channel, by path.
std::map<std::string, std::string> entries(const json::Value& answer) {
  std::map<std::string, std::string> out;
  for (auto& c : answer.find("channels")->as_array())
    out[c.find("path")->as_string()] = c.find("entry") ? json::compact(*c.find("entry")) : "-";
  return out;
}

std::string entry(bool allowed, bool password, const char* reason, const char* via = nullptr) {
  std::string why = std::string(R"({"reason":")") + reason + "\"" + (via ? std::string(R"(,"via":)") + via : "") + "}";
  return std::string(R"({"allowed":)") + (allowed ? "true" : "false") + R"(,"password":)" +
         (password ? "true" : "false") + R"(,"why":)" + why + "}";
}

TEST(AccessList, EachPersonAtEachChannelWithTheReason) {
  struct Case {
    const char* name;
    std::uint32_t rank;
    std::uint64_t rights;
    std::vector<std::uint32_t> roles;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"rank 1, no roles",
       1, 0x1f, {},
       {{"Lobby", entry(true, false, "open")},
        {"Locked", entry(false, false, "rank_too_low")},
        {"Crew room", entry(false, false, "no_role")},
        {"Locked/Secret", entry(true, true, "open")}}},
      {"holder of role 5 needs no password",
       1, 0x1f, {5},
       {{"Lobby", entry(true, false, "open")},
        {"Locked", entry(false, false, "rank_too_low")},
        {"Crew room", entry(true, false, "role", "[5]")},
        {"Locked/Secret", entry(true, true, "open")}}},
      {"enter_locked without skip_password",
       1, 0x1f | kEnterLocked, {},
       {{"Lobby", entry(true, false, "enter_locked", "[]")},
        {"Locked", entry(true, false, "enter_locked", "[]")},
        {"Crew room", entry(true, true, "enter_locked", "[]")},
        {"Locked/Secret", entry(true, true, "enter_locked", "[]")}}},
      {"enter_locked holding both roles lists them in the channel's order",
       1, 0x1f | kEnterLocked, {3, 5},
       {{"Lobby", entry(true, false, "enter_locked", "[]")},
        {"Locked", entry(true, false, "enter_locked", "[]")},
        {"Crew room", entry(true, false, "enter_locked", "[5,3]")},
        {"Locked/Secret", entry(true, true, "enter_locked", "[]")}}},
      {"skip_password",
       2, 0x1f | kSkipPassword, {},
       {{"Lobby", entry(true, false, "open")},
        {"Locked", entry(true, false, "open")},
        {"Crew room", entry(false, false, "no_role")},
        {"Locked/Secret", entry(true, false, "open")}}},
  };
  std::uint32_t session = 10;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadServer r;
    fill(r);
    person(r, ++session, c.rank, c.rights, c.roles);
    auto got = run(*r.server, R"({"cmd":"access.list","session":)" + std::to_string(session) + "}");
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(entries(*got), c.want);
    auto p = got->find("person");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->find("role")->as_u64(), c.rank);
    EXPECT_EQ(p->find("enter_locked")->as_bool(), (c.rights & kEnterLocked) != 0);
    EXPECT_EQ(p->find("name")->as_string(), "p" + std::to_string(session));
  }
}

TEST(AccessList, NobodyNamedListsChannelsAndRolesOnly) {
  ReadServer r;
  fill(r);
  auto got = run(*r.server, R"({"cmd":"access.list"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("person"), nullptr);
  EXPECT_EQ(entries(*got), (std::map<std::string, std::string>{
                               {"Lobby", "-"}, {"Locked", "-"}, {"Crew room", "-"}, {"Locked/Secret", "-"}}));
  auto& channels = got->find("channels")->as_array();
  ASSERT_EQ(channels.size(), 4u) << "the temporary channel is left out";
  EXPECT_EQ(json::compact(channels[2]),
            R"({"closed":true,"has_password":true,"id":3,"min_role":0,"name":"Crew room","parent":0,"path":"Crew room","roles":[5,3]})");
  EXPECT_EQ(json::compact(channels[3]),
            R"({"closed":false,"has_password":true,"id":4,"min_role":0,"name":"Secret","parent":2,"path":"Locked/Secret","roles":[]})");
  EXPECT_EQ(json::compact(got->find("custom")->as_array()[0]), R"({"color":"#123456","id":1,"name":"One"})");
  EXPECT_EQ(got->find("custom")->as_array().size(), 5u);
  EXPECT_EQ(box_size(*r.server), 0u);
}

TEST(AccessList, AFreshServerHasOnlyTheLobby) {
  ReadServer r;
  auto got = run(*r.server, R"({"cmd":"access.list"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::compact(*got),
            R"({"channels":[{"closed":false,"has_password":false,"id":1,"min_role":0,"name":"Lobby","parent":0,"path":"Lobby","roles":[]}],"custom":[]})");
}

TEST(AccessList, PeopleByFingerprintAlsoWhenOffline) {
  ReadServer r;
  fill(r);
  r.server->update_config([](server::Config& c) { c.password_hash = "$argon2id$x"; });
  r.server->with_store([](store::Store& st) {
    ASSERT_TRUE(store::upsert_member(st, fixed_key(1), "Gina", 2));
    ASSERT_TRUE(store::set_member_role(st, fixed_key(2), 5, "Rolf", true));
    ASSERT_TRUE(store::set_member_role(st, fixed_key(3), 3, "", true));
  });
  struct Case {
    std::string fingerprint;
    std::string person;  // or the failure
    std::string crew_room;
  };
  const Case cases[] = {
      {fixed_fingerprint(1), R"({"custom_roles":[],"enter_locked":true,"name":"Gina","role":2})",
       entry(true, false, "enter_locked", "[]")},
      // Known only by a custom role, on a server with a password and no newcomer rank: rank 1.
      {fixed_fingerprint(2), R"({"custom_roles":[5],"enter_locked":false,"name":"Rolf","role":1})",
       entry(true, false, "role", "[5]")},
      {fixed_fingerprint(3), R"({"custom_roles":[3],"enter_locked":false,"name":"","role":1})",
       entry(true, false, "role", "[3]")},
      {fixed_fingerprint(4), "no rank or role for this key", ""},
      {fixed_fingerprint(1).substr(0, 10), "no rank or role for this key", ""},
      {"", "no rank or role for this key", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fingerprint);
    auto got = run(*r.server, R"({"cmd":"access.list","fingerprint":")" + c.fingerprint + "\"}");
    if (c.crew_room.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(answer(got), R"({"error":"not_found","message":")" + c.person + R"(","ok":false})");
      continue;
    }
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(json::compact(*got->find("person")), c.person);
    EXPECT_EQ(entries(*got)["Crew room"], c.crew_room);
  }
  // The newcomer rank setting wins over the password rule.
  r.server->update_config([](server::Config& c) { c.newcomer_role = 0; });
  auto got = run(*r.server, R"({"cmd":"access.list","fingerprint":")" + fixed_fingerprint(2) + "\"}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("person")->find("role")->as_u64(), 0u);

  // The owner key is the Final Boss whatever rank is stored, and enters everywhere.
  r.server->owner_key = fixed_key(1);
  got = run(*r.server, R"({"cmd":"access.list","fingerprint":")" + fixed_fingerprint(1) + "\"}");
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(json::compact(*got->find("person")), R"({"custom_roles":[],"enter_locked":true,"name":"Gina","role":3})");
  for (auto& [path, e] : entries(*got)) EXPECT_EQ(e, entry(true, false, "enter_locked", "[]")) << path;
  // Holding the owner key finds nobody who is not known here.
  r.server->owner_key = fixed_key(4);
  got = run(*r.server, R"({"cmd":"access.list","fingerprint":")" + fixed_fingerprint(4) + "\"}");
  EXPECT_EQ(answer(got), R"({"error":"not_found","message":"no rank or role for this key","ok":false})");
}

TEST(AccessList, ASessionNotConnectedIsRefusedEvenWithAGoodFingerprint) {
  ReadServer r;
  r.server->with_store([](store::Store& st) { ASSERT_TRUE(store::upsert_member(st, fixed_key(1), "Gina", 2)); });
  auto got = run(*r.server, R"({"cmd":"access.list","session":99,"fingerprint":")" + fixed_fingerprint(1) + "\"}");
  EXPECT_EQ(answer(got), R"({"error":"not_found","message":"user is not connected","ok":false})");
}

}  // namespace
}  // namespace korvan::test
