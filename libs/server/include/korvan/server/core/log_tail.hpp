#pragma once
// The last lines of the server's log, kept in memory for "log.tail" and
// problem reports.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "korvan/base/clock.hpp"
#include "korvan/server/records/answers.hpp"

namespace korvan::log_tail {

inline constexpr std::size_t kCapacity = 1000;

class Tail {
 public:
  explicit Tail(std::shared_ptr<korvan::Clock> clock) : clock_(std::move(clock)) {}
  // Numbers count from 1 for the life of the tail; the oldest line goes first.
  void push(std::string_view level, std::string_view text);
  // The lines numbered above `after`, oldest first, at most `max`.
  std::vector<server::records::LogLine> since(std::uint64_t after, std::size_t max) const;

 private:
  std::shared_ptr<korvan::Clock> clock_;
  mutable std::mutex m_;
  std::deque<server::records::LogLine> lines_;
  std::uint64_t last_ = 0;
};

// The process's tail, which the server's log output feeds.
Tail& tail();
void push(std::string_view level, std::string_view text);

// Makes every info, warning and error event of the default log a line of the tail.
void feed_from_log();

}  // namespace korvan::log_tail
