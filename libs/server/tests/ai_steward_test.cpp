#include <gtest/gtest.h>

#include "korvan/server/ai/steward.hpp"

namespace korvan::act {
namespace {

constexpr std::uint64_t kAll = 0x7ffff;
constexpr std::uint64_t bit(unsigned b) { return std::uint64_t{1} << b; }

TEST(StewardTools, RightsTable) {
  struct Case {
    const char* tool;
    std::uint64_t steward, asker;
    bool ok;
  } cases[] = {
      {"kick_user", kAll & ~bit(9), bit(9), false},  // the steward lacks kick
      {"kick_user", kAll, bit(9), true},
      {"list_users", kAll, bit(1) | bit(3), false},  // asker without a moderation right
      {"list_users", bit(8), bit(10), true},
      {"ai_channels", bit(16), 0, true},
      {"set_priority_speaker", kAll, bit(13), false},
      {"set_priority_speaker", kAll, bit(13) | bit(5), true},
      {"create_channel", bit(16), bit(1), true},
      {"rename_channel", bit(16), bit(1) | bit(8), false},
      {"delete_channel", bit(16), kAll & ~bit(16), false},
      {"set_channel_chat", bit(16), kAll, true},
      {"some_new_tool", bit(16), kAll & ~bit(16), false},  // unlisted: administer of the asker
      {"some_new_tool", bit(16), bit(16), true},
      {"Kick_user", kAll, bit(9), false},  // names are exact
  };
  for (auto& c : cases) EXPECT_EQ(allowed(required_right(c.tool), c.steward, c.asker), c.ok) << c.tool;
}

TEST(StewardConfirm, YesTable) {
  for (auto yes : {"y", "ok!", "Yes, thanks.", "doe maar hoor", "JA", "s\xc3\xad", "oké graag"})
    EXPECT_TRUE(is_yes(yes)) << yes;
  for (auto no : {"yes please now", "maybe", "doe", "", "bevestigen", "doe het"}) EXPECT_FALSE(is_yes(no)) << no;
}

}  // namespace
}  // namespace korvan::act
