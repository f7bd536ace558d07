#pragma once
// The one sense of time: a monotonic clock for windows, ticks and wake-ups,
// and the wall clock for stored times. Only drivers read the clock and arm
// timers; tests hand in a ManualClock and move time themselves.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace asio {
class any_io_executor;
}

namespace korvan {

using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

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
  virtual WallTime wall() const = 0;
  virtual std::unique_ptr<Timer> timer(const asio::any_io_executor& ex) = 0;

  // Unix time in ms and s; a wall clock before 1970 counts as 0. A clock
  // may tell times past the wall clock's range (the year 2262).
  virtual std::int64_t unix_ms() const;
  std::uint64_t unix_seconds() const;
  // Local time minus UTC in seconds, as the system's zone gives it now; 0
  // when it cannot be read.
  virtual std::int64_t local_offset_s() const;
};

// The steady and system clocks, and Asio's timers.
std::shared_ptr<Clock> system_clock();

// Blocks the calling thread until the clock has moved on by d, for threads
// without an executor of their own.
void pause(Clock& clock, std::chrono::nanoseconds d);

// Time that moves only when told to.
class ManualClock final : public Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  TimePoint now() const override;
  WallTime wall() const override;
  std::unique_ptr<Timer> timer(const asio::any_io_executor& ex) override;
  std::int64_t local_offset_s() const override;

  // Moves both clocks forward; timers that fall due run on their executors.
  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock only (the monotonic clock never goes back).
  void set_wall_ms(std::int64_t ms);
  void set_local_offset_s(std::int64_t s);
  // Runs with the time of every timer armed from now on, on the arming
  // thread and outside the clock's lock, so a test sees a sleeper arrive.
  void on_arm(std::function<void(TimePoint)> fn);
  // Whether a timer waits for exactly `at`: a test knows from it that the
  // code under test has gone to sleep until then, instead of guessing.
  bool armed_for(TimePoint at) const;

 private:
  friend class ManualTimer;
  struct Entry;
  void arm(const void* owner, const asio::any_io_executor& ex, TimePoint at, std::function<void()> fn);
  void cancel(const void* owner);

  mutable std::mutex m_;
  TimePoint now_ = TimePoint(std::chrono::hours(1000));
  WallTime wall_ = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(1'700'000'000)));
  std::int64_t offset_s_ = 0;
  std::vector<std::shared_ptr<Entry>> armed_;
  std::shared_ptr<const std::function<void(TimePoint)>> on_arm_;
};

}  // namespace korvan
