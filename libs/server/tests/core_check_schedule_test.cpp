// Who runs the password checks, on a made-up machine: time and CPU time move
// only as a case says, so each rule shows without threads or sleeping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvan/server/core/check_schedule.hpp"

namespace korvan::password {
namespace {

using namespace std::chrono_literals;
using Kind = CheckSchedule::Step::Kind;

// The clocks a schedule is handed: wall time, the process's CPU time and each
// low worker thread's.
struct Machine {
  explicit Machine(std::size_t low, int cpus = 4) : thread(low), cpus(cpus) {}
  TimePoint now{std::chrono::hours(1)};
  CpuTime process{};
  std::vector<CpuTime> thread;
  int cpus;

  Readings read() const { return {now, process, cpus}; }
  // `wall` passes; each low thread runs `low_cpu` of it and the whole process `process_cpu`.
  void pass(CpuTime wall, CpuTime low_cpu, CpuTime process_cpu) {
    now += wall;
    for (auto& t : thread) t += low_cpu;
    process += process_cpu;
  }
};

struct StarveCase {
  std::string name;
  int cpus;
  CpuTime wall, low_cpu, process_cpu;
  bool starved;
};

TEST(CheckSchedule, ACheckIsStarvedOnlyWhenOtherProgramsHoldItOff) {
  const std::vector<StarveCase> cases = {
      {"no CPU, not long enough yet", 4, kStarvedAfter - 1ms, 0ms, 0ms, false},
      {"no CPU for the whole wait", 4, kStarvedAfter, 0ms, 0ms, true},
      {"a quarter of its time on a CPU", 4, 600ms, 150ms, 150ms, false},
      {"less than a quarter", 4, 600ms, 149ms, 149ms, true},
      // The server's own io threads hold it off: helpers would take their CPU.
      {"the process uses half of its CPUs", 4, 600ms, 0ms, 1200ms, false},
      {"the process uses less than half", 4, 600ms, 0ms, 1199ms, true},
      {"one CPU, half of it the process's", 1, 1s, 0ms, 500ms, false},
      {"one CPU, less than half", 1, 1s, 0ms, 400ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(1, c.cpus);
    CheckSchedule s(1);
    s.low_began(0, m.thread[0], m.read());
    m.pass(c.wall, c.low_cpu, c.process_cpu);
    const auto step = s.helper_step(true, m.read(), m.thread);
    EXPECT_EQ(step.kind, c.starved ? Kind::run_again : Kind::look_later);
    EXPECT_EQ(s.helping(), c.starved);
    EXPECT_EQ(s.low_takes(true), !c.starved);
  }
}

TEST(CheckSchedule, HelpersTakeNothingWhileTheLowChecksGetTheirCpu) {
  Machine m(2);
  CheckSchedule s(2);
  s.low_began(0, m.thread[0], m.read());
  s.low_began(1, m.thread[1], m.read());
  // Queued checks wait for the low workers however long, while those run.
  for (int look = 0; look < 50; ++look) {
    m.pass(kHelperLook, kHelperLook / 2, kHelperLook);
    EXPECT_EQ(s.helper_step(true, m.read(), m.thread).kind, Kind::look_later) << look;
  }
  EXPECT_FALSE(s.helping());
  EXPECT_TRUE(s.low_takes(true));
  EXPECT_FALSE(s.low_takes(false));
}

TEST(CheckSchedule, EachStarvedCheckRunsAgainOnceBeforeTheQueuedOnes) {
  Machine m(2);
  CheckSchedule s(2);
  s.low_began(0, m.thread[0], m.read());
  m.pass(10ms, 0ms, 0ms);
  s.low_began(1, m.thread[1], m.read());
  m.pass(kStarvedAfter, 0ms, 0ms);
  std::vector<CheckSchedule::Step> steps;
  for (int i = 0; i < 4; ++i) steps.push_back(s.helper_step(true, m.read(), m.thread));
  ASSERT_EQ(steps[0].kind, Kind::run_again);
  EXPECT_EQ(steps[0].slot, 0u);
  ASSERT_EQ(steps[1].kind, Kind::run_again);
  EXPECT_EQ(steps[1].slot, 1u);
  EXPECT_EQ(steps[2].kind, Kind::run_next);
  EXPECT_EQ(steps[3].kind, Kind::run_next);
  // The low workers leave the queue to the helpers meanwhile.
  EXPECT_FALSE(s.low_takes(true));
  // Nothing queued and both taken: a helper only looks again later.
  EXPECT_EQ(s.helper_step(false, m.read(), m.thread).kind, Kind::look_later);
}

TEST(CheckSchedule, HelpingEndsWhenACheckEndsWithNoneQueued) {
  Machine m(1);
  CheckSchedule s(1);
  s.low_began(0, m.thread[0], m.read());
  m.pass(kStarvedAfter, 0ms, 0ms);
  ASSERT_EQ(s.helper_step(true, m.read(), m.thread).kind, Kind::run_again);
  s.check_ended(true);
  EXPECT_TRUE(s.helping());
  s.check_ended(false);
  EXPECT_FALSE(s.helping());
  EXPECT_TRUE(s.low_takes(true));
  // While the held check stays starved, a check queued again is the helpers'.
  m.pass(kHelperLook, 0ms, 0ms);
  EXPECT_EQ(s.helper_step(true, m.read(), m.thread).kind, Kind::run_next);
  EXPECT_FALSE(s.low_takes(true));
  // Once it has ended the low workers take the queue again.
  s.low_ended(0);
  s.check_ended(false);
  EXPECT_EQ(s.helper_step(true, m.read(), m.thread).kind, Kind::look_later);
  EXPECT_TRUE(s.low_takes(true));
}

TEST(CheckSchedule, AHelperWatchesOnlyWhatItMayYetTake) {
  struct Case {
    std::string name;
    bool running, taken_over, queued, wakes;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, false, false},
      {"a check queued", false, false, true, true},
      {"a low check running", true, false, false, true},
      {"a low check a helper runs again", true, true, false, false},
      {"that and a check queued", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(1);
    CheckSchedule s(1);
    if (c.running) s.low_began(0, m.thread[0], m.read());
    if (c.taken_over) {
      m.pass(kStarvedAfter, 0ms, 0ms);
      ASSERT_EQ(s.helper_step(false, m.read(), m.thread).kind, Kind::run_again);
    }
    EXPECT_EQ(s.helper_wakes(c.queued), c.wakes);
  }
}

TEST(CheckSchedule, ACheckStepsAsideOnlyAfterRunningAWhile) {
  EXPECT_FALSE(steps_aside(0ns));
  EXPECT_FALSE(steps_aside(kRunsAtLeast - 1ns));
  EXPECT_TRUE(steps_aside(kRunsAtLeast));
  // Asked every kGiveWayEvery: one on the CPU whole steps aside each time
  // (a woken io thread waits no longer than that), one held to a small
  // share of it still runs kRunsAtLeast between two steps aside.
  for (int percent : {100, 30, 1}) {
    SCOPED_TRACE(percent);
    CpuTime cpu{}, at_last{};
    int asides = 0;
    for (int ring = 0; ring < 1000; ++ring) {
      cpu += std::chrono::duration_cast<CpuTime>(kGiveWayEvery) * percent / 100;
      if (steps_aside(cpu - at_last)) {
        at_last = cpu;
        ++asides;
      }
    }
    if (percent == 100) {
      EXPECT_EQ(asides, 1000);
    }
    EXPECT_LE(asides * kRunsAtLeast, cpu);
  }
}

}  // namespace
}  // namespace korvan::password
