#pragma once
// The AI role look: the colour the role table shows and the rights its
// sessions get.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/proto/rights.hpp"

#include "korvan/server/core/config.hpp"

namespace korvan::ai {

// Kept in the settings snapshot; administer is never kept.
void set_role_look(server::Config& config, std::string color, std::uint64_t rights);
// Changing channels, whispering, entering locked channels and skipping
// passwords: the AI always has them.
inline constexpr std::uint64_t kAlwaysRights =
    proto::Rights{}.with(proto::Right::switch_channel).with(proto::Right::whisper).with(proto::Right::enter_locked)
        .with(proto::Right::skip_password).bits;
// The rights the AI acts with: those it always has and the ones named, never
// administer.
std::uint64_t rights_of(const std::vector<std::string>& names);
// Those it always has and the AI role look's.
std::uint64_t participant_rights(const server::Config& config);

}  // namespace korvan::ai
