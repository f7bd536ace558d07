// Work held back by network, as a crowd would fill it: a newcomer's item
// waits for one item of each network ahead of it, and the bound drops the
// crowd's own.
#include "korvan/net/fair_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvan::net {
namespace {

using asio::ip::make_address;

struct Item {
  std::string network;
  int n;
};

void push(FairQueue<Item>& q, const std::string& network, int n) { q.push(make_address(network), Item{network, n}); }

// Pops until `network`'s first item: how many came out before it.
int ahead_of(FairQueue<Item>& q, const std::string& network) {
  for (int before = 0; !q.empty(); ++before)
    if (q.pop().network == network) return before;
  return -1;
}

TEST(FairQueue, ANewcomerWaitsForOneItemOfEachNetworkAheadOfIt) {
  struct Case {
    const char* name;
    int crowd_networks, each;
  } cases[] = {{"one network's flood", 1, 500}, {"three networks", 3, 200}, {"many small", 40, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FairQueue<Item> q(4096);
    for (int i = 0; i < c.each; ++i)
      for (int n = 0; n < c.crowd_networks; ++n) push(q, "10.0." + std::to_string(n) + ".0", i);
    push(q, "192.168.1.0", 0);
    EXPECT_LE(ahead_of(q, "192.168.1.0"), c.crowd_networks);
  }
}

TEST(FairQueue, ANetworksItemsKeepTheirOrderAndTakeTurns) {
  FairQueue<Item> q(16);
  for (int i = 0; i < 3; ++i) push(q, "10.0.1.0", i);
  for (int i = 0; i < 2; ++i) push(q, "10.0.2.0", i);
  std::vector<std::pair<std::string, int>> got;
  while (!q.empty()) {
    auto it = q.pop();
    got.emplace_back(it.network, it.n);
  }
  const std::vector<std::pair<std::string, int>> want{
      {"10.0.1.0", 0}, {"10.0.2.0", 0}, {"10.0.1.0", 1}, {"10.0.2.0", 1}, {"10.0.1.0", 2}};
  EXPECT_EQ(got, want);
}

// Full of a crowd's items: the newcomer's goes in, the crowd loses its
// oldest, and a network holding fewer than the crowd loses none.
TEST(FairQueue, TheBoundDropsFromTheNetworkHoldingMost) {
  FairQueue<Item> q(8);
  for (int i = 0; i < 6; ++i) push(q, "10.0.1.0", i);
  push(q, "10.0.2.0", 0);
  push(q, "10.0.2.0", 1);
  EXPECT_FALSE(q.push(make_address("192.168.1.0"), Item{"192.168.1.0", 0}));
  EXPECT_FALSE(q.push(make_address("10.0.2.0"), Item{"10.0.2.0", 2}));
  EXPECT_EQ(q.size(), 8u);
  std::vector<int> crowd, small;
  bool newcomer = false;
  while (!q.empty()) {
    auto it = q.pop();
    if (it.network == "10.0.1.0") crowd.push_back(it.n);
    if (it.network == "10.0.2.0") small.push_back(it.n);
    newcomer = newcomer || it.network == "192.168.1.0";
  }
  EXPECT_TRUE(newcomer);
  EXPECT_EQ(crowd, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_EQ(small, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace korvan::net
