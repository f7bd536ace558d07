#pragma once
// The server's sense of time: a monotonic clock for windows and ticks, and the
// wall clock for stored times. Tests drive a ManualClock instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace korvan::server {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall() const = 0;

  // Unix time in ms and s; a wall clock before 1970 counts as 0.
  std::int64_t unix_ms() const;
  std::uint64_t unix_seconds() const;
  // Local time minus UTC in seconds, as the system's zone gives it now; 0
  // when it cannot be read.
  virtual std::int64_t local_offset_s() const;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
};

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_.load()));
  }
  std::chrono::system_clock::time_point wall() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(wall_.load())));
  }
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds d) {
    mono_ += d.count();
    wall_ += d.count();
  }
  // Sets the wall clock only (the monotonic clock never goes back).
  void set_wall_ms(std::int64_t ms) { wall_ = ms * 1'000'000; }
  std::int64_t local_offset_s() const override { return offset_s_.load(); }
  void set_local_offset_s(std::int64_t s) { offset_s_ = s; }

 private:
  std::atomic<std::int64_t> mono_{1'000'000'000'000};
  std::atomic<std::int64_t> wall_{1'700'000'000'000'000'000};
  std::atomic<std::int64_t> offset_s_{0};
};

std::shared_ptr<Clock> system_clock();

}  // namespace korvan::server
