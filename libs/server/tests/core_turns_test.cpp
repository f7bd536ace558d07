// Checks waiting by network: a crowd of one network queues ahead, yet every
// other network's check is taken within one round.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvan/server/core/turns.hpp"

namespace korvan::server {
namespace {

TEST(Turns, ACrowdOfOneNetworkWaitsBehindItself) {
  Turns<std::string> t;
  for (int i = 0; i < 100; ++i) t.push("10.1.1.0", "crowd " + std::to_string(i));
  for (int n = 2; n <= 4; ++n) t.push("10.1." + std::to_string(n) + ".0", "net " + std::to_string(n));
  t.push("10.1.2.0", "net 2 again");
  std::vector<std::string> out;
  while (!t.empty()) out.push_back(t.pop());
  ASSERT_EQ(out.size(), 104u);
  // One round: each network's first, in the order they came.
  EXPECT_EQ((std::vector<std::string>(out.begin(), out.begin() + 4)),
            (std::vector<std::string>{"crowd 0", "net 2", "net 3", "net 4"}));
  EXPECT_EQ(out[4], "crowd 1");
  EXPECT_EQ(out[5], "net 2 again");
  // Within a network the order stays.
  for (std::size_t i = 6; i < out.size(); ++i) EXPECT_EQ(out[i], "crowd " + std::to_string(i - 4));
  EXPECT_EQ(t.size(), 0u);
}

TEST(Turns, ANetworkThatComesBackQueuesAtTheEndOfTheRound) {
  Turns<int> t;
  t.push("a", 1);
  t.push("b", 2);
  EXPECT_EQ(t.front(), 1);
  EXPECT_EQ(t.pop(), 1);
  t.push("a", 3);  // a's turn is after b's now
  t.push("c", 4);
  EXPECT_EQ(t.pop(), 2);
  EXPECT_EQ(t.pop(), 3);
  EXPECT_EQ(t.pop(), 4);
  EXPECT_TRUE(t.empty());
  t.push("a", 5);
  t.clear();
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace korvan::server
