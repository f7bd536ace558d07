#include "korvan/server/core/restart.hpp"

#include <atomic>

namespace korvan::server {
namespace {

std::atomic<bool> g_can_restart{false};

}  // namespace

void mark_can_restart() { g_can_restart.store(true); }
bool can_restart() { return g_can_restart.load(); }

}  // namespace korvan::server
