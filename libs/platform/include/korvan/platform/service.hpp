#pragma once
// The systemd side of running as a service: whether the service manager
// started us, the state reports it waits for, and its stop request (SIGTERM).
#include <signal.h>

#include <functional>
#include <string_view>
#include <thread>

#include "korvan/base/expected.hpp"
#include "korvan/platform/error.hpp"

namespace korvan::platform::service {

// systemd sets INVOCATION_ID for every process of a unit it starts; the text
// of the failure says what to do instead.
expected<void, PlatformError> check_started();

// One state report for the service manager, such as "READY=1" or
// "STOPPING=1"; without NOTIFY_SOCKET nothing is sent. A failed report is
// not the service's failure, so nothing is returned.
void notify(std::string_view state);

// Takes SIGTERM away from the rest of the process and calls `on_stop` on a
// thread of its own for each one that arrives. Make it before any other
// thread is started, so that they all inherit the blocked signal; the
// making thread's mask is put back when it goes.
class StopRequests {
 public:
  explicit StopRequests(std::function<void()> on_stop);
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

 private:
  sigset_t before_{};
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace korvan::platform::service
