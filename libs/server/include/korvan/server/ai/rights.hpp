#pragma once
// Which right names the AI participant may be given, and the AI role look:
// the colour the role table shows and the rights its sessions get.
#include <cstdint>
#include <string>
#include <string_view>

#include "korvan/server/core/config.hpp"

namespace korvan::ai {

// Every right of the fixed table except "administer"; exact, case-sensitive.
bool is_right_name(std::string_view name);

// Kept in the settings snapshot; administer is never kept.
void set_role_look(server::Config& config, std::string color, std::uint64_t rights);
// Changing channels, whispering, entering locked channels and skipping
// passwords always; the rights the AI settings name besides.
std::uint64_t participant_rights(const server::Config& config);

}  // namespace korvan::ai
