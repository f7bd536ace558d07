// A real korvan-server stopped through its admin API on 127.0.0.1:33703, in a
// network namespace of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/server/api/client.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "run_program.hpp"

namespace {

using namespace korvan;

TEST(AdminApiProgram, ServerStopAnswersThenTheProgramEnds) {
  test::OwnNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoOwnNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  test::Running server({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"}, dir.path() / "xdg");
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C\n")) << server.stdout_text;
  auto key = admin_key::read(data);
  ASSERT_TRUE(key);
  auto answer = api::send_command(*key, *json::parse(R"({"cmd":"server.stop"})"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json::compact(*answer), R"({"data":{},"ok":true})");
  EXPECT_EQ(server.finish(), 0);

  auto box = test::slurp(data / "blackbox.jsonl");
  auto stop = box.find("\"action\":\"server.stop\"");
  ASSERT_NE(stop, std::string::npos) << box;
  auto line_start = box.rfind('\n', stop) + 1;
  auto line = box.substr(line_start, box.find('\n', stop) - line_start);
  EXPECT_NE(line.find("\"who\":\"admin\""), std::string::npos) << line;
  auto after = box.substr(box.find('\n', stop) + 1);
  EXPECT_NE(after.find("\"action\":\"server.stopped\""), std::string::npos) << box;
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << box;

  // Nothing listens any more.
  auto gone = api::send_command(*key, *json::parse(R"({"cmd":"status"})"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "no Korvan server is running on this PC");
}

TEST(AdminApiProgram, McpToolCallsFailWithoutAServer) {
  // Without a server of this test's: one the developer runs must not answer.
  test::OwnNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoOwnNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  {
    std::ofstream key(data / "admin.key");
    key << std::string(64, 'a') << "\n";
  }
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(KORVAN_SERVER_PROGRAM, KORVAN_SERVER_PROGRAM, "--data-dir", data.c_str(), "mcp", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string request =
      "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_users\"}}\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(got,
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"no Korvan server is running on this "
            "PC\",\"type\":\"text\"}],\"isError\":true}}\n");
}

}  // namespace
