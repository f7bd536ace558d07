// What an audio thread gets under each limit a system may set: the test runs
// each case in a child that takes the limits and then gives up root, as a
// user's desktop session runs.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "korvan/platform/thread_priority.hpp"

namespace korvan::platform {
namespace {

struct Limits {
  const char* name;
  bool keep_root;  // keeps the rights to any priority
  rlim_t rtprio;  // RLIMIT_RTPRIO
  rlim_t nice;    // RLIMIT_NICE: the least nice value allowed is 20 minus this
  ThreadPriority got;
  int policy;  // of the calling thread afterwards
  int priority;  // its real-time priority
  int nice_value;
};

int nice_of_this_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

constexpr int kCannotSetLimits = 77;

// Runs in the child; each failed check is its own exit code.
int child(const Limits& c) {
  const rlimit rt{c.rtprio, c.rtprio}, nice{c.nice, c.nice};
  // Raising a hard limit takes CAP_SYS_RESOURCE, which a container may lack.
  if (::setrlimit(RLIMIT_RTPRIO, &rt) != 0 || ::setrlimit(RLIMIT_NICE, &nice) != 0) return kCannotSetLimits;
  if (!c.keep_root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 11;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 0) != 0) return 12;
  if (raise_this_thread() != c.got) return 13;
  if ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != c.policy) return 14;
  if (nice_of_this_thread() != c.nice_value) return 15;
  if (c.policy == SCHED_RR) {
    sched_param p{};
    if (::sched_getparam(0, &p) != 0 || p.sched_priority != c.priority) return 16;
    // Threads the audio thread starts stay ordinary.
    int inherited = -1;
    std::thread([&] { inherited = ::sched_getscheduler(0); }).join();
    if (inherited != SCHED_OTHER) return 17;
  }
  // Asking again keeps what was got.
  if (raise_this_thread() != c.got) return 18;
  return 0;
}

TEST(ThreadPriority, TakesWhatTheLimitsAllow) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the limits of each case needs root";
  const Limits cases[] = {
      {"root's rights, no limits", true, 0, 0, ThreadPriority::realtime, SCHED_RR, kAudioRealtimePriority, 0},
      {"real time within RLIMIT_RTPRIO", false, 10, 0, ThreadPriority::realtime, SCHED_RR, kAudioRealtimePriority, 0},
      {"real time at exactly the priority asked for", false, kAudioRealtimePriority, 0, ThreadPriority::realtime,
       SCHED_RR, kAudioRealtimePriority, 0},
      {"RLIMIT_RTPRIO below it: real time at the limit", false, 2, 40, ThreadPriority::realtime, SCHED_RR, 2, 0},
      {"no real time: the nice value instead", false, 0, 40, ThreadPriority::raised, SCHED_OTHER, 0, kAudioNice},
      {"the nice value as far as RLIMIT_NICE goes", false, 0, 25, ThreadPriority::raised, SCHED_OTHER, 0, -5},
      {"nothing allowed: left as it was", false, 0, 0, ThreadPriority::normal, SCHED_OTHER, 0, 0},
      {"RLIMIT_NICE only allowing what it has", false, 0, 20, ThreadPriority::normal, SCHED_OTHER, 0, 0},
  };
  std::string not_run;
  for (const Limits& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(child(c));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotSetLimits) {
      not_run += std::string("\n  ") + c.name;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  if (!not_run.empty()) std::printf("without CAP_SYS_RESOURCE these limits could not be set:%s\n", not_run.c_str());
}

}  // namespace
}  // namespace korvan::platform
