/*
 * Derives Unix time and the local zone's offset from wall(). Times before 1970 count as 0, which
 * also keeps the unsigned cast in unix_seconds from wrapping.
 */
#include "korvan/server/core/clock.hpp"

#include <ctime>

namespace korvan::server {

std::int64_t Clock::unix_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::uint64_t Clock::unix_seconds() const {
  auto ms = unix_ms();
  return static_cast<std::uint64_t>(ms / 1000);
}

std::int64_t Clock::local_offset_s() const {
  // The zone's offset for this moment, summer time included.
  std::time_t t = std::chrono::system_clock::to_time_t(wall());
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

std::shared_ptr<Clock> system_clock() {
  // Created on the first call and shared by all callers; the language makes this initialization
  // thread-safe.
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace korvan::server
