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

#include "korvan/base/zip.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/server/api/client.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/server_program.hpp"

namespace {

using namespace korvan;

// Follows a stop through to its end: the answer still reaches the caller, the program exits with
// 0, and its log closes with the two matching entries.
TEST(AdminApiProgram, ServerStopAnswersThenTheProgramEnds) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  // Port 0 leaves the choice of the UDP port to the system.
  test::Running server({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"}, dir.path() / "xdg");
  // The key file and the admin API are used only after this line has appeared, when the start is
  // complete.
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C\n")) << server.stdout_text;
  auto key = admin_key::read(data);
  ASSERT_TRUE(key);
  auto answer = api::send_command(*key, *json::parse(R"({"cmd":"server.stop"})"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(json::compact(*answer), R"({"data":{},"ok":true})");
  // The exit status is there once the program has ended, so blackbox.jsonl is no longer growing
  // when it is read below.
  EXPECT_EQ(server.finish(), 0);

  auto box = test::slurp(data / "blackbox.jsonl");
  auto stop = box.find("\"action\":\"server.stop\"");
  ASSERT_NE(stop, std::string::npos) << box;
  // If the entry stands on the first line, rfind gives npos, and npos + 1 wraps to 0, the start of
  // the text.
  auto line_start = box.rfind('\n', stop) + 1;
  auto line = box.substr(line_start, box.find('\n', stop) - line_start);
  EXPECT_NE(line.find("\"who\":\"admin\""), std::string::npos) << line;
  auto after = box.substr(box.find('\n', stop) + 1);
  EXPECT_NE(after.find("\"action\":\"server.stopped\""), std::string::npos) << box;
  // One line end after the stop entry: server.stopped is the single line that follows it.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1) << box;

  // Nothing listens any more.
  auto gone = api::send_command(*key, *json::parse(R"({"cmd":"status"})"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "no Korvan server is running on this PC");
}

// A server owner's setup of 255 channels and 1,000 members, far over the
// 64 KiB of an ordinary command, goes out through `export` and back in
// through `import` in every file kind; an edited file is carried out; a
// workbook whose sheet was cut short is refused and changes nothing.
TEST(AdminApiProgram, ALargeSetupRoundTripsThroughExportAndImport) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  {
    // The folder is filled before the server starts, and the end of this block destroys the store
    // handle before the program opens the same data.
    std::filesystem::create_directories(data);
    // 255 channels, one named as a spreadsheet formula: the most a server holds.
    auto settings = server::Settings::defaults();
    settings.channels = {"=1+2"};
    // The formula name and Room 1 to Room 254 make 255 channels.
    for (int i = 1; i < 255; ++i) settings.channels.push_back("Room " + std::to_string(i));
    ASSERT_TRUE(server::Settings::save(settings, data));
    auto store = store::open(data);
    ASSERT_TRUE(store) << store.error().text();
    for (int i = 0; i < 1000; ++i) {
      // A new identity on each turn gives every member a public key of its own; with a repeated
      // key the upsert would update a member instead of adding one.
      auto id = identity::Identity::generate();
      ASSERT_TRUE(store::upsert_member(*store, Bytes(id.public_key().begin(), id.public_key().end()),
                                       "@member " + std::to_string(i), i % 2));
    }
  }
  test::Running server({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"}, dir.path() / "xdg");
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C\n")) << server.stdout_text;
  auto program = [&](std::vector<std::string> args) {
    // The data folder goes in front of each argument list, so every run addresses this test's
    // server.
    args.insert(args.begin(), {"--data-dir", data.string()});
    return test::run_server_program(args);
  };
  auto write = [](const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; };
  const auto nothing = "Nothing to change: the server already matches the file.\n";

  // The CSV export turns one name into three files, setup-channels.csv, setup-members.csv and
  // setup-roles.csv, which the imports below read in place of setup.csv.
  for (auto name : {"setup.json", "setup.xlsx", "setup.csv"}) {
    SCOPED_TRACE(name);
    auto out = program({"export", (dir.path() / name).string()});
    ASSERT_EQ(out.status, 0) << out.err;
  }
  const auto json_text = test::slurp((dir.path() / "setup.json").string());
  // Proves that the import below carries more than 64 KiB, which is 65,536 bytes; a smaller setup
  // would pass without reaching that size.
  ASSERT_GT(json_text.size(), 100'000u);
  // The quote mark in front keeps a spreadsheet from running the name as a formula. The dry import
  // of the same file then shows that the mark is taken off again, as it finds nothing to change.
  EXPECT_NE(test::slurp((dir.path() / "setup-channels.csv").string()).find(",'=1+2,"), std::string::npos);
  for (auto name : {"setup.json", "setup.xlsx", "setup-channels.csv", "setup-members.csv", "setup-roles.csv"}) {
    SCOPED_TRACE(name);
    auto dry = program({"import", "--dry-run", (dir.path() / name).string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(dry.out, nothing);
  }

  // The owner renames a room in the JSON file and imports the whole of it.
  auto edited = json_text;
  auto at = edited.find("\"Room 7\"");
  ASSERT_NE(at, std::string::npos);
  // Eight characters are Room 7 with both its quotation marks; the closing one rules out Room 70
  // to Room 79.
  edited.replace(at, 8, "\"Stage 7\"");
  write(dir.path() / "edited.json", edited);
  auto applied = program({"import", (dir.path() / "edited.json").string()});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_NE(applied.out.find("Room 7"), std::string::npos) << applied.out;
  // A dry run that finds nothing left to do shows that the edit reached the server and not just
  // the report.
  EXPECT_EQ(program({"import", "--dry-run", (dir.path() / "edited.json").string()}).out, nothing);

  // The workbook's Channels sheet cut after its header row.
  auto entries = zip::read(as_bytes(test::slurp((dir.path() / "setup.xlsx").string())));
  ASSERT_TRUE(entries);
  for (auto& e : *entries)
    if (e.name == "xl/worksheets/sheet1.xml") {
      std::string text(e.data.begin(), e.data.end());
      // The closing tag is six characters long, so + 6 keeps it and drops all that follows, the
      // end tags of the sheet included.
      text.resize(text.find("</row>") + 6);
      e.data = Bytes(text.begin(), text.end());
    }
  auto cut = zip::write(*entries);
  write(dir.path() / "cut.xlsx", std::string_view(reinterpret_cast<const char*>(cut.data()), cut.size()));
  // The dry run and the real import must refuse with the same text.
  for (bool dry : {true, false}) {
    auto refused = program(dry ? std::vector<std::string>{"import", "--dry-run", (dir.path() / "cut.xlsx").string()}
                               : std::vector<std::string>{"import", (dir.path() / "cut.xlsx").string()});
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.err, "Error: sheet Channels: damaged\n");
  }
  // Still equal to edited.json, so the refused imports left no partial change behind.
  EXPECT_EQ(program({"import", "--dry-run", (dir.path() / "edited.json").string()}).out, nothing);

  auto key = admin_key::read(data);
  ASSERT_TRUE(key);
  ASSERT_TRUE(api::send_command(*key, *json::parse(R"({"cmd":"server.stop"})")));
  EXPECT_EQ(server.finish(), 0);
}

// Drives `mcp` over pipes with no server to reach. The failure must come back as a tool result
// with isError set, not as a protocol error, and the program must still exit with 0.
TEST(AdminApiProgram, McpToolCallsFailWithoutAServer) {
  // Without a server of this test's: one the developer runs must not answer.
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  {
    // A key file is in place, so its absence cannot be what makes the call fail.
    std::ofstream key(data / "admin.key");
    key << std::string(64, 'a') << "\n";
  }
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // The child takes the far ends of both pipes as its standard streams. Each side closes the ends
  // that belong to the other: a write end left open would keep a reader waiting for an end that
  // never comes. If the program cannot be started, 127 reaches the status check below.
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
  // An empty line, a notification, which has no id and so gets no answer, and a call with id 1:
  // one line comes back for the three.
  std::string request =
      "\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_users\"}}\n";
  ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);
  // The closed input lets the program finish. Its output is read to the end before waitpid, so the
  // child cannot hang on a full pipe while the test waits for it.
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
