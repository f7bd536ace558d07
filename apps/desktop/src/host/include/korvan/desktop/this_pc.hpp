#pragma once
// The server on this PC as the main window shows it.
#include <chrono>
#include <optional>

#include "korvan/base/json.hpp"

namespace korvan::desktop {

// Null, or the summary of the server on this PC; with a deadline the admin
// call gives up after it (the main window must not hang on the network).
json::Value this_pc_summary(std::optional<std::chrono::milliseconds> deadline = std::nullopt);

}  // namespace korvan::desktop
