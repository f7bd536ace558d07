/*
 * Ties the process to systemd: it checks for a service start, passes state texts to sd_notify and
 * turns SIGTERM into a call of `on_stop`. StopRequests blocks the signal and reads it from a
 * signalfd on its own thread, which an eventfd ends.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvan/platform/service.hpp"

namespace korvan::platform::service {

expected<void, PlatformError> check_started() {
  const char* id = std::getenv("INVOCATION_ID");
  if (id != nullptr && *id != '\0') return {};
  return unexpected(PlatformError::service(
      "not started by systemd as a service (INVOCATION_ID is not set); run without `service` instead"));
}

void notify(std::string_view state) {
  std::string text(state);
  (void)::sd_notify(0, text.c_str());
}

// Create this before other threads, which inherit the mask; a thread with SIGTERM unblocked could
// still receive it the ordinary way.
StopRequests::StopRequests(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, &before_);
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started after the mask is set, so this thread has SIGTERM blocked too.
  thread_ = std::thread([this, on_stop = std::move(on_stop)] {
    for (;;) {
      pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked first, so teardown wins over a pending stop request.
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) on_stop();
      }
    }
  });
}

// Must run on the constructing thread, whose mask it restores, and never inside `on_stop`, as it
// joins that thread.
StopRequests::~StopRequests() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(signal_fd_);
  ::close(wake_fd_);
  ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

}  // namespace korvan::platform::service
