#pragma once
// The effective rights of a person: those of the rank joined with those of
// every custom role held.
#include <span>

#include "korvan/proto/messages.hpp"
#include "korvan/proto/rights.hpp"

namespace korvan::e2e {

// Rights of the ranks 0 to 2 when the role table gives none; rank 3 has all.
inline constexpr std::uint64_t kDefaultRankRights[3] = {0x18, 0x1F, 0x67FDF};

proto::Rights effective_rights(const proto::UserState& user, std::span<const proto::RoleInfo> roles,
                               std::span<const proto::CustomRole> custom_roles);

}  // namespace korvan::e2e
