/*
 * Starts from the rights of the user's rank and adds what each custom role the user holds grants,
 * so custom roles can widen the result but not narrow it.
 */
#include "korvan/crypto/e2e/rights.hpp"

#include <algorithm>

namespace korvan::e2e {

proto::Rights effective_rights(const proto::UserState& user, std::span<const proto::RoleInfo> roles,
                               std::span<const proto::CustomRole> custom_roles) {
  using proto::Right;
  using proto::Rights;
  // Leaving early here also keeps the index into kDefaultRankRights within 0 to 2.
  if (user.role > 2) return Rights{Rights::kAll};
  Rights r{kDefaultRankRights[user.role]};
  auto rank = std::find_if(roles.begin(), roles.end(), [&](const proto::RoleInfo& x) { return x.id == user.role; });
  // A table entry whose rights are 0 counts as unset, so the built-in default for the rank stays.
  if (rank != roles.end() && rank->rights != 0) r = Rights{rank->rights};
  for (const auto& role : custom_roles) {
    if (std::find(user.custom_roles.begin(), user.custom_roles.end(), role.id) == user.custom_roles.end()) continue;
    r = r | Rights{role.rights};
    if (role.priority_speaker) r = r.with(Right::priority_speaker);
    if (role.images) r = r.with(Right::images);
    if (role.move_in_channels) r = r.with(Right::move_in_own);
    if (role.bot) r = r.with(Right::bot);
  }
  return r;
}

}  // namespace korvan::e2e
