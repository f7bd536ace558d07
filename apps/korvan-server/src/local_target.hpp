#pragma once
// The admin API of the server on this PC as a target.
#include <string>

#include "admin_target.hpp"

namespace korvan::main {

AdminTarget local_target(std::string key);

}  // namespace korvan::main
