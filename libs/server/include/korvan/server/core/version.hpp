/*
 * Republishes the base build version as a compile-time constant for server code.
 */
#pragma once
#include <string_view>
#include "korvan/base/version.hpp"

namespace korvan::server {

inline constexpr std::string_view kVersion = kBuildVersion;

}  // namespace korvan::server
