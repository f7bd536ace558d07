#pragma once
// Which right names the AI participant may be given, and the AI role look:
// the colour the role table shows and the rights its sessions get.
#include <cstdint>
#include <string>
#include <string_view>

namespace korvan::ai {

// Every right of the fixed table except "administer"; exact, case-sensitive.
bool is_right_name(std::string_view name);

// Kept process-wide behind a lock of its own; administer is never kept.
void set_role_look(std::string color, std::uint64_t rights);
// Changing channels, whispering, entering locked channels and skipping
// passwords always; the rights the AI settings name besides.
std::uint64_t participant_rights();
// The colour of the look; the default AI colour until set.
std::string role_look_color();

}  // namespace korvan::ai
