#pragma once
// Monotonic time and wake-ups for the transport. Only the drivers read the
// clock and arm timers; tests hand in a ManualClock and move time themselves.
#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvan::net {

using TimePoint = std::chrono::steady_clock::time_point;

// One wake-up at a time: arming again replaces the earlier one.
class Timer {
 public:
  virtual ~Timer() = default;
  // fn runs on the timer's executor once the clock reaches `at`.
  virtual void arm(TimePoint at, std::function<void()> fn) = 0;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::unique_ptr<Timer> timer(const asio::any_io_executor& ex) = 0;
};

// The steady clock and Asio's timers.
std::shared_ptr<Clock> steady_clock();

// Time that moves only when told to.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  TimePoint now() const override;
  std::unique_ptr<Timer> timer(const asio::any_io_executor& ex) override;
  // Moves time forward; timers that fall due run on their executors.
  void advance(std::chrono::nanoseconds d);

 private:
  friend class ManualTimer;
  struct Entry;
  void arm(const void* owner, asio::any_io_executor ex, TimePoint at, std::function<void()> fn);
  void cancel(const void* owner);

  mutable std::mutex m_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
  std::vector<std::shared_ptr<Entry>> armed_;
};

}  // namespace korvan::net
