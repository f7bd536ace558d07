#include "korvan/base/clock.hpp"

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvan {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesBothClocksButSetsTheWallAlone) {
  auto clock = std::make_shared<ManualClock>();
  const auto mono = clock->now();
  clock->set_wall_ms(5'000);
  EXPECT_EQ(clock->now(), mono);
  EXPECT_EQ(clock->unix_ms(), 5'000);
  clock->advance(1500ms);
  EXPECT_EQ(clock->now() - mono, 1500ms);
  EXPECT_EQ(clock->unix_ms(), 6'500);
  EXPECT_EQ(clock->unix_seconds(), 6u);
  // A wall clock before 1970 reads as 0.
  clock->set_wall_ms(-20);
  EXPECT_EQ(clock->unix_ms(), 0);
  EXPECT_EQ(clock->unix_seconds(), 0u);
}

// Each timer is armed at an offset from now; after the moves, the ones due
// have run once, on the timer's executor, and no others; only the ones not
// due, cancelled or replaced still show as armed for their time.
TEST(ManualClock, TimersRunWhenTimeReachesThem) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> arm;  // one arming after another, same timer
    std::vector<std::chrono::milliseconds> moves;
    bool cancel = false;
    bool destroy = false;
    int runs;
    int after_an_hour;  // once more time has passed: a timer runs at most once
    bool waiting;       // still armed for its last time after the moves
  };
  const Case cases[] = {
      {"due", {10ms}, {10ms}, false, false, 1, 1, false},
      {"not yet", {10ms}, {9ms}, false, false, 0, 1, true},
      {"in two moves", {10ms}, {5ms, 5ms}, false, false, 1, 1, false},
      {"already past", {-1ms}, {}, false, false, 1, 1, false},
      {"re-arming replaces", {10ms, 30ms}, {20ms}, false, false, 0, 1, true},
      {"re-armed runs later", {10ms, 30ms}, {30ms}, false, false, 1, 1, false},
      {"cancelled", {10ms}, {10ms}, true, false, 0, 0, false},
      {"cancelled before its time", {10ms}, {}, true, false, 0, 0, false},
      {"timer gone", {10ms}, {10ms}, false, true, 0, 0, false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    const auto start = clock->now();
    auto timer = clock->timer(io.get_executor());
    int runs = 0;
    for (auto at : c.arm) timer->arm(clock->now() + at, [&] { ++runs; });
    if (c.cancel) timer->cancel();
    if (c.destroy) timer.reset();
    for (auto d : c.moves) clock->advance(d);
    EXPECT_EQ(clock->armed_for(start + c.arm.back()), c.waiting) << c.name;
    if (c.arm.size() > 1) {
      EXPECT_FALSE(clock->armed_for(start + c.arm.front())) << c.name << ": replaced";
    }
    // Nothing runs outside the executor.
    EXPECT_EQ(runs, 0) << c.name;
    io.run();
    EXPECT_EQ(runs, c.runs) << c.name;
    clock->advance(1h);
    io.restart();
    io.run();
    EXPECT_EQ(runs, c.after_an_hour) << c.name;
  }
}

// A thread without an executor pauses on the clock: it goes on once the
// clock has moved past its time, and the test sees it arrive.
TEST(ManualClock, APausedThreadGoesOnWhenTheClockPassesItsTime) {
  auto clock = std::make_shared<ManualClock>();
  std::mutex m;
  std::condition_variable cv;
  std::vector<TimePoint> armed;
  clock->on_arm([&](TimePoint at) {
    std::lock_guard lock(m);
    armed.push_back(at);
    cv.notify_all();
  });
  pause(*clock, 0s);
  pause(*clock, -1s);
  EXPECT_TRUE(armed.empty()) << "no time to wait, no timer";

  const auto start = clock->now();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    pause(*clock, 10s);
    woke = true;
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !armed.empty(); });
  }
  EXPECT_EQ(armed, std::vector<TimePoint>{start + 10s});
  clock->advance(9s);
  EXPECT_FALSE(woke) << "nothing is due after 9 s";
  clock->advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(SystemClock, IsOneClockForEveryone) {
  auto clock = system_clock();
  EXPECT_EQ(clock, system_clock());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_GE(clock->now(), before);
  EXPECT_GT(clock->unix_ms(), 1'600'000'000'000);
}

}  // namespace
}  // namespace korvan
