#include <gtest/gtest.h>

#include <set>

#include "korvan/server/store/db.hpp"
#include "korvan/server/store/invites.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::invites {
namespace {

using namespace std::chrono_literals;

struct Invites : ::testing::Test {
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();
  test::TempDir dir;
  InviteStore memory = *open(std::nullopt, clock);

  InviteStore on_disk() {
    auto s = open(dir.path(), clock);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*s);
  }
  Created make(InviteStore& s, NewInvite in = {}) {
    auto c = create(s, std::move(in));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return *c;
  }
};

TEST_F(Invites, CodeIsLowerBase32AndOnlyItsHashIsKept) {
  auto a = make(memory), b = make(memory);
  for (auto* c : {&a, &b}) {
    ASSERT_EQ(c->code.size(), 26u);
    for (char ch : c->code) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7')) << c->code;
    EXPECT_EQ(c->record.hint, c->code.substr(0, 4));
    EXPECT_EQ(c->record.hash, code_hash(c->code));
  }
  EXPECT_NE(a.code, b.code);
  EXPECT_EQ(b.record.id, a.record.id + 1);
}

TEST_F(Invites, CodeIsMatchedTrimmedAndInAnyCaseButNothingElse) {
  auto c = make(memory);
  std::string upper = c.code;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string typed;
    bool accepted;
  } cases[] = {
      {c.code, true},
      {upper, true},
      {" \t" + c.code + "\u3000\n", true},
      {c.code.substr(0, 13) + " " + c.code.substr(13), false},
      {c.code.substr(1), false},
      {"", false},
  };
  for (auto& k : cases) EXPECT_EQ(use(memory, k.typed).has_value(), k.accepted) << k.typed;
  EXPECT_EQ(memory.records[0].uses, 3u);
}

TEST_F(Invites, ExpiryAndUseLimit) {
  auto now = clock->unix_ms();
  auto at_now = make(memory, {.expires_ms = now});
  auto next_ms = make(memory, {.expires_ms = now + 1});
  auto once = make(memory, {.max_uses = 1});
  EXPECT_FALSE(use(memory, at_now.code));
  EXPECT_TRUE(use(memory, next_ms.code));
  clock->advance(1ms);
  EXPECT_FALSE(use(memory, next_ms.code));

  auto first = use(memory, once.code);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uses, 1u);
  EXPECT_FALSE(use(memory, once.code));
}

TEST_F(Invites, AtMost500AndDeadOnesArePrunedByTheNextCreate) {
  for (int i = 0; i < 499; ++i) make(memory);
  auto short_lived = make(memory, {.expires_ms = clock->unix_ms() + 1000});
  auto refused = create(memory, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "too many invites; revoke some first");
  EXPECT_EQ(memory.records.size(), 500u);

  clock->advance(1s);
  ASSERT_TRUE(create(memory, {}));
  EXPECT_EQ(memory.records.size(), 500u);
  for (auto& r : memory.records) EXPECT_NE(r.id, short_lived.record.id);
}

TEST_F(Invites, IdsAreNeverReused) {
  EXPECT_EQ(make(memory).record.id, 1);
  EXPECT_EQ(make(memory).record.id, 2);
  EXPECT_EQ(make(memory).record.id, 3);
  EXPECT_EQ(revoke(memory, 2), true);
  EXPECT_EQ(make(memory).record.id, 4);
  auto disk = on_disk();
  make(disk);
  auto second = make(disk);
  EXPECT_EQ(revoke(disk, second.record.id), true);
  disk = on_disk();
  EXPECT_EQ(make(disk).record.id, second.record.id + 1);
}

TEST_F(Invites, RevokeRemovesDeadInvitesAndUnknownIdsChangeNothing) {
  make(memory);
  auto dead = make(memory, {.max_uses = 1});
  use(memory, dead.code);
  EXPECT_EQ(revoke(memory, 99), false);
  EXPECT_EQ(memory.records.size(), 2u);
  EXPECT_EQ(revoke(memory, dead.record.id), true);
  ASSERT_EQ(memory.records.size(), 1u);
  EXPECT_EQ(memory.records[0].id, 1);
}

TEST(InviteRoles, PiecesThatAreNoNumberAreDropped) {
  EXPECT_EQ(roles_from_text("3,x, 5,,7"), (std::vector<std::uint32_t>{3, 5, 7}));
  EXPECT_EQ(roles_from_text(""), std::vector<std::uint32_t>{});
  EXPECT_EQ(roles_from_text("+4,4294967295,4294967296,-1,2 3"), (std::vector<std::uint32_t>{4, 4294967295u}));
}

TEST_F(Invites, TableIsCreatedAtEveryOpenAndRowsSurviveAReopen) {
  {
    auto s = on_disk();
    make(s, {.rank = 2, .custom_roles = {4, 9}, .channel = 3, .expires_ms = clock->unix_ms() + 60000,
             .max_uses = 5, .created_by = "admin", .note = "for Ann"});
  }
  auto s = on_disk();
  ASSERT_EQ(s.records.size(), 1u);
  auto r = s.records[0];
  EXPECT_EQ(r.rank, 2u);
  EXPECT_EQ(r.custom_roles, (std::vector<std::uint32_t>{4, 9}));
  EXPECT_EQ(r.channel, 3u);
  EXPECT_EQ(r.max_uses, 5u);
  EXPECT_EQ(r.created_by, "admin");
  EXPECT_EQ(r.note, "for Ann");
  EXPECT_EQ(r.created_ms, clock->unix_ms());
  EXPECT_EQ(r.uses, 0u);

  // A use is written through; the code itself is stored nowhere.
  auto raw = *db::Connection::open(dir.path() / "server.db");
  auto rows = *raw->query("SELECT custom_roles, hint FROM invites");
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "4,9");
  ASSERT_TRUE(raw->exec("UPDATE invites SET uses = 4"));
  s = on_disk();
  EXPECT_EQ(s.records[0].uses, 4u);
}

TEST_F(Invites, UseCountIsStoredAndARowOfAnotherTypeFailsTheOpen) {
  auto s = on_disk();
  auto c = make(s, {.max_uses = 2});
  ASSERT_TRUE(use(s, c.code));
  s = on_disk();
  EXPECT_EQ(s.records[0].uses, 1u);
  ASSERT_TRUE(use(s, c.code));
  s = on_disk();
  EXPECT_FALSE(use(s, c.code));

  auto raw = *db::Connection::open(dir.path() / "server.db");
  ASSERT_TRUE(raw->exec("UPDATE invites SET rank = 'x'"));
  EXPECT_FALSE(open(dir.path(), clock).has_value());
  ASSERT_TRUE(raw->exec("UPDATE invites SET rank = -1"));
  EXPECT_FALSE(open(dir.path(), clock).has_value());
}

TEST_F(Invites, RemovedChannelsSendTheirInvitesToTheLobby) {
  auto s = on_disk();
  make(s, {.channel = 0});
  make(s, {.channel = 4});
  make(s, {.channel = 5});
  channels_removed(s, {4, 7});
  auto channels = [](const InviteStore& st) {
    std::vector<std::uint32_t> out;
    for (auto& r : st.records) out.push_back(r.channel);
    return out;
  };
  EXPECT_EQ(channels(s), (std::vector<std::uint32_t>{0, 1, 5}));
  EXPECT_EQ(channels(on_disk()), (std::vector<std::uint32_t>{0, 1, 5}));
}

}  // namespace
}  // namespace korvan::invites
