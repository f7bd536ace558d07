// The systemd glue: the started-by check, state reports to a notify socket
// of the test's own, and SIGTERM as the stop request.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvan/platform/service.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::platform::service {
namespace {

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Service, StartedOnlyWithAnInvocationId) {
  {
    ScopedEnv id("INVOCATION_ID", nullptr);
    auto r = check_started();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "not started by systemd as a service (INVOCATION_ID is not set); run without `service` instead");
  }
  {
    ScopedEnv id("INVOCATION_ID", "");
    EXPECT_FALSE(check_started());
  }
  ScopedEnv id("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(check_started());
}

TEST(Service, ReportsReachTheNotifySocket) {
  test::TempDir dir;
  auto path = dir.path() / "notify";
  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    ScopedEnv socket_env("NOTIFY_SOCKET", path.c_str());
    notify("READY=1");
    notify("STOPPING=1");
  }
  // Without the variable nothing is sent, and nothing fails.
  notify("READY=1");
  std::vector<std::string> got;
  for (;;) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, got.size() < 2 ? 10000 : 200) <= 0) break;
    char buf[256];
    auto n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.emplace_back(buf, static_cast<std::size_t>(n));
  }
  ::close(sock);
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1", "STOPPING=1"}));
}

// In a child of its own: a SIGTERM sent to a process whose other threads do
// not block it would end that process.
void stop_twice_and_exit() {
  std::mutex m;
  std::condition_variable cv;
  int stops = 0;
  auto wait_for = [&](int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return stops >= n; });
  };
  {
    StopRequests requests([&] {
      std::lock_guard lock(m);
      ++stops;
      cv.notify_all();
    });
    if (::kill(::getpid(), SIGTERM) != 0 || !wait_for(1)) std::_Exit(2);
    if (::kill(::getpid(), SIGTERM) != 0 || !wait_for(2)) std::_Exit(3);
  }
  // The mask is back as it was.
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  std::_Exit(stops == 2 && !sigismember(&now, SIGTERM) ? 0 : 4);
}

TEST(Service, EachSigtermIsAStopRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop_twice_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvan::platform::service
