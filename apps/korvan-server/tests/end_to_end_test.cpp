// A few subcommands against a real korvan-server on the admin port, in a
// network namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>

#include "korvan/base/json.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/server_program.hpp"

namespace {

using namespace korvan;

// Zolder on the admin port, its QUIC port picked by the system.
struct Server : test::Running {
  Server(const std::filesystem::path& data, const std::filesystem::path& xdg)
      : Running({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--name", "Zolder"},
                xdg) {}
};

// The program's subcommands on the data folder `data`.
std::function<test::Ran(std::vector<std::string>)> subcommands_on(const std::filesystem::path& data) {
  return [data](std::vector<std::string> words) {
    words.insert(words.begin(), {"--data-dir", data.string()});
    return test::run_server_program(words);
  };
}

// The server's exit code once it has ended after `stop`.
int stop_and_wait(Server& server, const std::function<test::Ran(std::vector<std::string>)>& run) {
  EXPECT_EQ(run({"stop"}).out, "Done.\n");
  return server.finish();
}

TEST(EndToEnd, SubcommandsAdministerARunningServer) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  auto run = subcommands_on(data);
  {
    Server server(data, dir.path() / "xdg");
    ASSERT_TRUE(server.wait_for("Stop: Ctrl+C")) << server.stdout_text;
    auto status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind("Zolder - Korvan server 1.6.0\n", 0), 0u) << status.out;
    EXPECT_NE(status.out.find("\nPassword:        no\n"), std::string::npos) << status.out;
    EXPECT_EQ(run({"channel-add", "Games"}).out, "Done.\n");
    // The name goes through the lookup of "channels.list".
    auto renamed = run({"channel-rename", " / GAMES / ", "Fun"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "Done.\n");
    EXPECT_EQ(stop_and_wait(server, run), 0);
  }
  Server server(data, dir.path() / "xdg");
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C")) << server.stdout_text;
  auto channels = run({"channels"});
  EXPECT_NE(channels.out.find("  Fun  (0)\n"), std::string::npos) << channels.out;
  EXPECT_EQ(channels.out.find("Games"), std::string::npos) << channels.out;
  auto users = run({"users", "--json"});
  EXPECT_EQ(users.out, "{\n  \"data\": [],\n  \"ok\": true\n}\n") << users.err;
  auto missing = run({"kick", "999"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Error: ", 0), 0u) << missing.err;
  EXPECT_EQ(missing.out, "");
  stop_and_wait(server, run);
  // The program reports a server that has gone.
  auto gone = run({"status"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "Error: no Korvan server is running on this PC\n");
}

// A script reads the verdict from the exit code: 0 for an intact chain, 1
// once a line of blackbox.jsonl was changed behind the server's back.
TEST(EndToEnd, BlackBoxVerifyExitsWith1WhenTheChainIsBroken) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  auto run = subcommands_on(data);
  Server server(data, dir.path() / "xdg");
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C")) << server.stdout_text;
  auto intact = run({"blackbox", "--verify"});
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out.rfind("Black box OK: ", 0), 0u) << intact.out;

  auto box = test::slurp(data / "blackbox.jsonl");
  auto at = box.find("\"server.start\"");
  ASSERT_NE(at, std::string::npos) << box;
  box.replace(at, 14, "\"server.stArt\"");
  std::ofstream(data / "blackbox.jsonl", std::ios::binary | std::ios::trunc) << box;
  auto broken = run({"blackbox", "--verify"});
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_EQ(broken.out.rfind("Black box BROKEN at entry 1 (", 0), 0u) << broken.out;
  EXPECT_EQ(broken.err, "");
  EXPECT_EQ(run({"blackbox", "--verify", "--json"}).status, 1);
  EXPECT_EQ(stop_and_wait(server, run), 0);
}

// Many admin connections, each with its command run on the pool, leave the
// server able to end cleanly.
TEST(EndToEnd, TheServerEndsCleanlyAfterManyAdminConnections) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  auto run = subcommands_on(data);
  Server server(data, dir.path() / "xdg");
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C")) << server.stdout_text;
  for (int i = 0; i < 12; ++i) EXPECT_EQ(run({"status"}).status, 0);
  EXPECT_EQ(stop_and_wait(server, run), 0);
}

// The AI's session and the name of its channel, from "users --json".
struct Bot {
  std::uint64_t session = 0;
  std::string channel;
};
std::optional<Bot> the_ai(const std::function<test::Ran(std::vector<std::string>)>& run) {
  auto users = json::parse(run({"users", "--json"}).out);
  const json::Value* data = users ? users->find("data") : nullptr;
  if (!data || !data->is_array()) return std::nullopt;
  for (const auto& u : data->as_array()) {
    const auto* bot = u.find("bot");
    if (bot && bot->is_bool() && bot->as_bool())
      return Bot{static_cast<std::uint64_t>(u.find("session")->number()), u.find("channel_name")->as_string()};
  }
  return std::nullopt;
}

// In real time: the AI sits down in Games as it is made, and dragged to the
// Lobby it goes back by itself, at most 10 s after its last join.
TEST(EndToEnd, TheAiDraggedOutOfItsChannelIsBackWithinElevenSeconds) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  std::ofstream(data / "ai.json") << R"({"enabled":true,"channels":["Games"]})";
  auto run = subcommands_on(data);
  Server server(data, dir.path() / "xdg");
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C")) << server.stdout_text;
  EXPECT_EQ(run({"channel-add", "Games"}).out, "Done.\n");
  using clock = std::chrono::steady_clock;
  // Each look runs the console once, so it looks every 100 ms.
  const auto ai_in = [&](std::string_view channel, clock::duration within) -> std::optional<Bot> {
    std::optional<Bot> ai;
    const auto found = test::eventually(
        [&] {
          ai = the_ai(run);
          return ai && ai->channel == channel;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(within), std::chrono::milliseconds(100));
    return found ? ai : std::nullopt;
  };
  const auto seated = ai_in("Games", std::chrono::seconds(30));
  ASSERT_TRUE(seated) << server.stdout_text;
  EXPECT_EQ(run({"move", std::to_string(seated->session), "Lobby"}).out, "Done.\n");
  const auto moved = clock::now();
  ASSERT_TRUE(ai_in("Lobby", std::chrono::seconds(5)));
  const auto back = ai_in("Games", std::chrono::seconds(11) - (clock::now() - moved));
  EXPECT_TRUE(back) << "not back in Games within 11 s";
  if (back) {
    EXPECT_EQ(back->session, seated->session);
  }
  EXPECT_TRUE(server.wait_for("AI back to its own channel")) << server.stdout_text;
  EXPECT_EQ(stop_and_wait(server, run), 0);
}

}  // namespace
