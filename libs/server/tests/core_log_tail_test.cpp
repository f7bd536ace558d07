/*
 * Pushes more lines into the bounded log tail than it holds, then reads them back with
 * since(after, max), which returns the oldest kept lines numbered above after, at most max of
 * them.
 */
#include <gtest/gtest.h>

#include "korvan/server/core/log_tail.hpp"

namespace korvan::log_tail {
namespace {

TEST(LogTail, KeepsTheLastThousandLinesNumberedFromOne) {
  auto clock = std::make_shared<korvan::ManualClock>();
  Tail t(clock);
  for (int i = 1; i <= 1005; ++i) t.push(i % 2 ? "info" : "warn", "line " + std::to_string(i));
  auto all = t.since(0, 5000);
  ASSERT_EQ(all.size(), kCapacity);
  EXPECT_EQ(all.front().seq, 6u);  // the five oldest were dropped
  EXPECT_EQ(all.front().text, "line 6");
  EXPECT_EQ(all.front().level, "warn");
  EXPECT_EQ(all.back().seq, 1005u);
  EXPECT_EQ(all.back().time_ms, static_cast<std::uint64_t>(clock->unix_ms()));

  struct Case {
    std::uint64_t after;
    std::size_t max;
    std::size_t count;
    std::uint64_t first;
  } cases[] = {{1000, 10, 5, 1001}, {1005, 10, 0, 0}, {0, 2, 2, 6}, {500, 0, 0, 0}};
  for (const auto& c : cases) {
    auto got = t.since(c.after, c.max);
    ASSERT_EQ(got.size(), c.count) << c.after << "/" << c.max;
    if (c.count) {
      EXPECT_EQ(got.front().seq, c.first) << c.after;
    }
  }
}

}  // namespace
}  // namespace korvan::log_tail
