#include "korvan/proto/rights.hpp"

#include <gtest/gtest.h>

namespace korvan::proto {
namespace {

using Names = std::vector<std::string_view>;

TEST(Rights, NamesFollowTableOrderNotBitOrder) {
  auto bits = [](std::initializer_list<int> b) {
    std::uint64_t v = 0;
    for (int i : b) v |= std::uint64_t{1} << i;
    return Rights{v};
  };
  const struct {
    Rights set;
    Names names;
  } cases[] = {
      {Rights{0}, {}},
      {Rights{~std::uint64_t{0x7FFFF}}, {}},
      {Rights{24}, {"speak", "whisper"}},
      {bits({2, 5}), {"priority_speaker", "images"}},
      {bits({2, 17}), {"images", "invite"}},
      {bits({12, 14}), {"move_in_own", "give_rank"}},
      {bits({15, 16, 18}), {"medals", "bot", "administer"}},
      {Rights{Rights::kAll},
       {"switch_channel", "temp_channels", "enter_locked", "skip_password", "speak", "whisper",
        "priority_speaker", "images", "move", "kick", "ban", "admit", "invite", "move_in_own", "give_rank",
        "give_custom", "medals", "bot", "administer"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Rights::names(c.set), c.names) << c.set.bits;
}

TEST(Rights, TableCoversEveryBitOnce) {
  std::uint64_t seen = 0;
  for (const auto& e : kRightTable) {
    const std::uint64_t bit = std::uint64_t{1} << static_cast<unsigned>(e.right);
    EXPECT_EQ(seen & bit, 0u) << e.name;
    seen |= bit;
  }
  EXPECT_EQ(seen, Rights::kAll);
}

}  // namespace
}  // namespace korvan::proto
