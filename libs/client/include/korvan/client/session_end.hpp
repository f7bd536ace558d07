#pragma once
// How a session ends, and the version it announces: what the session's
// I/O-free parts share with every driver.
#include <string>
#include <string_view>

#include "korvan/client/events.hpp"
#include "korvan/base/version.hpp"

namespace korvan::client {

inline constexpr std::string_view kClientVersion = kBuildVersion;

// Why a connection closed, as the session's end.
struct End {
  EndReason reason = EndReason::failed;
  std::string detail;
};

}  // namespace korvan::client
