// The service's run in a child process each (the can-restart mark is
// process-wide), in a network namespace of its own: under the service
// manager a restart is allowed and ends the process with exit code 75.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "admin_fixture.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/host/run.hpp"
#include "korvan/server/host/service.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/testing/router_netns.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// Carries the parent's folder to the child process, which inherits the environment but none of the
// parent's objects.
constexpr const char* kFolderVariable = "KORVAN_SERVICE_TEST_FOLDER";

// SetUp runs in both processes. In the parent it fills own, home and folder; in the child it fills
// folder alone.
class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    // In this style the child is the test program started again, which runs this test from the
    // beginning, SetUp included, up to EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Already set means this is the child: it uses the parent's folder and must not make another
    // or save the settings again.
    if (const char* inherited = std::getenv(kFolderVariable)) {
      folder = inherited;
      return;
    }
    own.emplace();
    folder = own->path();
    ::setenv(kFolderVariable, folder.c_str(), 1);
    home.emplace(folder);
    auto settings = server::Settings::defaults();
    settings.port = 0;
    settings.web_port = 0;
    settings.lan = false;
    ASSERT_TRUE(server::Settings::save(settings, folder));
  }
  void TearDown() override {
    // Only the process that set the variable removes it; own is empty in the child and after a
    // skip.
    if (own) ::unsetenv(kFolderVariable);
  }
  // Members are destroyed in reverse order, so home goes before the folder it was built on.
  std::optional<TempDir> own;
  std::optional<ScopedDataHome> home;
  std::filesystem::path folder;
};

TEST_F(ServiceRun, UnderTheServiceManagerARestartEndsWithExitCode75) {
  auto run_service = [this] {
    // 126 here and 3 below differ from the expected 75, so a failed preparation cannot pass for a
    // restart.
    if (!loopback_only_network()) std::_Exit(126);
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    service::Setup setup;
    setup.data_dir = folder / "data";
    // The commands run on a thread of their own, so this callback returns at once and the service
    // carries on. The captured pointer keeps the server alive for as long as the thread uses it.
    setup.started = [](std::shared_ptr<server::Server> s) {
      std::thread([s] {
        auto status = admin::answer_json(admin::execute_as("admin", *s, command(R"({"cmd":"status"})")));
        auto can = status.find("data")->find("can_restart");
        // Goes to standard error because that is the output EXPECT_EXIT compares with its pattern.
        std::cerr << "can_restart " << (can ? json::compact(*can) : "missing") << "\n";
        auto r = admin::execute_as("admin", *s, command(R"({"cmd":"server.restart"})"));
        std::cerr << "restart " << answer(r) << "\n";
      }).detach();
    };
    std::filesystem::create_directories(folder / "data");
    std::filesystem::copy_file(folder / "server.json", folder / "data" / "server.json",
                               std::filesystem::copy_options::overwrite_existing);
    auto code = service::run(setup);
    // The service's log is copied to standard error too, since the pattern looks for its "server
    // stopping" and "server restarting".
    for (auto& l : log_tail::tail().since(0, 1000)) std::cerr << l.text << "\n";
    std::cerr << std::flush;
    // Ends the child here without running destructors or exit handlers, and so without waiting for
    // the detached thread. A run that yields no code becomes 3.
    std::_Exit(code ? *code : 3);
  };
  // The pattern also fixes the order: the restart is answered before the server stops.
  EXPECT_EXIT(run_service(), ::testing::ExitedWithCode(server::kRestartExitCode),
              "can_restart true\nrestart \\{\"data\":\\{\\},\"ok\":true\\}(.|\n)*server stopping(.|\n)*server "
              "restarting");
  // Checked by the parent, as the child never gets this far; both see the same folder.
  EXPECT_FALSE(std::filesystem::exists(folder / "data" / service::kLastErrorFile));
}

}  // namespace
}  // namespace korvan::test
