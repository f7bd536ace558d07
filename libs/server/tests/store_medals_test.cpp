/*
 * Tests how medals enter, leave and come back from their store. What is typed is first cleaned or
 * refused by check, and give then fills in the record and its id. Tests of rules use a store in
 * memory, while those about lasting rows open one temporary folder again. The fixture's stores
 * share a manual clock, so a filled-in date can be compared exactly.
 */
#include <gtest/gtest.h>

#include "korvan/server/store/db.hpp"
#include "korvan/server/store/medals.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::medals {
namespace {

// White space, U+00A0 and U+3000 included, is trimmed at the ends and each inner run becomes one
// space. The limit counts characters: ü with 39 x is 41 bytes in UTF-8 but 40 characters, and
// passes. The title is judged before the icon, so an empty title with the icon nope gets the
// title's refusal.
TEST(MedalCheck, Table) {
  const std::string forty(40, 't'), forty_one(41, 't');
  const std::string icons =
      "unknown icon; use one of trophy, star, medal, crown, heart, flag, sword, shield, controller, rocket, fire, "
      "skull";
  struct Case {
    std::string title, icon, event;
    std::string refusal;  // empty: accepted
    Checked cleaned{};
  } cases[] = {
      {"  Best \t  Player ", " STAR ", " LAN  9 ", "", {"Best Player", "star", "LAN 9"}},
      {forty, "trophy", forty, "", {forty, "trophy", forty}},
      {"ü" + std::string(39, 'x'), "skull", "", "", {"ü" + std::string(39, 'x'), "skull", ""}},
      {"a\u3000\u3000b", "fire", "", "", {"a b", "fire", ""}},
      {forty_one, "star", "", "the title is longer than 40 characters"},
      {"ok", "star", forty_one, "the event is longer than 40 characters"},
      {" \u00a0\t", "star", "", "a medal needs a title"},
      {"", "nope", "", "a medal needs a title"},
      {"ok", "stär", "", icons},
      {"ok", "st ar", "", icons},
  };
  for (auto& c : cases) {
    auto r = check(c.title, c.icon, c.event);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.title << ": " << r.error().text();
      EXPECT_EQ(r->title, c.cleaned.title);
      EXPECT_EQ(r->icon, c.cleaned.icon);
      EXPECT_EQ(r->event, c.cleaned.event);
    } else {
      ASSERT_FALSE(r) << c.title;
      EXPECT_EQ(r.error().text(), c.refusal);
    }
  }
}

// Built anew for each test, so ids start at 1 again. The clock must stay above memory, whose
// initialiser uses it.
struct Medals : ::testing::Test {
  std::shared_ptr<korvan::ManualClock> clock = std::make_shared<korvan::ManualClock>();
  test::TempDir dir;
  MedalStore memory = *open(std::nullopt, clock);
  NewMedal medal{"Winner", "trophy", "LAN 9", "Bob", std::nullopt};

  MedalStore on_disk() {
    auto s = open(dir.path(), clock);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*s);
  }
};

TEST_F(Medals, GiveCleansAndFillsTheRecord) {
  // The spaces go before the cut to 64; cutting first would leave only 62 letters. A blank giver
  // becomes Admin, and a missing date is the clock's time.
  auto m = give(memory, "FP", "  " + std::string(70, 'n') + " ", {" Big  Win ", "Crown", "", " \t", std::nullopt});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->name, std::string(64, 'n'));
  EXPECT_EQ(m->title, "Big Win");
  EXPECT_EQ(m->icon, "crown");
  EXPECT_EQ(m->given_by, "Admin");
  EXPECT_EQ(m->date_ms, static_cast<std::uint64_t>(clock->unix_ms()));
  EXPECT_EQ(memory.records.size(), 1u);

  auto dated = give(memory, "FP", "Ann", {"Old", "star", "", "Eve", 1234});
  ASSERT_TRUE(dated);
  EXPECT_EQ(dated->date_ms, 1234u);
  EXPECT_EQ(dated->given_by, "Eve");
}

TEST_F(Medals, TheTitleRefusalComesBeforeTheUnknownPerson) {
  EXPECT_EQ(give(memory, "", "Ann", {"", "star", "", "", {}}).error().text(), "a medal needs a title");
  EXPECT_EQ(give(memory, "", "Ann", medal).error().text(), "unknown person");
}

TEST_F(Medals, AtMost24PerPerson) {
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(give(memory, "FP", "Ann", medal)) << i;
  auto refused = give(memory, "FP", "Ann", medal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "this person already has 24 medals; take one away first");
  EXPECT_TRUE(give(memory, "OTHER", "Bob", medal));
  // Ids 1 to 24 are FP's, so taking 3 frees a place for FP.
  ASSERT_TRUE(take(memory, 3));
  EXPECT_TRUE(give(memory, "FP", "Ann", medal));
}

TEST_F(Medals, IdsInMemoryAreNeverReused) {
  for (std::uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(give(memory, "FP", "Ann", medal)->id, id);
  auto taken = take(memory, 2);
  // The outer result says whether the take worked, the inner one whether that id existed. An
  // unknown id is a success holding nothing.
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->id, 2u);
  EXPECT_EQ(give(memory, "FP", "Ann", medal)->id, 4u);
  auto none = take(memory, 99);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(memory.records.size(), 3u);
}

TEST_F(Medals, TableIsCreatedAtEveryOpenAndRowsSurviveAReopen) {
  {
    auto s = on_disk();
    ASSERT_TRUE(give(s, "FP", "Ann", medal));
    ASSERT_TRUE(give(s, "FP", "Ann", medal));
    // Takes the highest id. Counting on from the one row left would give 2 again, but the next id
    // must be 3.
    ASSERT_TRUE(take(s, 2));
  }
  auto s = on_disk();
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].title, "Winner");
  EXPECT_EQ(s.records[0].given_by, "Bob");
  EXPECT_EQ(s.records[0].event, "LAN 9");
  EXPECT_EQ(give(s, "FP", "Ann", medal)->id, 3u);  // after the highest id ever used

  auto raw = *db::Connection::open(dir.path() / "server.db");
  ASSERT_TRUE(raw->exec("UPDATE medals SET date_ms = -5"));
  EXPECT_EQ(on_disk().records[0].date_ms, 0u);
  ASSERT_TRUE(raw->exec("UPDATE medals SET date_ms = 'soon' WHERE id = 3"));
  EXPECT_FALSE(open(dir.path(), clock));
  // The date is a number again in the same statement, so only the negative id is left to fail the
  // open.
  ASSERT_TRUE(raw->exec("UPDATE medals SET date_ms = 1, id = -3 WHERE id = 3"));
  EXPECT_FALSE(open(dir.path(), clock));
}

TEST_F(Medals, RenameRewritesEveryRowOfThatPerson) {
  auto s = on_disk();
  ASSERT_TRUE(give(s, "FP", "Ann", medal));
  ASSERT_TRUE(give(s, "FP", "Ann", medal));
  ASSERT_TRUE(give(s, "OTHER", "Bob", medal));
  rename(s, "FP", " Annie ");
  for (auto& m : of(s, "FP")) EXPECT_EQ(m.name, " Annie ");
  auto again = on_disk();
  EXPECT_EQ(of(again, "FP")[1].name, " Annie ");
  EXPECT_EQ(of(again, "OTHER")[0].name, "Bob");
}

// By bytes Bea would lead, as B is 0x42 and a is 0x61. In lower case adam comes first, then Bea's
// 1 and 3.
TEST_F(Medals, EverybodysListSortsByLowerCaseNameThenId) {
  ASSERT_TRUE(give(memory, "F2", "Bea", medal));
  ASSERT_TRUE(give(memory, "F1", "adam", medal));
  ASSERT_TRUE(give(memory, "F2", "Bea", medal));
  std::vector<std::uint32_t> ids;
  for (auto& m : all(memory)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 1, 3}));
}

}  // namespace
}  // namespace korvan::medals
