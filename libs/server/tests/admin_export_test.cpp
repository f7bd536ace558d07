// "setup.export": the whole document of a small server against its golden
// text, the edges of each part, and the document read back as a setup.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "admin_read_fixture.hpp"
#include "korvan/server/admin/export.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/golden.hpp"

namespace korvan::test {
namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

medals::NewMedal medal(std::string title, std::string icon, std::string event, std::string by, std::uint64_t date) {
  return {std::move(title), std::move(icon), std::move(event), std::move(by), date};
}

// Nested channels by path, a temporary one, ranks, two custom roles, members
// with and without a rank, and medals at both ends of time.
void fill_small(server::Server& s) {
  s.with_store([](store::Store& st) {
    ASSERT_TRUE(store::create_custom_role(st, {0, "Crew", "#112233", 0x20}));
    ASSERT_TRUE(store::create_custom_role(st, {0, "Press", "#445566", 0x4}));
    ASSERT_TRUE(store::upsert_member(st, fixed_key(1), "bob", 1));
    ASSERT_TRUE(store::upsert_member(st, fixed_key(2), "Al", 2));
    ASSERT_TRUE(store::set_member_role(st, fixed_key(1), 2, "bob", true));
    ASSERT_TRUE(store::set_member_role(st, fixed_key(3), 1, "carol", true));
  });
  s.with_state([](server::State& st) {
    auto games = state::create_channel(st, 0, "Games");
    ASSERT_TRUE(games);
    auto team = state::create_channel(st, games->id, "Team A");
    ASSERT_TRUE(team);
    // Role 9 was deleted: it stays in the channel's list but names nothing.
    state::set_channel_options(st, team->id, {std::string("$argon2id$x"), 2, {1, 9}, false});
    auto quiet = state::create_channel(st, 0, "Quiet");
    ASSERT_TRUE(quiet);
    state::set_channel_options(st, quiet->id, {std::nullopt, 1, {}, true});
    state::add_channel(st, games->id, "passing by", true);
  });
  s.with_medals([](medals::MedalStore& m) {
    ASSERT_TRUE(medals::give(m, fixed_fingerprint(1), "bob", medal("Winner", "trophy", "LAN 1970", "Ann", 0)));
    ASSERT_TRUE(medals::give(m, fixed_fingerprint(1), "bob", medal("Helper", "star", "", "Admin", 345'600'000)));
    ASSERT_TRUE(medals::give(m, fixed_fingerprint(2), "Al", medal("Forever", "crown", "", "Admin", UINT64_MAX)));
  });
}

TEST(SetupExport, SmallServerMatchesItsGoldenDocument) {
  ReadServer r;
  fill_small(*r.server);
  auto got = run(*r.server, R"({"cmd":"setup.export"})");
  ASSERT_TRUE(got) << got.error().detail;

  auto text = json::to_string(*got, {true, 2}) + "\n";
  for (std::uint8_t i = 1; i <= 3; ++i) replace_all(text, fixed_fingerprint(i), "{FP" + std::to_string(i) + "}");
  expect_golden(std::filesystem::path(KORVAN_TEST_DATA) / "golden" / "setup_export.small.json", text);
  EXPECT_EQ(box_size(*r.server), 0u) << "an export records nothing";
}

TEST(SetupExport, FreshServerHasNoChannelRowsAndTheFourRanks) {
  ReadServer r;
  auto got = run(*r.server, R"({"cmd":"setup.export"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(json::compact(*got->find("channels")), "[]");
  EXPECT_EQ(json::compact(*got->find("members")), "[]");
  EXPECT_EQ(json::compact(*got->find("medals")), "[]");
  EXPECT_EQ(got->find("roles")->as_array().size(), 4u);
}

TEST(SetupExport, DocumentReadsBackAsTheSetupItCameFrom) {
  ReadServer r;
  fill_small(*r.server);
  auto built = admin::build_setup(*r.server);
  auto answer = run(*r.server, R"({"cmd":"setup.export"})");
  ASSERT_TRUE(answer);
  auto back = server::records::Setup::from_content(*answer);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, built);
  // And the file form of the setup exchange carries the same document.
  auto file = server::records::Setup::from_json_text(built.to_json_text());
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(*file, built);
}

TEST(SetupExport, DatesAreUtcCalendarDaysForEveryU64) {
  struct Case {
    std::uint64_t ms;
    const char* date;
  };
  const Case cases[] = {
      {0, "1970-01-01"},
      {86'399'999, "1970-01-01"},
      {86'400'000, "1970-01-02"},
      {345'600'000, "1970-01-05"},
      {951'782'400'000, "2000-02-29"},  // a leap day of a year divisible by 400
      {4'107'542'400'000, "2100-03-01"},  // 2100 has no 29 February
      {1'750'000'000'000, "2025-06-15"},
      {253'402'300'799'999, "9999-12-31"},
      {253'402'300'800'000, "10000-01-01"},
      {UINT64_MAX, "584556019-04-03"},
  };
  for (auto& c : cases) EXPECT_EQ(admin::utc_date(c.ms), c.date) << c.ms;
}

}  // namespace
}  // namespace korvan::test
