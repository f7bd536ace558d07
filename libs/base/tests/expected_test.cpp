/*
 * Exercises KORVAN_TRY, which returns a failed result's error from the enclosing function and
 * otherwise lets it run on. `sum` applies it to a named result, `check_all` to a temporary, and
 * `pass_on` to a result its caller owns. The tests compare the error that arrives, and `seen`
 * records how far `sum` got.
 */
#include "korvan/base/expected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan {
namespace {

using Result = expected<int, std::string>;

Result parse(const std::string& s) {
  // An empty string has no bad character to find, so it needs its own check; std::stoi would throw
  // on it.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return unexpected("not a number: " + s);
  return std::stoi(s);
}

// Sums the numbers; the first that does not read ends the sum with its error.
Result sum(const std::vector<std::string>& items, std::vector<std::string>& seen) {
  int total = 0;
  for (const auto& item : items) {
    auto n = parse(item);
    KORVAN_TRY(n);
    // Recorded only after the check above, so `1`, `x`, `3` leaves one item here and `3` is never
    // parsed.
    seen.push_back(item);
    total += *n;
  }
  return total;
}

expected<void, std::string> check_all(const std::vector<std::string>& items) {
  for (const auto& item : items) KORVAN_TRY(parse(item));
  return {};
}

// Passes on the failure of a result the caller still holds.
expected<void, std::string> pass_on(Result& held) {
  KORVAN_TRY(held);
  return {};
}

TEST(Try, ReturnsTheFirstFailureAndStopsThere) {
  struct Case {
    std::vector<std::string> items;
    std::string error;  // empty: succeeds
    int total;
    std::size_t seen;
  } cases[] = {
      {{}, "", 0, 0},
      {{"1", "2", "3"}, "", 6, 3},
      {{"1", "x", "3"}, "not a number: x", 0, 1},
      {{"", "y"}, "not a number: ", 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    auto r = sum(c.items, seen);
    EXPECT_EQ(seen.size(), c.seen);
    auto checked = check_all(c.items);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.total);
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

TEST(Try, LeavesAResultItDidNotOwnIntact) {
  Result held = unexpected(std::string("kept"));
  auto r = pass_on(held);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "kept");
  // Moving the error out of the caller's result would show here.
  EXPECT_EQ(held.error(), "kept");
}

}  // namespace
}  // namespace korvan
