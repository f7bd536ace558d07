#pragma once
// A manual clock on which nothing waits: every timer armed moves the clock
// to its time at once, so a broker's joins take their slots without spacing.
#include <memory>

#include "korvan/base/clock.hpp"

namespace korvan::test {

inline std::shared_ptr<korvan::ManualClock> hurried_clock() {
  auto clock = std::make_shared<korvan::ManualClock>();
  clock->on_arm([raw = clock.get()](korvan::TimePoint at) {
    if (const auto now = raw->now(); at > now) raw->advance(at - now);
  });
  return clock;
}

}  // namespace korvan::test
