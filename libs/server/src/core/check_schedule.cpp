/*
 * Decides when a helper should run a low check again because its thread gets too little CPU time,
 * or run the next queued one. low_began stores the readings that starved compares against. The
 * first starved slot switches helping_ on, and taken_over keeps a slot from being handed out
 * twice.
 */
#include "korvan/server/core/check_schedule.hpp"

#include <algorithm>

namespace korvan::password {

void CheckSchedule::low_began(std::size_t slot, CpuTime thread_cpu, const Readings& r) {
  low_[slot] = Low{true, false, r.now, thread_cpu, r.process};
}

bool CheckSchedule::helper_wakes(bool queued) const {
  return queued || std::any_of(low_.begin(), low_.end(), [](const Low& l) { return l.busy && !l.taken_over; });
}

std::optional<std::size_t> CheckSchedule::starved(bool untaken, const Readings& r,
                                                  std::span<const CpuTime> thread_cpu) const {
  for (std::size_t i = 0; i < low_.size() && i < thread_cpu.size(); ++i) {
    const Low& l = low_[i];
    if (!l.busy || (untaken && l.taken_over)) continue;
    const auto wall = std::chrono::duration_cast<CpuTime>(r.now - l.since);
    if (wall < kStarvedAfter) continue;
    // For 400 ms of wall time on 4 CPUs, the thread must have had under 100 ms and the whole
    // process under 800 ms.
    if ((thread_cpu[i] - l.cpu_at_start) * 4 < wall && (r.process - l.process_at_start) * 2 < wall * r.cpus) return i;
  }
  return std::nullopt;
}

CheckSchedule::Step CheckSchedule::helper_step(bool queued, const Readings& r, std::span<const CpuTime> thread_cpu) {
  if (!helping_) helping_ = starved(false, r, thread_cpu).has_value();
  if (helping_) {
    if (auto slot = starved(true, r, thread_cpu)) {
      low_[*slot].taken_over = true;
      return {Step::Kind::run_again, *slot};
    }
    if (queued) return {Step::Kind::run_next};
  }
  return {};
}

}  // namespace korvan::password
