// Rights of a person from rank, role table and custom roles.
#include <gtest/gtest.h>

#include "korvan/crypto/e2e/rights.hpp"

using namespace korvan;
using namespace korvan::e2e;

namespace {

TEST(E2eRights, RankAndCustomRoles) {
  proto::CustomRole images_bot;
  images_bot.id = 7;
  images_bot.images = true;
  images_bot.bot = true;
  proto::CustomRole mover;
  mover.id = 8;
  mover.move_in_channels = true;
  mover.priority_speaker = true;
  mover.rights = 1ull << 40;  // bits the server sends beyond the known ones pass through
  const std::vector<proto::CustomRole> custom = {images_bot, mover};
  const std::vector<proto::RoleInfo> none;
  const std::vector<proto::RoleInfo> table = {{1, "Player", "", 0}, {2, "Game Master", "", 8}, {3, "Final Boss", "", 1},
                                               {2, "again", "", 16}};
  const struct {
    std::uint32_t rank;
    std::vector<std::uint32_t> held;
    const std::vector<proto::RoleInfo>* roles;
    std::uint64_t want;
  } cases[] = {
      {0, {}, &none, 24},
      {1, {}, &none, 31},
      {2, {}, &none, 0x67FDF},
      {3, {}, &none, 0x7FFFF},
      {1, {}, &table, 31},            // table rights 0: the default stays
      {2, {}, &table, 8},             // the first entry for the rank counts
      {3, {7, 8}, &table, 0x7FFFF},   // rank 3 is never narrowed or widened
      {4, {}, &none, 0x7FFFF},
      {0, {7}, &none, 24 | 4 | 0x8000},
      {0, {8}, &none, 24 | 0x20 | 0x4000 | (1ull << 40)},
      {0, {9}, &none, 24},            // held but not in the table
  };
  for (const auto& c : cases) {
    proto::UserState u;
    u.role = c.rank;
    u.custom_roles = c.held;
    EXPECT_EQ(effective_rights(u, *c.roles, custom).bits, c.want) << c.rank << " " << c.held.size();
  }
}

}  // namespace
