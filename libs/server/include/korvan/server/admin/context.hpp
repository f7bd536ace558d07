#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "korvan/server/core/locked.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/diag/perf.hpp"
#include "korvan/server/records/reports.hpp"

namespace asio {
class thread_pool;
}

namespace korvan::server {

// What the administration owns at start: the start instant, the ports,
// the router-learned address and the week-long history.
struct AdminContext {
  std::shared_ptr<Server> server;
  std::chrono::steady_clock::time_point started;
  std::uint16_t quic_port = 0;
  std::uint16_t web_port = 0;  // 0 without the browser endpoint
  Locked<std::optional<std::string>> public_address{rank::public_address};
  Locked<std::optional<perf::PerfHistory>> history{rank::history};
  // reports.json, loaded on first use; taken inside the history's lock.
  Locked<std::optional<records::Archive>> archive{rank::archive};
  // Where remote administration runs its commands, off the session threads.
  std::shared_ptr<asio::thread_pool> blocking;
};

// The running administration's ports and router-learned address, for the
// sessions' links; none while none runs.
std::optional<AdminReach> admin_reach(const Server& server);

}  // namespace korvan::server
