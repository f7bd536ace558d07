#pragma once
// How a session ends, and the version it announces: what the session's
// I/O-free parts share with every driver.
#include <string>
#include <string_view>

#include "korvan/client/events.hpp"

namespace korvan::client {

inline constexpr std::string_view kClientVersion = "1.6.0";

// Why a connection closed, as the session's end.
struct End {
  EndReason reason = EndReason::failed;
  std::string detail;
};

}  // namespace korvan::client
