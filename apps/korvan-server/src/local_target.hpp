#pragma once
// The admin API of the server on this PC as a target.
#include <filesystem>
#include <string>

#include "admin_target.hpp"
#include "korvan/server/core/error.hpp"

namespace korvan::main {

// `folder`: the data folder the key came from; a server that holds it but
// does not answer is said to run without its admin API.
AdminTarget local_target(std::string key, std::filesystem::path folder);

// Why the server on this PC takes no admin command, for a failure to read
// its key or to reach its admin API.
std::string unreachable_text(const server::Error& failure, const std::filesystem::path& folder);

}  // namespace korvan::main
