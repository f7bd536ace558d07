#include <gtest/gtest.h>

#include "korvan/server/store/db.hpp"
#include "korvan/server/store/floor.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::floor {
namespace {

Plan grid(std::uint32_t w, std::uint32_t h, std::vector<Seat> seats = {}, std::vector<Table> tables = {}) {
  return Plan{w, h, true, std::move(seats), std::move(tables)};
}

std::vector<Seat> many_seats(std::size_t n) {
  std::vector<Seat> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back({i + 1, "", i % 40, i / 40});
  return out;
}

TEST(FloorValidation, FirstProblemDecides) {
  struct Case {
    const char* what;
    Plan plan;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"smallest", grid(4, 4), ""},
      {"largest", grid(48, 32), ""},
      {"narrow", grid(3, 10), "width must be 4 to 48"},
      {"wide", grid(49, 10), "width must be 4 to 48"},
      {"low", grid(10, 3), "height must be 4 to 32"},
      {"tall", grid(10, 33), "height must be 4 to 32"},
      {"400 seats", grid(40, 10, many_seats(400)), ""},
      {"401 seats", grid(48, 32, many_seats(401)), "at most 400 seats"},
      {"width before seats", grid(3, 32, many_seats(401)), "width must be 4 to 48"},
      {"64 tables", grid(10, 10, {}, std::vector<Table>(64, Table{0, 0, 1, 1, "T"})), ""},
      {"65 tables", grid(10, 10, {}, std::vector<Table>(65, Table{0, 0, 1, 1, ""})), "at most 64 tables"},
      {"id twice", grid(10, 10, {{7, "a", 0, 0}, {7, "b", 1, 0}}), "seat id 7 is 0 or used twice"},
      {"id 0", grid(10, 10, {{0, "a", 0, 0}}), "seat id 0 is 0 or used twice"},
      {"id before outside", grid(10, 10, {{7, "a", 0, 0}, {7, "b", 10, 0}}), "seat id 7 is 0 or used twice"},
      {"last column", grid(10, 10, {{1, "", 9, 9}}), ""},
      {"outside", grid(10, 10, {{3, "", 10, 0}}), "seat 3 is outside the plan"},
      {"below", grid(10, 10, {{3, "", 0, 10}}), "seat 3 is outside the plan"},
      {"same spot", grid(10, 10, {{1, "", 2, 3}, {2, "", 2, 3}}), "two seats on the same spot (2, 3)"},
      {"8 characters", grid(10, 10, {{1, "ABCDEFGH", 0, 0}}), ""},
      {"8 after cleaning", grid(10, 10, {{1, "  AB   CD  EF ", 0, 0}}), ""},
      {"9 characters", grid(10, 10, {{1, "ABCDEFGHI", 0, 0}}), "seat label \"ABCDEFGHI\" is longer than 8 characters"},
      {"case and spaces", grid(10, 10, {{1, "Row A", 0, 0}, {2, " row   a ", 1, 0}}),
       "seat label \"row a\" is used twice"},
      {"blank gets its id", grid(10, 10, {{1, "12", 0, 0}, {12, " ", 1, 0}}), "seat label \"12\" is used twice"},
      {"table at the edge", grid(48, 10, {}, {{40, 0, 8, 1, ""}}), ""},
      {"table past the edge", grid(48, 10, {}, {{40, 0, 9, 1, ""}}), "a table is outside the plan or has no size"},
      {"table without height", grid(10, 10, {}, {{0, 0, 1, 0, ""}}), "a table is outside the plan or has no size"},
      {"table sum overflows", grid(10, 10, {}, {{4294967295u, 0, 2, 1, ""}}),
       "a table is outside the plan or has no size"},
      {"table label", grid(10, 10, {}, {{0, 0, 1, 1, std::string(25, 'x')}}),
       "table label is longer than 24 characters"},
      {"tables overlap and repeat labels", grid(10, 10, {{1, "", 0, 0}}, {{0, 0, 5, 5, "A"}, {0, 0, 5, 5, "A"}}), ""},
  };
  for (auto& c : cases) {
    auto r = validate_plan(c.plan);
    if (c.refusal.empty())
      EXPECT_TRUE(r.has_value()) << c.what << ": " << (r ? "" : r.error().text());
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().text(), c.refusal) << c.what;
  }
}

TEST(FloorValidation, LabelsAreCleaned) {
  auto r = validate_plan(grid(10, 10, {{12, "  ", 0, 0}, {3, " A\t 1 ", 1, 0}}, {{0, 1, 2, 2, "  Team   Red "}}));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->seats[0].label, "12");
  EXPECT_EQ(r->seats[1].label, "A 1");
  EXPECT_EQ(r->tables[0].label, "Team Red");
}

struct Floor : ::testing::Test {
  test::TempDir dir;
  Plan plan = *validate_plan(grid(10, 10, {{5, "A5", 0, 0}, {6, "A6", 1, 0}, {7, "A7", 2, 0}}));

  FloorStore on_disk() {
    auto s = open(dir.path());
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return std::move(*s);
  }
  std::shared_ptr<db::Connection> raw() { return *db::Connection::open(dir.path() / "server.db"); }
};

TEST_F(Floor, WithoutAFolderTheDefaultPlanHasNoSeats) {
  auto s = *open(std::nullopt);
  EXPECT_EQ(s.plan, grid(24, 14));
  EXPECT_EQ(save_seat(s, "A", "Ann", 1).error().text(), "no such seat");
  auto none = save_seat(s, "A", "Ann", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Floor, OneSeatPerPersonAndOnePersonPerSeat) {
  auto s = on_disk();
  ASSERT_TRUE(set_plan(s, plan));
  EXPECT_EQ(*save_seat(s, "A", "Ann", 5), std::nullopt);
  EXPECT_EQ(*save_seat(s, "B", "Bob", 5), std::optional<std::string>("A"));
  EXPECT_EQ(seat_of(s, "A"), 0u);
  EXPECT_EQ(*save_seat(s, "B", "Bob", 5), std::nullopt);
  EXPECT_EQ(*save_seat(s, "B", "Bob", 6), std::nullopt);
  EXPECT_EQ(holder_of(s, 5), std::nullopt);
  EXPECT_EQ(*save_seat(s, "C", "  " + std::string(70, 'c') + " ", 7), std::nullopt);
  EXPECT_EQ(seats(s), (std::vector<SeatRow>{{"B", 6, "Bob"}, {"C", 7, std::string(64, 'c')}}));
  EXPECT_EQ(seat_label(s, 7), "A7");
  EXPECT_EQ(seat_label(s, 8), "");

  auto again = on_disk();
  EXPECT_EQ(again.plan, plan);
  EXPECT_EQ(seats(again), seats(s));
}

TEST_F(Floor, ABadStoredPlanOpensAsTheDefaultAndTheRowStays) {
  on_disk();
  for (std::string json : {"{not json", R"({"width":3,"height":10})"}) {
    ASSERT_TRUE(raw()->query("INSERT INTO floor_plan (id, json) VALUES (1, ?1) "
                             "ON CONFLICT (id) DO UPDATE SET json = excluded.json",
                             {json}));
    EXPECT_EQ(on_disk().plan, default_plan()) << json;
    auto rows = *raw()->query("SELECT json FROM floor_plan");
    EXPECT_EQ(std::get<std::string>(rows[0][0]), json);
  }
}

TEST_F(Floor, ANewPlanDropsTheSeatsItLacksAndKeepsTheOthers) {
  auto s = on_disk();
  ASSERT_TRUE(set_plan(s, plan));
  ASSERT_TRUE(save_seat(s, "A", "Ann", 5));
  ASSERT_TRUE(save_seat(s, "B", "Bob", 6));
  auto moved = *validate_plan(grid(10, 10, {{6, "New", 4, 4}, {7, "A7", 2, 0}}));
  auto dropped = set_plan(s, moved);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, std::vector<std::string>{"A"});
  EXPECT_EQ(seats(s), (std::vector<SeatRow>{{"B", 6, "Bob"}}));
  EXPECT_EQ(seats(on_disk()), seats(s));
  EXPECT_EQ(*set_plan(s, grid(10, 10)), std::vector<std::string>{"B"});
  EXPECT_TRUE(seats(s).empty());
}

TEST_F(Floor, SavingAPlanDeletesStaleRowsThatNeverCameIntoMemory) {
  auto s = on_disk();
  ASSERT_TRUE(set_plan(s, plan));
  ASSERT_TRUE(save_seat(s, "A", "Ann", 5));
  // A plan without seat 5 stored behind the store's back: at the next open
  // A's row stays out of memory.
  auto without5 = *validate_plan(grid(10, 10, {{6, "A6", 1, 0}}));
  ASSERT_TRUE(raw()->query("UPDATE floor_plan SET json = ?1", {without5.to_json_text()}));
  s = on_disk();
  EXPECT_TRUE(seats(s).empty());
  ASSERT_TRUE(set_plan(s, without5));
  // Seat 5 comes back: A must not sit there again.
  ASSERT_TRUE(set_plan(s, plan));
  EXPECT_TRUE(seats(on_disk()).empty());
  EXPECT_TRUE(raw()->query("SELECT fingerprint FROM floor_seats")->empty());
}

TEST_F(Floor, RenameKeepsTheNameAsGiven) {
  auto s = on_disk();
  ASSERT_TRUE(set_plan(s, plan));
  ASSERT_TRUE(save_seat(s, "A", "Ann", 5));
  rename_seat(s, "A", " Annie ");
  rename_seat(s, "NOBODY", "X");
  EXPECT_EQ(seats(s), (std::vector<SeatRow>{{"A", 5, " Annie "}}));
  EXPECT_EQ(seats(on_disk()), seats(s));
}

TEST_F(Floor, ARowOfAnotherTypeFailsTheOpen) {
  auto s = on_disk();
  ASSERT_TRUE(set_plan(s, plan));
  ASSERT_TRUE(save_seat(s, "A", "Ann", 5));
  ASSERT_TRUE(raw()->exec("UPDATE floor_seats SET seat = -1"));
  EXPECT_FALSE(open(dir.path()));
}

TEST(FloorMessage, CopiesEveryField) {
  auto m = plan_message(Plan{20, 12, false, {{1, "A1", 2, 3}}, {{1, 1, 4, 2, "Team"}}});
  EXPECT_EQ(m, (proto::FloorPlan{20, 12, {{1, "A1", 2, 3}}, {{1, 1, 4, 2, "Team"}}, false}));
}

}  // namespace
}  // namespace korvan::floor
