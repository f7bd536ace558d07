#pragma once
// The admin API of the server on this PC as a target.
#include <filesystem>
#include <optional>
#include <string>

#include "admin_target.hpp"

namespace korvan::main {

// --data-dir, else the service's folder when it holds admin.key, else the
// folder of a server run by hand.
std::filesystem::path this_pc_dir(const std::optional<std::filesystem::path>& data_dir);

AdminTarget local_target(std::string key);

}  // namespace korvan::main
