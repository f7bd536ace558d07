#include "korvan/desktop/this_pc.hpp"

namespace korvan::desktop {

json::Value this_pc_summary(std::optional<std::chrono::milliseconds>) { return json::Value(); }

}  // namespace korvan::desktop
