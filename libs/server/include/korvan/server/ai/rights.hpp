#pragma once
// Which right names the AI participant may be given.
#include <string_view>

namespace korvan::ai {

// Every right of the fixed table except "administer"; exact, case-sensitive.
bool is_right_name(std::string_view name);

}  // namespace korvan::ai
