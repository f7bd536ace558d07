// Stopping and restarting a running server from its administration: the
// whole program run on a temporary folder, in a child process each, since
// the can-restart mark is process-wide and never cleared.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <iostream>
#include <sstream>
#include <thread>

#include "admin_fixture.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/host/run.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

// The caller's stream is kept as a pointer in the options, so it must live until the server run
// has ended. Web, LAN and admin are all switched off here, which is where the false and null
// values in the problem report test come from.
server::RunOptions loopback_options(std::ostream& out) {
  server::RunOptions o;
  // Port 0 lets the system pick a free port, so a run does not depend on a particular port being
  // unused.
  o.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  o.no_web = true;
  o.no_lan = true;
  o.no_admin = true;
  o.out = &out;
  return o;
}

// Runs the server in this (child) process and exits with its exit code,
// telling stderr what the log and the command answers said.
[[noreturn]] void run_and_exit(const std::filesystem::path& folder,
                               std::function<void(std::shared_ptr<server::Server>)> started,
                               std::function<void(server::RunOptions&)> change = {}) {
  // Comes before the run, because the loop below prints what the tail collected and the death
  // tests match their patterns against those lines.
  log_tail::feed_from_log();
  std::ostringstream banner;
  auto options = loopback_options(banner);
  // Applied after the defaults, so a test can override them, and before the callback is set, so a
  // change cannot replace it.
  if (change) change(options);
  options.started = std::move(started);
  auto result = server::run(options, folder);
  // Log lines reach stderr only once the run has returned, while a test's own callback writes
  // there during the run. That is why the patterns expect "answer" ahead of "server stopping".
  for (auto& l : log_tail::tail().since(0, 1000)) std::cerr << l.text << "\n";
  if (result.error) std::cerr << "error: " << *result.error << "\n";
  std::cerr << std::flush;
  // Ends the process without running destructors or exit handlers, so a detached thread that is
  // still busy never meets half-destroyed statics. The exit code goes straight to EXPECT_EXIT.
  std::_Exit(result.exit_code);
}

// Gives one "who action" string per line that parses, in file order, and skips lines that do not.
// A file that cannot be opened gives an empty vector, so callers check the size before they index
// from the end.
std::vector<std::string> actions(const std::filesystem::path& folder) {
  std::ifstream in(folder / "blackbox.jsonl");
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) {
    auto v = json::parse(l);
    if (v) out.push_back(v->find("who")->as_string() + " " + v->find("action")->as_string());
  }
  return out;
}

// The child of a death test runs the test body again from the start; it
// finds the parent's folder in the environment.
constexpr const char* kFolderVariable = "KORVAN_ADMIN_STOP_FOLDER";

// Parent and child both run SetUp. The parent makes the folder and publishes its path; the child,
// which starts the test binary anew, takes the path over. Both therefore work on one folder, and
// the parent can read what the child's server left there.
class AdminStop : public ::testing::Test {
 protected:
  void SetUp() override {
    // This style starts the binary again instead of only forking, so the child has fresh statics
    // and a SetUp of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In the child this leaves own empty, so the child neither makes a second folder nor owns the
    // parent's.
    if (const char* inherited = std::getenv(kFolderVariable)) {
      folder = inherited;
    } else {
      own.emplace();
      folder = own->path();
      ::setenv(kFolderVariable, folder.c_str(), 1);
      home.emplace(folder);
    }
  }
  void TearDown() override {
    // Without this the next test in the same process would find the variable, take itself for a
    // child and work on the previous test's folder.
    if (own) ::unsetenv(kFolderVariable);
  }
  // Declared before home, so home is destroyed first, while the folder's owner still exists.
  std::optional<TempDir> own;
  // Set before the child starts, so it inherits it.
  std::optional<ScopedDataHome> home;
  std::filesystem::path folder;
};

TEST_F(AdminStop, RestartFromAnotherThreadEndsWithExitCode75) {
  EXPECT_EXIT(run_and_exit(folder,
                           [](std::shared_ptr<server::Server> s) {
                             // Set inside the child only, so the parent and the other tests stay
                             // without the mark.
                             server::mark_can_restart();
                             // The thread is detached and holds its own shared pointer: the
                             // callback returns at once, and the server object stays alive while
                             // the command runs.
                             std::thread([s] {
                               auto r = admin::execute_as("Boss (remote)", *s, command(R"({"cmd":"server.restart"})"));
                               std::cerr << "answer " << answer(r) << "\n";
                             }).detach();
                           }),
              ::testing::ExitedWithCode(server::kRestartExitCode),
              "answer \\{\"data\":\\{\\},\"ok\":true\\}(.|\n)*server stopping(.|\n)*server restarting");
  auto a = actions(folder);
  // Entries are counted from the end, because what the start of the server writes comes before
  // them.
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[a.size() - 2], "Boss (remote) server.restart");
  EXPECT_EQ(a.back(), "server server.stopped");
}

TEST_F(AdminStop, WithoutTheMarkRestartIsRefusedAndTheServerRunsOn) {
  EXPECT_EXIT(run_and_exit(folder,
                           [](std::shared_ptr<server::Server> s) {
                             // One thread sends all three commands in turn, which fixes the order
                             // of the two printed answers that the pattern relies on.
                             std::thread([s] {
                               std::cerr << "restart " << answer(run(*s, R"({"cmd":"server.restart"})")) << "\n";
                               // Still running: the channel is made, then a stop ends it normally.
                               std::cerr << "create " << answer(run(*s, R"({"cmd":"channel.create","name":"On"})"))
                                         << "\n";
                               (void)run(*s, R"({"cmd":"server.stop"})");
                             }).detach();
                           }),
              ::testing::ExitedWithCode(0),
              "restart \\{\"error\":\"refused\",\"message\":\"this server cannot restart itself; stop it and start "
              "it again\",\"ok\":false\\}\ncreate \\{\"data\":\\{\"id\":3\\},\"ok\":true\\}");
  auto a = actions(folder);
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(a[a.size() - 3], "admin channel.create");
  EXPECT_EQ(a[a.size() - 2], "admin server.stop");
  EXPECT_EQ(a.back(), "server server.stopped");
  // The channel made at run time must also be in the settings on disk after the child has exited.
  EXPECT_EQ(saved_settings(folder).channels, (std::vector<std::string>{"General", "On"}));
}

TEST_F(AdminStop, AStopRaisedBeforeTheWaitStillStops) {
  // The command runs inside the callback itself, not in a thread, so the stop is already requested
  // when the callback returns.
  EXPECT_EXIT(run_and_exit(folder,
                           [](std::shared_ptr<server::Server> s) { (void)run(*s, R"({"cmd":"server.stop"})"); }),
              ::testing::ExitedWithCode(0), "stop requested by admin(.|\n)*server stopping");
  auto a = actions(folder);
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a[a.size() - 2], "admin server.stop");
  EXPECT_EQ(a.back(), "server server.stopped");
}

// A problem report names what this run's command line changed, not only
// what server.json stores (name "Korvan", port 33700, browsers on).
TEST_F(AdminStop, AProblemReportShowsTheSettingsTheServerRunsWith) {
  // Lies in the shared folder, so the path is the same in both processes and the parent can read
  // what the child wrote.
  const auto out = folder / "report.json";
  EXPECT_EXIT(run_and_exit(
                  folder,
                  [out](std::shared_ptr<server::Server> s) {
                    std::thread([s, out] {
                      auto r = run(*s, R"({"cmd":"problem.report","note":""})");
                      // The temporary stream closes at the end of this statement, so the file is
                      // complete before the stop is sent. A refused command leaves the word
                      // "refused", which fails to parse below and shows up in the message.
                      std::ofstream(out) << (r ? json::compact(*r) : std::string("refused"));
                      (void)run(*s, R"({"cmd":"server.stop"})");
                    }).detach();
                  },
                  [](server::RunOptions& o) {
                    o.name = "Run name";
                    o.channels = {"Talk"};
                    o.password = "pw1";
                  }),
              ::testing::ExitedWithCode(0), "");
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  auto preview = json::parse(text.str());
  ASSERT_TRUE(preview) << text.str();
  std::map<std::string, std::string> files;
  for (auto& f : preview->find("files")->as_array()) files[f.find("name")->as_string()] = f.find("text")->as_string();
  auto settings = json::parse(files["server.json"]);
  ASSERT_TRUE(settings) << files["server.json"];
  // Wanted values are compact JSON text, so strings keep their quotes: the name is compared as
  // "Run name" with the quotes included.
  const std::pair<const char*, const char*> running[] = {
      {"name", R"("Run name")"}, {"channels", R"(["Talk"])"}, {"web_port", "0"},        {"web", "null"},
      {"lan", "false"},          {"admin", "false"},          {"password_given", "true"}, {"password_hash", R"("***")"},
  };
  for (auto [key, want] : running) {
    // A key that is absent turns into "(missing)", which equals none of the wanted values, so it
    // fails with the key's name instead of dereferencing null.
    const auto* v = settings->find(key);
    EXPECT_EQ(v ? json::compact(*v) : "(missing)", want) << key;
  }
  // The bound address is masked, its port is not.
  const auto* bind = settings->find("bind");
  ASSERT_TRUE(bind && bind->is_string());
  EXPECT_TRUE(bind->as_string().starts_with("[ip]:")) << bind->as_string();
  // The mask "[ip]:" is five characters long, so "[ip]:40123" leaves "40123", which must equal the
  // port setting.
  EXPECT_EQ(bind->as_string().substr(5), json::compact(*settings->find("port")));
  EXPECT_NE(json::compact(*settings->find("port")), "33700");
  const auto& summary = files["overzicht.txt"];
  // The leading newline ties the match to the start of a line.
  EXPECT_NE(summary.find("\nLinux: "), std::string::npos) << summary;
  EXPECT_EQ(summary.find("Windows"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nPublic list: off\n"), std::string::npos) << summary;
}

}  // namespace
}  // namespace korvan::test
