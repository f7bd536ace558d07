// The service control against stand-ins for systemctl and pkexec on PATH.
#include "korvan/desktop/service.hpp"
#include "korvan/desktop/this_pc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fake_tools.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/testing/loopback_http.hpp"
#include "child_program.hpp"

namespace korvan::desktop {
namespace {

using namespace std::chrono_literals;
using Service = test::FakeTools;

// Runs the service functions against shell scripts that answer from files and log their arguments,
// so a test sets the answers, makes the call, then checks both the result and the recorded runs.
// State queries, start and stop go through the systemctl script, repair through the pkexec one.
// Higher up, service_request() and use_port() combine these with the start error file, the folder
// lock and server.json, and their JSON is compared as exact text. The fixture gives each test a
// fresh folder and restores the environment, so tests may change PATH freely.
const std::string kShowArgs = "--no-ask-password show --property=LoadState,ActiveState korvan-server.service";
// One text serves both ways systemctl reports missing rights, "Access denied" and "Interactive
// authentication required".
constexpr const char* kNoPermission =
    "no permission to start or stop the server service: run sudo korvan-server secure with your user name once";

// The load state is weighed together with the active state: "inactive" is stopped for a loaded
// unit but not_installed for one not found. A systemctl that exits with 1 and prints nothing also
// counts as not_installed, not as an error of its own.
TEST_F(Service, StateTable) {
  struct Row {
    const char* name;
    std::string show;
    int code;
    ServiceState want;
  } rows[] = {
      {"running", shown("loaded", "active"), 0, ServiceState::running},
      {"reloading counts as running", shown("loaded", "reloading"), 0, ServiceState::running},
      {"starting", shown("loaded", "activating"), 0, ServiceState::starting},
      {"stopping", shown("loaded", "deactivating"), 0, ServiceState::stopping},
      {"inactive", shown("loaded", "inactive"), 0, ServiceState::stopped},
      {"failed", shown("loaded", "failed"), 0, ServiceState::stopped},
      {"no unit file", shown("not-found", "inactive"), 0, ServiceState::not_installed},
      {"the order of the lines", "ActiveState=active\nLoadState=loaded\n", 0, ServiceState::running},
      {"no service manager to ask", "", 1, ServiceState::not_installed},
  };
  fake_systemctl();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rewrites output, error text and exit code together, so nothing of the row before carries
    // over.
    answer("show", row.show, row.code);
    EXPECT_EQ(service_query(), row.want);
  }
  // front() on an empty vector is undefined, so the test stops here if nothing was recorded.
  ASSERT_FALSE(calls("systemctl").empty());
  EXPECT_EQ(calls("systemctl").front(), kShowArgs);
}

TEST_F(Service, WithoutSystemctlNothingIsInstalled) {
  // PATH holds nothing else.
  ::setenv("PATH", bin().c_str(), 1);
  EXPECT_EQ(service_query(), ServiceState::not_installed);
  // A missing systemctl gives the same text as a missing unit, so callers have one case to show.
  auto start = service_start();
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().text(), "the server service is not installed");
}

TEST_F(Service, StartAndStopTexts) {
  struct Row {
    const char* name;
    int code;
    std::string err;
    std::string show;  // what a query after the failure finds
    const char* want;  // nullptr: success
  } rows[] = {
      {"done", 0, "", shown("loaded", "inactive"), nullptr},
      {"polkit refuses", 1,
       "Failed to start korvan-server.service: Access denied\nSee system logs and 'systemctl status' for details.\n",
       shown("loaded", "inactive"), kNoPermission},
      {"no agent to ask for a password", 1,
       "Failed to stop korvan-server.service: Interactive authentication required.\n", shown("loaded", "active"),
       kNoPermission},
      {"no such unit", 5, "Failed to start korvan-server.service: Unit korvan-server.service not found.\n",
       shown("not-found", "inactive"), "the server service is not installed"},
      {"systemctl's own message", 1, "\n  Failed to start korvan-server.service: Transaction is destructive.\n",
       shown("loaded", "inactive"), "Failed to start korvan-server.service: Transaction is destructive."},
      {"a failure without words", 3, "", shown("loaded", "inactive"), "systemctl failed (exit code 3)"},
  };
  fake_systemctl();
  // The error texts are the same for both verbs, so "Failed to start" also arrives after a stop:
  // the outcome must come from the reason and not from the verb named in it.
  for (const char* verb : {"start", "stop"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(verb) + ": " + row.name);
      answer(verb, "", row.code, row.err);
      answer("show", row.show);
      auto done = std::string(verb) == "start" ? service_start() : service_stop();
      // Known reasons become fixed texts. Other messages pass through with the surrounding white
      // space removed, and an empty one falls back to the exit code, as in "systemctl failed (exit
      // code 3)".
      if (row.want) {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().text(), row.want);
      } else {
        EXPECT_TRUE(done) << done.error().text();
      }
    }
  }
  const auto lines = calls("systemctl");
  // With --no-block systemctl returns once the job is queued, so success here does not yet mean
  // the server runs. The first recorded line is the first start; the stop is searched for because
  // queries may lie between.
  EXPECT_EQ(lines.front(), "--no-ask-password --no-block start korvan-server.service");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "--no-ask-password --no-block stop korvan-server.service"),
            lines.end());
}

TEST_F(Service, RepairOutcomes) {
  const auto program = dir_.path() / "korvan-server";
  test::write(program, "");
  // The user is named by number in the arguments, because the program itself would run as root
  // under pkexec.
  const std::string args = program.string() + " secure " + std::to_string(::getuid());
  struct Row {
    const char* name;
    const char* pkexec;  // the stand-in's script, or nullptr for none on PATH
    bool program_there;
    const char* want;  // nullptr: success
  } rows[] = {
      {"secured", "exit 0\n", true, nullptr},
      {"prompt dismissed", "exit 126\n", true, "cancelled"},
      {"secure failed", "exit 1\n", true, "korvan-server secure failed (exit code 1)"},
      {"never ends", "exec sleep 600\n", true, "korvan-server secure did not finish within a minute"},
      {"no pkexec", nullptr, true, "pkexec not found"},
      {"no server program", "exit 0\n", false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Without these two removals the row with no pkexec would find the script of the row before,
    // and the recorded runs would add up.
    std::filesystem::remove(bin() / "pkexec");
    std::filesystem::remove(bin() / "pkexec.calls");
    ::setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    // The arguments are logged before the row's own script, so a run that is cut off still leaves
    // its line.
    if (row.pkexec) tool("pkexec", "printf '%s\\n' \"$*\" >> '" + bin().string() + "/pkexec.calls'\n" + row.pkexec);
    RepairSetup setup;
    setup.server_program = row.program_there ? program : dir_.path() / "gone" / "korvan-server";
    // Only the row that hangs gets a short limit. Its error text says a minute all the same, so
    // the wording does not follow setup.wait.
    setup.wait = std::string_view(row.name) == "never ends" ? 300ms : 20000ms;
    auto done = repair_access(setup);
    // A missing program is found before pkexec is started, so the user would not be asked for a
    // password in vain; the empty call list shows it.
    if (!row.program_there) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), setup.server_program.string() + " not found");
      EXPECT_TRUE(calls("pkexec").empty());
      continue;
    }
    if (row.want) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), row.want);
    } else {
      EXPECT_TRUE(done) << done.error().text();
    }
    if (row.pkexec) {
      // Exactly one line: a failed or dismissed prompt is not tried again.
      EXPECT_EQ(calls("pkexec"), std::vector<std::string>{args});
    }
  }
}

TEST_F(Service, AProgramPastItsTimeIsEnded) {
  // The stand-in would print after a minute; its end closes the output at once.
  tool("slow", "sleep 60; echo late\n");
  auto start = std::chrono::steady_clock::now();
  auto run = run_program({"slow"}, 100ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, RunFailure::Kind::timed_out);
  // The shell waits on sleep as a child that shares its output pipe. Ending the shell alone could
  // leave the pipe open for the full 60 s, so staying under 30 s shows that the child does not
  // hold up the return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // Output beyond the limit is read and dropped, so a chatty program ends.
  tool("chatty", "head -c 1000000 /dev/zero; echo oops >&2; exit 4\n");
  // A million bytes are far more than a pipe holds. If reading stopped at the limit, head would
  // block and the script would never reach its exit code.
  auto chatty = run_program({"chatty"});
  ASSERT_TRUE(chatty);
  EXPECT_EQ(chatty->exit_code, 4);
  // The first 65536 bytes are kept; the error output is collected separately and arrives whole.
  EXPECT_EQ(chatty->out.size(), 64u * 1024);
  EXPECT_EQ(chatty->err, "oops\n");
}

// Object and array forms give the same result, and a missing or null suggestion is accepted in the
// object. Otherwise the reading is strict: a repeated key, trailing text or a port of 65536 makes
// the whole file count as absent, so no half-read error reaches the page.
TEST_F(Service, StartErrorFileTable) {
  struct Row {
    const char* name;
    const char* text;  // nullptr: no file
    std::optional<StartError> want;
  } rows[] = {
      {"object", R"({"code":"port_in_use","port":33700,"suggest":33710})", StartError{"port_in_use", 33700, 33710}},
      {"array", R"( ["port_in_use", 33700, 33710] )", StartError{"port_in_use", 33700, 33710}},
      {"no suggestion", R"({"code":"port_in_use","port":33700})", StartError{"port_in_use", 33700, std::nullopt}},
      {"null suggestion", "{\"code\":\"port_in_use\",\"port\":33700,\"suggest\":null}\n",
       StartError{"port_in_use", 33700, std::nullopt}},
      {"other keys pass", R"({"at":1,"code":"port_in_use","port":1,"suggest":2})", StartError{"port_in_use", 1, 2}},
      {"trailing text", R"({"code":"port_in_use","port":33700,"suggest":null}x)", std::nullopt},
      {"no port", R"({"code":"port_in_use","suggest":33710})", std::nullopt},
      {"a key twice", R"({"code":"port_in_use","port":1,"port":2})", std::nullopt},
      {"port out of range", R"({"code":"port_in_use","port":65536})", std::nullopt},
      {"short array", R"(["port_in_use", 33700])", std::nullopt},
      {"not JSON", "port_in_use", std::nullopt},
      {"no file", nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The last row writes no file and would otherwise read the one left by the row before.
    std::filesystem::remove(server_dir() / "start-error.json");
    if (row.text) test::write(server_dir() / "start-error.json", row.text);
    EXPECT_EQ(read_start_error(server_dir()), row.want);
  }
}

// A recorded start error is shown while the service is starting or not installed, and hidden once
// it runs. It thus also reports a server started without the service.
TEST_F(Service, StatusRequestTable) {
  const std::string failed = R"({"code":"port_in_use","port":33700,"suggest":33710})";
  struct Row {
    const char* name;
    const char* action;
    std::string show;
    bool file;
    const char* want;
  } rows[] = {
      {"nothing installed", "status", shown("not-found", "inactive"), false,
       R"({"hosted":false,"installed":false,"start_error":null,"state":"not_installed"})"},
      {"a standalone server's failure", "status", shown("not-found", "inactive"), true,
       R"({"hosted":false,"installed":false,"start_error":{"code":"port_in_use","port":33700,"suggest":33710},"state":"not_installed"})"},
      {"running hides an old failure", "status", shown("loaded", "active"), true,
       R"({"hosted":false,"installed":true,"start_error":null,"state":"running"})"},
      {"a start still under way", "start", shown("loaded", "activating"), true,
       R"({"hosted":false,"installed":true,"start_error":{"code":"port_in_use","port":33700,"suggest":33710},"state":"starting"})"},
      {"stopped", "stop", shown("loaded", "inactive"), false, R"({"hosted":false,"installed":true,"start_error":null,"state":"stopped"})"},
  };
  fake_systemctl();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(server_dir() / "start-error.json");
    if (row.file) test::write(server_dir() / "start-error.json", failed);
    answer("show", row.show);
    auto got = service_request(row.action);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(json::compact(*got), row.want);
  }
}

// The main window's hosted server has no admin API; the Boss Room tells it
// by the lock it holds on the folder it hosts in.
TEST_F(Service, AServerHeldInTheHostedFolderIsToldApart) {
  fake_systemctl();
  answer("show", shown("not-found", "inactive"));
  std::filesystem::create_directories(server_dir());
  {
    // The lock lasts as long as this object. Leaving the block releases it, and the second request
    // must then say false although the folder is the same. Hosting is independent of the service,
    // hence true beside "not_installed".
    auto held = paths::lock_data_dir(server_dir());
    ASSERT_TRUE(held);
    auto got = service_request("status");
    ASSERT_TRUE(got);
    EXPECT_EQ(json::compact(*got), R"({"hosted":true,"installed":false,"start_error":null,"state":"not_installed"})");
  }
  auto got = service_request("status");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->find("hosted")->as_bool(), false) << "a lock file left behind holds nothing";
}

TEST_F(Service, ARefusedStopAnswersItsErrorAndNoState) {
  fake_systemctl();
  state("loaded", "active");
  answer("stop", "", 1, "Failed to stop korvan-server.service: Access denied\n");
  auto got = service_request("stop");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), kNoPermission);
  // The refusal is settled by systemctl's error text, so one run is enough and the caller gets the
  // error in place of a state.
  EXPECT_EQ(verbs(), (std::vector<std::string>{"stop"})) << "no query after the refusal";
}

TEST_F(Service, TheSummaryIsNullUnlessTheServiceRunsAndAnswers) {
  fake_systemctl();
  struct Row {
    const char* name;
    std::string show;
  } rows[] = {
      {"stopped: the admin API is not asked", shown("loaded", "inactive")},
      {"not installed", shown("not-found", "inactive")},
      {"running without admin.key", shown("loaded", "active")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    answer("show", row.show);
    // Asked once with a deadline and once with the default; a null value stands for each reason
    // there is no summary, so the caller needs no error handling.
    EXPECT_TRUE(this_pc_summary(2s).is_null());
    EXPECT_TRUE(this_pc_summary().is_null());
  }
  // Only the running service's calls were made, and failed.
  auto log = read_or_empty(call_log());
  // Six calls are made over the three rows, but only the two for the running service get as far as
  // the admin API and leave a line each.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("status: offline\n"), std::string::npos) << log;
}

// use_port while the service does not run: the port goes into its server.json.
TEST_F(Service, UsePortOfAServiceThatDoesNotRun) {
  fake_systemctl();
  // A failed unit counts as stopped, which sends use_port() to the settings file and not to the
  // admin API.
  state("loaded", "failed");
  test::write(server_dir() / "start-error.json", R"({"code":"port_in_use","port":33700,"suggest":33710})");
  auto got = use_port(33710);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(json::compact(*got), R"({"hosted":false,"installed":true,"start_error":null,"state":"stopped"})");
  // The first query picks the way, the last one supplies the answer; no stop is needed between
  // them.
  EXPECT_EQ(verbs(), (std::vector<std::string>{"show", "start", "show"}));
  auto settings = server::Settings::load(server_dir());
  ASSERT_TRUE(settings);
  // Read back with the server's own loader, which shows that the written file is one the server
  // accepts.
  EXPECT_EQ(settings->port, 33710);

  // A port set_port refuses is the answer, and nothing is started.
  std::filesystem::remove(bin() / "systemctl.calls");
  // The log was just removed, so the verbs below belong to this call: one query, then the refusal,
  // and no start with a port that was not stored.
  auto refused = use_port(80);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().text().empty());
  EXPECT_EQ(verbs(), (std::vector<std::string>{"show"}));
}

}  // namespace
}  // namespace korvan::desktop
