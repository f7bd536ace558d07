#pragma once
#include <string_view>

namespace korvan::server {

inline constexpr std::string_view kVersion = "1.6.0";

}  // namespace korvan::server
