/*
 * Tests the server's store of ranks, custom roles, members, bans and direct keys, and the steps
 * that bring its database up to date. Rules about rights, lists and bans run on a store in memory.
 * The file tests write through a store or a plain database connection, let it go, and open the
 * folder again to see what was kept, converted or refused. Keys made from small numbers stand for
 * people throughout, so a test can name the same person before and after a reopen.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvan/crypto/identity.hpp"
#include "korvan/server/store/db.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::store {
namespace {

// The same number gives the same key on every run, which the SQL fixtures rely on: their rows are
// looked up by these keys. Only the low 8 bits count, so 1 and 257 would be one person.
Bytes key_of(int n) {
  std::array<std::uint8_t, 32> secret{};
  secret[0] = static_cast<std::uint8_t>(n);
  auto id = identity::Identity::from_secret(secret);
  return Bytes(id.public_key().begin(), id.public_key().end());
}

TEST(StoreRights, Table) {
  auto s = *open(std::nullopt);
  auto role = *create_custom_role(s, CustomRole{0, "Streamer", "#123456", 0x20});
  auto boss = *create_custom_role(s, CustomRole{0, "Fake boss", "#123456", 0x10000 | 0x100});
  EXPECT_EQ(role.id, 1u);
  EXPECT_EQ(boss.id, 2u);
  EXPECT_EQ(boss.rights, 0x100u);  // administer never stored for a custom role
  // Rights are joined bit by bit: 0x18 with role 1's 0x20 gives 0x38, and holding the role twice
  // changes nothing, where adding would give 0x58. A rank above 3 counts as 3, and an unknown role
  // id such as 99 adds nothing.
  struct Case {
    std::uint32_t rank;
    std::vector<std::uint32_t> held;
    std::uint64_t rights;
  } cases[] = {{3, {}, 0x7ffff},   {7, {}, 0x7ffff},       {0, {}, 0x18},          {0, {1}, 0x38},
               {0, {1, 1}, 0x38},  {0, {99}, 0x18},        {2, {2}, 0x67fdf},      {1, {1, 2}, 0x13f}};
  for (auto& c : cases) EXPECT_EQ(rights_for(s, c.rank, c.held), c.rights) << c.rank;
  EXPECT_TRUE(*delete_custom_role(s, 1));
  EXPECT_EQ(rights_for(s, 0, {1}), 0x18u);  // a deleted role adds nothing
}

TEST(StoreRoleTable, FreshStoreAndFlags) {
  auto s = *open(std::nullopt);
  // 0xc024 is bits 2, 5, 14 and 15, from which the table derives the four flags checked below.
  ASSERT_TRUE(create_custom_role(s, CustomRole{0, "All flags", "#000000", 0xc024}));
  auto t = role_table(s, "#F2C94C");
  ASSERT_EQ(t.roles.size(), 4u);
  EXPECT_EQ(t.roles[0].name, "Spectator");
  EXPECT_EQ(t.roles[1].name, "Player");
  EXPECT_EQ(t.roles[2].name, "Game Master");
  EXPECT_EQ(t.roles[3].name, "Final Boss");
  EXPECT_EQ(t.roles[3].rights, 0x7ffffu);
  ASSERT_EQ(t.custom.size(), 1u);
  EXPECT_TRUE(t.custom[0].priority_speaker && t.custom[0].images && t.custom[0].move_in_channels && t.custom[0].bot);
  EXPECT_EQ(t.ai_color, "#F2C94C");
}

TEST(StoreLists, MembersByRankThenNameBytes) {
  auto s = *open(std::nullopt);
  ASSERT_TRUE(upsert_member(s, key_of(1), "bob", 1));
  ASSERT_TRUE(upsert_member(s, key_of(2), "Al", 1));
  ASSERT_TRUE(upsert_member(s, key_of(3), "zed", 9));  // stored as 3
  auto rows = list_members(s);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "zed");
  EXPECT_EQ(rows[0].role, 3u);
  EXPECT_EQ(rows[1].name, "Al");
  EXPECT_EQ(rows[2].name, "bob");
  EXPECT_EQ(rows[2].fingerprint.size(), 32u);
}

// Key 4 is no member and only holds a role, yet it is found; key 5 is known from its ban alone and
// is not. A key of 31 bytes has no fingerprint and gives an empty text.
TEST(StoreLists, FingerprintLookupFindsRoleHoldersButNotBanned) {
  auto s = *open(std::nullopt);
  ASSERT_TRUE(set_member_role(s, key_of(4), 1, "holder", true));
  ASSERT_TRUE(add_ban(s, key_of(5), std::nullopt, "banned", "spam", 0));
  EXPECT_EQ(key_for_fingerprint(s, key_fingerprint(key_of(4))), key_of(4));
  EXPECT_EQ(key_for_fingerprint(s, key_fingerprint(key_of(5))), std::nullopt);
  EXPECT_EQ(key_fingerprint(Bytes(31, 1)), "");
}

TEST(StoreBans, ActiveBansAndDirectKeyRemoval) {
  auto clock = std::make_shared<korvan::ManualClock>();
  auto s = *open(std::nullopt, clock);
  ASSERT_TRUE(add_direct_key(s, key_of(6)));
  // One ban covers both the key and the address, and either is enough: key 7 is caught by the
  // address, key 6 by itself from elsewhere.
  auto b = *add_ban(s, key_of(6), std::string("9.9.9.9"), "x", "r", clock->unix_ms() + 1000);
  EXPECT_EQ(b.id, 1);
  EXPECT_FALSE(s.direct_keys.contains(key_of(6)));
  EXPECT_TRUE(bans::find_active(s, key_of(7), "9.9.9.9"));
  EXPECT_TRUE(bans::find_active(s, key_of(6), "1.1.1.1"));
  // Now the time equals the ban's end exactly, and the ban is already over.
  clock->advance(std::chrono::seconds(1));
  EXPECT_FALSE(bans::find_active(s, key_of(6), "1.1.1.1"));
  ASSERT_TRUE(add_ban(s, key_of(8), std::nullopt, "y", "r", 0));
  clock->advance(std::chrono::hours(10000));
  EXPECT_TRUE(bans::find_active(s, key_of(8), ""));  // 0 is a ban without end
}

TEST(StoreFile, ReopenKeepsEverything) {
  test::TempDir dir;
  {
    auto s = *open(dir.path());
    ASSERT_TRUE(upsert_member(s, key_of(1), "ann", 2));
    // No role 5 exists in this store, but the assignment is kept as given and survives the reopen.
    ASSERT_TRUE(set_member_role(s, key_of(1), 5, "ann", true));
    ASSERT_TRUE(create_custom_role(s, CustomRole{0, "Caster", "#111111", 0x7ffff}));
    ASSERT_TRUE(set_rank_rights(s, 1, 0x7ffff));
    // Rank 3 cannot be changed: the call succeeds but answers false, and the rank still has
    // 0x7ffff after the reopen.
    EXPECT_FALSE(*set_rank_rights(s, 3, 0));
    // A missing colour leaves the old one in place.
    ASSERT_TRUE(set_role_name(s, 3, std::string("Host"), std::nullopt));
    ASSERT_TRUE(add_ban(s, key_of(2), std::nullopt, "b", "r", 0));
    ASSERT_TRUE(add_direct_key(s, key_of(3)));
    EXPECT_TRUE(*remember_address(s, key_of(1), "10.0.0.7"));
    EXPECT_FALSE(*remember_address(s, key_of(9), "10.0.0.8")) << "no member";
    // A new rank keeps the address.
    ASSERT_TRUE(upsert_member(s, key_of(1), "ann", 2));
  }
  auto s = *open(dir.path());
  EXPECT_EQ(s.members.at(key_of(1)).rank, 2u);
  EXPECT_EQ(s.members.at(key_of(1)).last_address, "10.0.0.7");
  EXPECT_FALSE(s.members.contains(key_of(9)));
  EXPECT_EQ(custom_roles_of(s, key_of(1)), std::vector<std::uint32_t>{5});
  ASSERT_EQ(s.custom_roles.size(), 1u);
  // 0x7ffff without the administer bit 0x10000 is 0x6ffff; the same bit is dropped for rank 1.
  EXPECT_EQ(s.custom_roles[0].rights, 0x6ffffu);
  EXPECT_EQ(s.ranks[1].rights, 0x6ffffu);
  EXPECT_EQ(s.ranks[3].name, "Host");
  EXPECT_EQ(s.ranks[3].color, "#FF3EA5");
  EXPECT_EQ(s.ranks[3].rights, 0x7ffffu);
  ASSERT_EQ(s.bans.size(), 1u);
  EXPECT_EQ(s.next_ban_id, 2);
  EXPECT_TRUE(s.direct_keys.contains(key_of(3)));
  // ban ids are never reused after a delete
  EXPECT_TRUE(*remove_ban(s, 1));
  EXPECT_EQ(add_ban(s, key_of(2), std::nullopt, "b", "r", 0)->id, 2);
}

TEST(StoreFile, MigratesOldCustomRolesAndRebuildsRightsFromFlags) {
  test::TempDir dir;
  {
    auto c = *db::Connection::open(dir.path() / "server.db");
    // This older table has no rights column, so opening must build the word from the flags: 1, 0,
    // 1, 0 becomes bits 5 and 14. The row keeps id 3, and the next role gets 4.
    ASSERT_TRUE(c->exec(
        "CREATE TABLE custom_roles (id INTEGER PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL, "
        "priority_speaker INTEGER NOT NULL, images INTEGER NOT NULL, move_in_channels INTEGER NOT NULL, "
        "bot INTEGER NOT NULL);"
        "INSERT INTO custom_roles VALUES (3, 'old', '#222222', 1, 0, 1, 0);"));
  }
  auto s = open(dir.path());
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(s->custom_roles.size(), 1u);
  EXPECT_EQ(s->custom_roles[0].rights, (1u << 5) | (1u << 14));
  EXPECT_EQ(create_custom_role(*s, CustomRole{0, "next", "#333333", 0})->id, 4u);
}

TEST(StoreFile, WrongKindOfValueFailsTheOpen) {
  test::TempDir dir;
  {
    // Opened and dropped only to create the tables. SQLite then accepts text as the key, so the
    // mismatch shows when the store reads the row, and one such row fails the whole open.
    auto s = *open(dir.path());
  }
  {
    auto c = *db::Connection::open(dir.path() / "server.db");
    ASSERT_TRUE(c->exec("INSERT INTO members (identity_key, name, role, updated_ms) VALUES ('text key', 'x', 1, 0);"));
  }
  EXPECT_FALSE(open(dir.path()));
}

// Databases written before the schema carried a version: as the store wrote
// them last, and from before custom roles kept their whole rights word (DJ's
// rights come back from its flags alone).
TEST(StoreFile, OpensDatabasesOfEarlierSchemasUnchangedAndMigratesOnce) {
  struct Case {
    const char* fixture;
    std::uint64_t dj_rights;
  } cases[] = {{"server_db_before_versions.sql", 0x100}, {"server_db_before_rights.sql", (1u << 2) | (1u << 15)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    test::TempDir dir;
    {
      std::ifstream in(std::filesystem::path(KORVAN_TEST_DATA) / "fixtures" / c.fixture);
      std::stringstream sql;
      sql << in.rdbuf();
      auto db = *db::Connection::open(dir.path() / "server.db");
      ASSERT_TRUE(db->exec(sql.str()));
    }
    // Run after the migrating open and again after a reopen, so both must give the same data. An
    // ASSERT in here leaves only the lambda, and the test goes on after it.
    auto check = [&](const Store& s) {
      // Starts from the defaults, so ranks the fixture leaves alone are compared too.
      auto ranks = default_ranks();
      ranks[0].rights = 0x1c;
      ranks[1].name = "Gamer";
      ranks[1].color = "#00ff00";
      EXPECT_EQ(s.ranks, ranks);
      ASSERT_EQ(s.members.size(), 2u);
      EXPECT_EQ(s.members.at(key_of(1)).name, "Ann");
      EXPECT_EQ(s.members.at(key_of(1)).rank, 2u);
      EXPECT_EQ(s.members.at(key_of(2)).name, "Bo \"B\"");
      EXPECT_EQ(s.members.at(key_of(2)).rank, 1u);
      const std::vector<BanRecord> bans = {
          {1, key_fingerprint(key_of(3)), "Cy", "spam", key_of(3), "10.0.0.9", 0, 1700000000000},
          {2, key_fingerprint(key_of(4)), "Di", "rude", key_of(4), std::nullopt, -5, 1700000000000}};
      EXPECT_EQ(s.bans, bans);
      EXPECT_EQ(s.next_ban_id, 3);
      const std::vector<CustomRole> roles = {{1, "Streamer", "#123456", (1u << 5) | (1u << 14)},
                                             {2, "DJ", "#654321", c.dj_rights}};
      EXPECT_EQ(s.custom_roles, roles);
      ASSERT_EQ(s.member_roles.size(), 2u);
      EXPECT_EQ(s.member_roles.at(key_of(1)).roles, (std::set<std::uint32_t>{1}));
      EXPECT_EQ(s.member_roles.at(key_of(2)).roles, (std::set<std::uint32_t>{1, 2}));
      EXPECT_EQ(s.member_roles.at(key_of(2)).name, "Bo \"B\"");
      EXPECT_EQ(s.direct_keys, (std::set<Bytes>{key_of(5)}));
    };
    {
      auto s = open(dir.path());
      ASSERT_TRUE(s) << s.error().text();
      check(*s);
      auto version = s->db->query("PRAGMA user_version");
      ASSERT_TRUE(version);
      EXPECT_EQ(std::get<std::int64_t>(version->at(0).at(0)), static_cast<std::int64_t>(schema_version()));
      // The open has already migrated this database, so no step may be left to run.
      auto again = migrate(*s->db);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(*again, 0u);
    }
    auto reopened = open(dir.path());
    ASSERT_TRUE(reopened) << reopened.error().text();
    check(*reopened);
  }
}

TEST(StoreFile, NewDatabaseRunsEveryStepOnce) {
  test::TempDir dir;
  auto c = *db::Connection::open(dir.path() / "server.db");
  auto first = migrate(*c);
  ASSERT_TRUE(first) << first.error().text();
  // migrate returns the number of steps it ran, which from an empty database must equal the schema
  // version: each step raises it by one.
  EXPECT_EQ(*first, schema_version());
  auto second = migrate(*c);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, 0u);
}

}  // namespace
}  // namespace korvan::store
