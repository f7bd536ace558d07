#pragma once
// The server's time-driven work: every 2 s link statistics and priority ends,
// every 30th tick a performance sample, a history line and the automatic report.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "korvan/server/records/ai.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/core/state.hpp"

namespace korvan::housekeeping {

inline constexpr std::chrono::seconds kTick{2};
inline constexpr std::uint64_t kTicksPerLongPass = 30;

// A repeating schedule whose late ticks move it instead of being made up.
class Ticker {
 public:
  Ticker(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds period)
      : next_(start), period_(period) {}
  // When the next tick is due.
  std::chrono::steady_clock::time_point due() const { return next_; }
  // Called when a tick fired at `now`; the first tick is due at the start.
  void fired(std::chrono::steady_clock::time_point now) { next_ = (now > next_ ? now : next_) + period_; }

 private:
  std::chrono::steady_clock::time_point next_;
  std::chrono::nanoseconds period_;
};

// The folder's AI settings, loaded afresh and normalised, when their period
// reports are on; nothing when the report mode is "off".
std::optional<server::records::AiSettings> report_settings(const std::filesystem::path& folder);

// A tick's statistics, measured, and who is to get them.
struct StatsRound {
  std::vector<state::StatsItem> stats;
  std::vector<std::uint32_t> recipients;
};

// One tick of work; `count` is this tick's number, from 1. The statistics
// are measured and given back for `send_stats`.
StatsRound tick(server::Server& server, std::uint64_t count);

// Recipients served under one hold of the state: with everybody in one
// channel each gets a message about every member.
inline constexpr std::size_t kStatsRecipientsPerSlice = 8;

// Sends the round a slice of recipients at a time, letting the server's
// other work (voice above all) run between the slices.
asio::awaitable<void> send_stats(std::shared_ptr<server::Server> server, StatsRound round);

// The task: runs until the runtime ends or it is cancelled.
asio::awaitable<void> monitor_task(std::shared_ptr<server::Server> server);

}  // namespace korvan::housekeeping
