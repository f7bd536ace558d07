#pragma once
// Waiting for a child process to end on the kernel's word (a pidfd that
// becomes readable at its exit), bounded by a deadline instead of polling.
#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

namespace korvan::test {

// The child's wait status once it has ended, or none while it still runs
// after `limit`. The child is reaped when it has ended.
inline std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r >= 0 || errno != EINTR) break;
    }
    ::close(fd);
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) return status;
  return std::nullopt;
}

}  // namespace korvan::test
