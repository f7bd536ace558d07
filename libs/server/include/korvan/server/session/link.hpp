#pragma once
// A transport link as the State sees it.
#include <memory>

#include "korvan/net/link.hpp"
#include "korvan/server/core/state.hpp"

namespace korvan::session {

std::shared_ptr<server::SessionLink> session_link(Link link);

}  // namespace korvan::session
