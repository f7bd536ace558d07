#include "korvan/platform/thread_priority.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace korvan::platform {

ThreadPriority raise_this_thread() {
  // The policy of the calling thread only (pid 0 is the caller in Linux);
  // SCHED_RESET_ON_FORK keeps helper threads and children ordinary.
  const int wanted = std::min(kAudioRealtimePriority, ::sched_get_priority_max(SCHED_RR));
  // Without the right to any priority, RLIMIT_RTPRIO may still allow a lower one.
  rlimit limit{};
  int allowed = wanted;
  if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(wanted))
    allowed = static_cast<int>(limit.rlim_cur);
  for (const int priority : {wanted, allowed}) {
    sched_param rt{};
    rt.sched_priority = priority;
    if (priority >= 1 && ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &rt) == 0)
      return ThreadPriority::realtime;
  }
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0) return ThreadPriority::normal;
  if (now <= kAudioNice || ::setpriority(PRIO_PROCESS, tid, kAudioNice) == 0) return ThreadPriority::raised;
  // RLIMIT_NICE may allow part of the way (its soft value is 20 - the least nice).
  if (::getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const int least = 20 - static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 40));
    if (least < now && ::setpriority(PRIO_PROCESS, tid, least) == 0) return ThreadPriority::raised;
  }
  if (now < 0) return ThreadPriority::raised;
  return ThreadPriority::normal;
}

ThreadPriority raise_audio_thread() {
  const ThreadPriority got = raise_this_thread();
  static std::atomic<bool> told{false};
  if (got == ThreadPriority::normal && !told.exchange(true)) {
    static const auto log = spdlog::default_logger()->clone("korvan_platform::audio");
    log->info("audio threads run at normal priority: the system allows neither real-time scheduling "
              "(RLIMIT_RTPRIO) nor a lower nice value (RLIMIT_NICE)");
  }
  return got;
}

}  // namespace korvan::platform
