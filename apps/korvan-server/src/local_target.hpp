#pragma once
// The admin API of the server on this PC as a target.
#include <chrono>
#include <filesystem>
#include <string>

#include "admin_target.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::main {

// How long a console waits for the admin API of a server that holds its
// folder and is starting; longer than a start takes on a loaded PC.
inline constexpr std::chrono::milliseconds kStartPatience{5000};

// The admin key of the server that uses `folder`, or why there is none.
expected<std::string, std::string> local_admin_key(const std::filesystem::path& folder,
                                                   std::chrono::milliseconds patience = kStartPatience);

// `folder`: the data folder the key came from; a server that holds it but
// does not answer is starting (then the command waits for it) or runs
// without its admin API.
AdminTarget local_target(std::string key, std::filesystem::path folder,
                         std::chrono::milliseconds patience = kStartPatience);

// Why the server on this PC takes no admin command, for a failure to read
// its key or to reach its admin API.
std::string unreachable_text(const server::Error& failure, const std::filesystem::path& folder);

}  // namespace korvan::main
