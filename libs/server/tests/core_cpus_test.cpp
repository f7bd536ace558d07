#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "korvan/server/core/cpus.hpp"

namespace korvan::server {
namespace {

// A server kept to a few CPUs (taskset, a unit's CPUAffinity) runs as many
// threads as those, not one per CPU of the machine.
TEST(UsableCpus, FollowTheAffinityNotTheMachine) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> mine;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) mine.push_back(c);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(usable_cpus(), static_cast<int>(mine.size()));
  for (const std::size_t keep : {std::size_t{1}, std::size_t{2}}) {
    if (keep > mine.size()) continue;
    int seen = 0;
    // In a thread of its own, so that the test's own mask stays.
    std::thread([&] {
      cpu_set_t few;
      CPU_ZERO(&few);
      for (std::size_t i = 0; i < keep; ++i) CPU_SET(mine[i], &few);
      if (::sched_setaffinity(0, sizeof few, &few) == 0) seen = usable_cpus();
    }).join();
    EXPECT_EQ(seen, static_cast<int>(keep)) << "kept to " << keep;
  }
}

}  // namespace
}  // namespace korvan::server
