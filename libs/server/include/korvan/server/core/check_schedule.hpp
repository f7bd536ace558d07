#pragma once
// Who runs the server's password checks, and when: the low workers (batch
// class, nice 19) and the helpers at the ordinary nice that step in while
// other programs hold the low ones off the CPU. The threads, the queue, the
// timers and the signals that carry it out are the checks' own
// (password.cpp); this decides. It reads no clock: the caller hands in its
// readings (its monotonic time, the process's CPU time, each low worker
// thread's CPU time). Not thread-safe: it lives under the checks' lock.
//
// What it keeps:
//  - A low worker takes the next queued check unless the helpers are taking
//    them; the helpers take none while no check is starved.
//  - A running low check is starved only when, kStarvedAfter or more since
//    it began, it has had less than a quarter of that time on a CPU while
//    the process used less than half of the CPUs it may run on. A server
//    busy with its own calls never wakes the helpers: they would take their
//    CPU from the io threads.
//  - While helping, a helper runs each starved check again at most once
//    (the first answer counts), before any queued check, and then the
//    queued ones, which no low worker takes meanwhile; the helping ends as
//    soon as a check ends with none queued.
//  - With as many helpers as low workers, at most twice that many checks
//    hold their memory at once, and a stuck low check never keeps a helper
//    waiting: a helper with nothing to take looks again after kHelperLook.
//  - A low check filling its memory is asked to step aside for kStepAside
//    every kGiveWayEvery, and does only after it ran kRunsAtLeast on a CPU
//    since it last did: it always makes progress, however often it is asked.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "korvan/base/clock.hpp"

namespace korvan::password {

using CpuTime = std::chrono::nanoseconds;

inline constexpr auto kStarvedAfter = std::chrono::milliseconds(500);
inline constexpr auto kHelperLook = std::chrono::milliseconds(100);
inline constexpr auto kGiveWayEvery = std::chrono::microseconds(500);
inline constexpr auto kRunsAtLeast = std::chrono::microseconds(400);
inline constexpr auto kStepAside = std::chrono::microseconds(20);

// A low check asked to step aside, having run `ran` on a CPU since it last did.
constexpr bool steps_aside(CpuTime ran) { return ran >= kRunsAtLeast; }

// The caller's clocks, read now.
struct Readings {
  TimePoint now{};
  CpuTime process{};  // the process's CPU time
  int cpus = 1;       // the CPUs the process may run on
};

class CheckSchedule {
 public:
  explicit CheckSchedule(std::size_t low_workers) : low_(low_workers) {}

  // ---- low workers ----
  bool low_takes(bool queued) const { return queued && !helping_; }
  // Low worker `slot` took a check; `thread_cpu` is its thread's CPU time.
  void low_began(std::size_t slot, CpuTime thread_cpu, const Readings& r);
  void low_ended(std::size_t slot) { low_[slot] = {}; }
  bool low_running(std::size_t slot) const { return low_[slot].busy; }

  // ---- helpers ----
  // Something for a helper to watch: a check queued, or a low one running
  // that no helper runs yet.
  bool helper_wakes(bool queued) const;
  struct Step {
    enum class Kind { run_again, run_next, look_later } kind = Kind::look_later;
    std::size_t slot = 0;  // run_again: the low worker whose check to run
  };
  // What a helper does now. thread_cpu holds each low worker thread's CPU
  // time, read for those running (low_running).
  Step helper_step(bool queued, const Readings& r, std::span<const CpuTime> thread_cpu);

  // ---- any runner ----
  // A check ended, low or helper's; `queued`: checks wait still.
  void check_ended(bool queued) {
    if (!queued) helping_ = false;
  }
  bool helping() const { return helping_; }

 private:
  struct Low {
    bool busy = false;
    bool taken_over = false;  // a helper runs it again
    TimePoint since{};
    CpuTime cpu_at_start{}, process_at_start{};
  };
  // The first starved low check (with `untaken`, of those no helper runs).
  std::optional<std::size_t> starved(bool untaken, const Readings& r, std::span<const CpuTime> thread_cpu) const;

  std::vector<Low> low_;
  bool helping_ = false;
};

}  // namespace korvan::password
