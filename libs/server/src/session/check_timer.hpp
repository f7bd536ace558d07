#pragma once
// A repeating check on the transport's clock: the first run one period after
// the start, late runs moving the schedule instead of being made up.
#include <algorithm>
#include <functional>
#include <memory>

#include "korvan/base/clock.hpp"

namespace korvan::server {

class CheckTimer : public std::enable_shared_from_this<CheckTimer> {
 public:
  CheckTimer(asio::any_io_executor ex, std::shared_ptr<korvan::Clock> clock, std::chrono::nanoseconds period)
      : ex_(std::move(ex)), clock_(std::move(clock)), period_(period) {}
  void start(std::function<void()> fn) {
    fn_ = std::move(fn);
    timer_ = clock_->timer(ex_);
    next_ = clock_->now() + period_;
    arm();
  }
  void stop() {
    stopped_ = true;
    if (timer_) timer_->cancel();
  }

 private:
  void arm() {
    timer_->arm(next_, [weak = weak_from_this()] {
      if (auto s = weak.lock()) s->fire();
    });
  }
  void fire() {
    if (stopped_) return;
    fn_();
    next_ = std::max(clock_->now(), next_) + period_;
    arm();
  }

  asio::any_io_executor ex_;
  std::shared_ptr<korvan::Clock> clock_;
  std::chrono::nanoseconds period_;
  std::function<void()> fn_;
  std::unique_ptr<korvan::Timer> timer_;
  korvan::TimePoint next_{};
  bool stopped_ = false;
};

}  // namespace korvan::server
