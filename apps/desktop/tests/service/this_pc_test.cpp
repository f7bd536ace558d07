// The admin API of the server on this PC: a real korvan-server, or a stand-in
// on 127.0.0.1:33703, each in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fake_tools.hpp"
#include "korvan/desktop/service.hpp"
#include "korvan/desktop/this_pc.hpp"
#include "korvan/server/api/client.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/testing/loopback_http.hpp"
#include "korvan/testing/server_program.hpp"

namespace korvan::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNoPermissionText =
    "no permission to start or stop the server service: run sudo korvan-server secure with your user name once";

class ThisPc : public test::FakeTools {
 protected:
  void SetUp() override {
    test::FakeTools::SetUp();
    if (!network_.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
    fake_systemctl();
    state("loaded", "active");
  }
  std::unique_ptr<test::Running> start_server() {
    auto server = std::make_unique<test::Running>(
        std::vector<std::string>{"--data-dir", server_dir().string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"},
        dir_.path() / "xdg");
    EXPECT_TRUE(server->wait_for("Stop: Ctrl+C\n")) << server->stdout_text;
    return server;
  }
  static json::Value status() { return *json::parse(R"({"cmd":"status"})"); }
  // A repair that pkexec lets through; it forgets the key read before.
  void forget_key() {
    tool("pkexec", "exit 0\n");
    RepairSetup setup;
    setup.server_program = bin() / "pkexec";
    ASSERT_TRUE(repair_access(setup));
  }

  test::LoopbackNetwork network_;
};

bool ok(const json::Value& answer) {
  const auto* v = answer.find("ok");
  return v && v->is_bool() && v->as_bool();
}

TEST_F(ThisPc, CallsARealServerThroughTheKeyOfItsFolder) {
  auto server = start_server();
  auto first = call_this_pc(status());
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(ok(*first)) << json::compact(*first);

  // The main window's summary: the listed keys in order, the port in the local address.
  auto summary = this_pc_summary(2s);
  ASSERT_TRUE(summary.is_object()) << json::compact(summary);
  std::vector<std::string> keys;
  for (const auto& m : summary.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"internet_link", "lan_address", "local_address", "name", "people", "port",
                                            "public_address", "users", "version", "web_link"}));
  const auto* port = first->find("data")->find("port");
  ASSERT_TRUE(port && port->kind() == json::Value::Kind::u64);
  EXPECT_EQ(summary.find("local_address")->as_string(), "127.0.0.1:" + std::to_string(port->as_u64()));
  EXPECT_EQ(*summary.find("port"), *port);

  // The kept key belongs to the same folder however its path is spelled.
  const auto key = server_dir() / "admin.key";
  std::filesystem::rename(key, dir_.path() / "kept.key");
  ::setenv("KORVAN_DATA_DIR", (dir_.path().string() + "//").c_str(), 1);
  auto spelled = call_this_pc(status());
  ::setenv("KORVAN_DATA_DIR", dir_.path().c_str(), 1);
  std::filesystem::rename(dir_.path() / "kept.key", key);
  ASSERT_TRUE(spelled) << spelled.error().text();
  EXPECT_TRUE(ok(*spelled));

  // A server started again with a new key: the kept one is refused once, then the file is read.
  ASSERT_TRUE(call_this_pc(*json::parse(R"({"cmd":"server.stop"})")));
  EXPECT_EQ(server->finish(), 0);
  test::write(key, std::string(64, 'b'));
  server = start_server();
  auto again = call_this_pc(status());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(ok(*again)) << json::compact(*again);

  // A key file that is wrong gives "unauthorized" twice; the second answer comes back.
  test::write(key, std::string(64, 'c'));
  forget_key();
  auto refused = call_this_pc(status());
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(json::compact(*refused), R"({"error":"unauthorized","message":"wrong or missing admin key","ok":false})");
  EXPECT_FALSE(std::filesystem::exists(call_log())) << "an answer is no failure";

  // Once it is gone: "offline", logged.
  test::write(key, std::string(64, 'b'));
  forget_key();
  ASSERT_TRUE(call_this_pc(*json::parse(R"({"cmd":"server.stop"})")));
  EXPECT_EQ(server->finish(), 0);
  auto gone = call_this_pc(status());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "offline");
  EXPECT_TRUE(this_pc_summary(2s).is_null());
  auto log = test::read(call_log());
  EXPECT_NE(log.find(" UTC  status: offline\n"), std::string::npos) << log;
}

TEST_F(ThisPc, AKeyThisUserMayNotReadIsNoAccess) {
  test::write(server_dir() / "admin.key", std::string(64, 'a'));
  // Root is refused through another account below; anyone else by the mode.
  ::chmod((server_dir() / "admin.key").c_str(), ::geteuid() == 0 ? 0600 : 0);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(server_dir().c_str(), 0755);
  // Root reads every file: the call is made by an account without rights.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto got = call_this_pc(status());
    std::string text = got ? "answered" : got.error().text();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status_code = 0;
  ::waitpid(pid, &status_code, 0);
  ASSERT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0);
  EXPECT_EQ(text, "no_access: no access to " + (server_dir() / "admin.key").string() + ": run as root");
}

TEST_F(ThisPc, AnAdminApiThatNeverAnswersLeavesTheSummaryNullWithinTheDeadline) {
  test::write(server_dir() / "admin.key", std::string(64, 'a'));
  // It takes the connection into its backlog and never reads it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(api::kAdminPort);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto start = std::chrono::steady_clock::now();
  auto summary = this_pc_summary(2s);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(summary.is_null());
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s) << "the Boss Room's 10 s, not the main window's 2";
  auto log = test::read(call_log());
  EXPECT_NE(log.find("status: the server did not answer in time"), std::string::npos) << log;
}

// use_port while the service runs, against a stand-in admin API.
TEST_F(ThisPc, UsePortOfARunningService) {
  test::write(server_dir() / "admin.key", std::string(64, 'a'));
  struct Row {
    const char* name;
    const char* answer;  // the admin API's, nullptr: none listens
    int stop_code;
    const char* want;  // the failure, nullptr: the status answer
    std::vector<std::string> verbs;
  } rows[] = {
      {"moved", R"({"data":{},"ok":true})", 0, nullptr, {"show", "stop", "show", "start", "show"}},
      {"refused with a message", R"({"error":"invalid","message":"port must be 1024-65534","ok":false})", 0,
       "port must be 1024-65534", {"show"}},
      {"refused without one", R"({"ok":false})", 0, "refused", {"show"}},
      {"ok that is no boolean", R"({"ok":"yes"})", 0, "refused", {"show"}},
      {"no server", nullptr, 0, "offline", {"show"}},
      {"the stop refused", R"({"ok":true})", 1, kNoPermissionText, {"show", "stop"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(bin() / "systemctl.calls");
    std::filesystem::remove(bin() / "show.out");
    state("loaded", "active");
    after_stop("inactive");
    answer("stop", "", row.stop_code, row.stop_code ? "Failed to stop korvan-server.service: Access denied\n" : "");
    std::optional<test::LoopbackHttp> api;
    if (row.answer) api.emplace(200, row.answer, api::kAdminPort);
    auto got = use_port(33710, 0ms);
    if (row.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), row.want);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      // The stand-in systemctl reports "inactive" after the stop whatever was started.
      EXPECT_EQ(json::compact(*got), R"({"hosted":false,"installed":true,"start_error":null,"state":"stopped"})");
    }
    EXPECT_EQ(verbs(), row.verbs);
    if (api) {
      EXPECT_EQ(api->bodies(), std::vector<std::string>{R"({"cmd":"server.port","port":33710})"});
    }
  }
}

TEST_F(ThisPc, AServiceThatNeverReportsStoppedIsStartedAllTheSame) {
  test::write(server_dir() / "admin.key", std::string(64, 'a'));
  test::LoopbackHttp api(200, R"({"ok":true})", api::kAdminPort);
  state("loaded", "active");
  after_stop("deactivating");
  auto got = use_port(33710, 0ms);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(json::compact(*got), R"({"hosted":false,"installed":true,"start_error":null,"state":"stopping"})");
  auto v = verbs();
  // One query first, fifty while it stops, the start, and the status.
  ASSERT_EQ(v.size(), 1u + 1 + 50 + 1 + 1);
  EXPECT_EQ(v[1], "stop");
  EXPECT_EQ(v[52], "start");
}

}  // namespace
}  // namespace korvan::desktop
