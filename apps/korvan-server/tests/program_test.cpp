// Runs the korvan-server program on loopback in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/net/control.hpp"
#include "korvan/net/lan.hpp"
#include "korvan/server/core/settings.hpp"
#include "korvan/server/core/start_error.hpp"
#include "korvan/testing/coturn.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/list_fixture.hpp"
#include "korvan/turn/socket.hpp"
#include "korvan/testing/server_program.hpp"
#include "korvan/base/encoding.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/net/server_list.hpp"
#include "korvan/server/api/client.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/loopback_http.hpp"
#include "korvan/testing/router_netns.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace {

using namespace korvan;

using test::read;
using test::loopback_only_network;
using test::mode_of;

// Runs f on a thread inside the network namespace of process `pid`.
template <class F>
void in_network_of(pid_t pid, F f) {
  std::thread t([&] {
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    f();
  });
  t.join();
}

// The names of the program's threads.
std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

using test::kUnset;

// The program as these cases run it: without colours unless `env` asks for
// them, its standard error kept. With `own_network` it runs in a network
// namespace of its own that has only loopback, so a server with LAN features
// on sends nothing onto this machine's network. With `terminal` standard
// output is a pseudo-terminal.
struct Program : test::Running {
  Program(const std::vector<std::string>& args, const std::filesystem::path& xdg,
          const std::vector<std::pair<std::string, std::string>>& env = {}, bool own_network = false,
          bool terminal = false)
      : Running(args, xdg, options(env, own_network, terminal)) {}

  static test::RunOptions options(const std::vector<std::pair<std::string, std::string>>& env, bool own_network,
                         bool terminal) {
    test::RunOptions o;
    o.env = {{"NO_COLOR", "1"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    if (own_network)
      o.in_child = [] {
        if (!loopback_only_network()) ::_exit(126);
      };
    o.terminal = terminal;
    o.keep_stderr = true;
    return o;
  }
};

std::string last_line(const std::string& text) {
  auto trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

// A server killed while it saved its settings left their temporary, a whole
// copy with the password's hash, open to every account. The next start removes
// it, and what the server writes of its settings is for its account alone.
TEST(ServerProgram, TheSettingsAreKeptPrivateAndAKilledSaveLeavesNoCopy) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  auto settings = server::Settings::defaults();
  settings.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";
  ASSERT_TRUE(server::Settings::save(settings, data));
  EXPECT_EQ(mode_of(data / "server.json"), 0600u);
  const auto copy = read(data / "server.json");
  const char* leftovers[] = {"server.json.0123456789abcdef.tmp", "server.json.fedcba9876543210.tmp"};
  // Not temporaries of server.json: they stay.
  const char* others[] = {"server.json.tmp", "server.json.0123456789ABCDEF.tmp", "ai.json.0123456789abcdef.tmp",
                          "old-server.json.0123456789abcdef.tmp"};
  for (auto name : leftovers) test::write(data / name, copy);
  for (auto name : others) test::write(data / name, copy);
  // As an earlier version left it.
  ::chmod((data / "server.json").c_str(), 0644);
  Program p({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
            dir.path() / "xdg");
  ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text;
  for (auto name : leftovers) EXPECT_FALSE(std::filesystem::exists(data / name)) << name;
  for (auto name : others) EXPECT_TRUE(std::filesystem::exists(data / name)) << name;
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.finish(), 0) << p.stderr_text;
  EXPECT_EQ(read(data / "server.json"), copy);
  EXPECT_EQ(mode_of(data / "server.json"), 0600u);
}

TEST(ServerProgram, StartsInAnEmptyFolderStopsOnSignalsAndKeepsItsIdentity) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  std::string fingerprint;
  // It makes admin.key, so the admin API runs: in a network of its own.
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  for (int sig : {SIGINT, SIGTERM}) {
    Program p({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"}, dir.path() / "xdg");
    ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text;
    auto at = p.stdout_text.find("Fingerprint: ");
    ASSERT_NE(at, std::string::npos);
    auto fp = p.stdout_text.substr(at + 13, 32);
    if (fingerprint.empty()) fingerprint = fp;
    EXPECT_EQ(fp, fingerprint);  // the same identity on the second run
    EXPECT_NE(p.stdout_text.find("listening on UDP 127.0.0.1:"), std::string::npos);
    ::kill(p.pid, sig);
    EXPECT_EQ(p.finish(), 0) << p.stderr_text;
    EXPECT_NE(p.stdout_text.find("server stopping"), std::string::npos);
    EXPECT_NE(last_line(read(data / "blackbox.jsonl")).find("\"action\":\"server.stopped\""), std::string::npos);
  }
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "admin.key"), 0600u);
  EXPECT_EQ(mode_of(data / "server-identity.key"), 0600u);
  EXPECT_EQ(mode_of(data / "server.db"), 0600u);
  EXPECT_TRUE(std::filesystem::exists(data / "server.json"));
  EXPECT_TRUE(std::filesystem::exists(data / "server.db"));
  EXPECT_EQ(read(data / "admin.key").size(), 64u);

  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  auto id = identity::load_server_key(data);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(id);
  auto box = server::BlackBox::open(*id, data);
  auto check = box.verify();
  EXPECT_TRUE(check.ok);
  EXPECT_EQ(check.entries, 4u);  // start, stopped, start, stopped
  EXPECT_NE(read(data / "blackbox.jsonl").find("\"detail\":{\"entries\":2,\"version\":\"1.6.0\"}"), std::string::npos);
}

TEST(ServerProgram, HoldsAClientConnectionUntilCtrlC) {
  test::TempDir dir;
  Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
            dir.path() / "xdg");
  ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text;
  auto at = p.stdout_text.find("listening on UDP 127.0.0.1:") + 27;
  asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"),
                                 static_cast<std::uint16_t>(std::stoi(p.stdout_text.substr(at))));
  auto fp = p.stdout_text.substr(p.stdout_text.find("Fingerprint: ") + 13, 32);
  test::run_loop([&]() -> asio::awaitable<void> {
    // A short idle time-out on our side: only keep-alive holds the connection past it.
    quic::ClientOptions o;
    o.transport.idle_timeout = std::chrono::milliseconds(1000);
    o.transport.keep_alive = std::chrono::milliseconds(300);
    auto clock = std::make_shared<korvan::ManualClock>();
    o.clock = clock;
    auto c = co_await quic::connect(server, fp, o);
    CO_ASSERT_TRUE(c);
    // 3.5 s of our time; whatever we sent waits a moment for the server's
    // answer (an acknowledgement alone gets none).
    for (int step = 0; step < 35; ++step) {
      const auto sent = link::transport_stats(c->link).bytes_sent;
      const auto received = link::transport_stats(c->link).bytes_received;
      clock->advance(std::chrono::milliseconds(100));
      co_await test::settle();
      if (link::transport_stats(c->link).bytes_sent > sent) {
        auto answered = test::until([&] { return link::transport_stats(c->link).bytes_received > received; },
                                    std::chrono::milliseconds(500));
        (void)co_await std::move(answered);
      }
    }
    EXPECT_FALSE(link::close_reason(c->link));
    ::kill(p.pid, SIGINT);
    auto d = co_await link::read_datagram(c->link);
    EXPECT_FALSE(d);
    auto info = link::close_info(c->link);
    CO_ASSERT_TRUE(info);
    EXPECT_EQ(std::string(info->reason.begin(), info->reason.end()), "server stopping");
  });
  EXPECT_EQ(p.finish(), 0) << p.stderr_text;
}

TEST(ServerProgram, AnswersALanProbeOnLoopback) {
  test::TempDir dir;
  asio::io_context io;
  std::uint16_t lan_port = 0;
  {
    asio::ip::udp::socket probe_port(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    lan_port = probe_port.local_endpoint().port();
  }
  Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:0", "--name", "LAN test"}, dir.path() / "xdg",
            {{"KORVAN_LAN_PORT", std::to_string(lan_port)}}, true);
  ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text;
  auto at = p.stdout_text.find("listening on UDP 127.0.0.1:") + 27;
  auto quic_port = static_cast<std::uint16_t>(std::stoi(p.stdout_text.substr(at)));
  std::optional<asio::ip::udp::socket> probe;
  in_network_of(p.pid, [&] { probe.emplace(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)); });
  ASSERT_TRUE(probe);
  auto& s = *probe;
  lan::Nonce nonce{};
  nonce.fill(7);
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), lan_port);
  s.send_to(asio::buffer(lan::encode_probe(nonce)), to);
  pollfd pfd{s.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  std::array<std::uint8_t, 2048> buf;
  asio::ip::udp::endpoint from;
  auto n = s.receive_from(asio::buffer(buf), from);
  auto found = lan::check_reply(ByteSpan(buf.data(), n), from, nonce);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "LAN test");
  EXPECT_EQ(found->address.port(), quic_port);
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(p.finish(), 0);
}

TEST(ServerProgram, WatchesTheRouterAddressUnlessNoLan) {
  test::TempDir dir;
  for (bool no_lan : {false, true}) {
    SCOPED_TRACE(no_lan ? "--no-lan" : "LAN on");
    std::vector<std::string> args{"--data-dir", dir.path().string(), "--bind", "127.0.0.1:0"};
    if (no_lan) args.push_back("--no-lan");
    Program p(args, dir.path() / "xdg", {}, true);
    ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text;
    auto names = thread_names(p.pid);
    EXPECT_EQ(std::count(names.begin(), names.end(), "korvan-public"), no_lan ? 0 : 1);
    ::kill(p.pid, SIGTERM);
    EXPECT_EQ(p.finish(), 0) << p.stderr_text;
  }
}

TEST(ServerProgram, ASecondServerOnOneDataFolderIsRefused) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  Program first({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
                dir.path() / "xdg");
  ASSERT_TRUE(first.wait_for("Stop: Ctrl+C\n")) << first.stdout_text;
  Program second({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
                 dir.path() / "xdg");
  EXPECT_EQ(second.finish(), 1);
  EXPECT_EQ(second.stderr_text,
            "Error: another server is already running with the data folder " + data.string() + "\n");
  EXPECT_EQ(second.stdout_text, "");
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.finish(), 0) << first.stderr_text;
  // The black box holds one chain: the first server's start and stop.
  ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
  auto id = identity::load_server_key(data);
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(id);
  auto box = server::BlackBox::open(*id, data);
  EXPECT_EQ(box.next_n(), 3u);
  EXPECT_TRUE(box.verify().ok);
}

TEST(ServerProgram, ABadLanPortIsAStartError) {
  test::TempDir dir;
  for (const char* bad : {"abc", "70000", "-1"}) {
    Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:0"}, dir.path() / "xdg",
              {{"KORVAN_LAN_PORT", bad}}, true);
    EXPECT_EQ(p.finish(), 1) << bad;
    EXPECT_EQ(p.stderr_text.rfind("Error: KORVAN_LAN_PORT must be a port number 0-65535: ", 0), 0u) << p.stderr_text;
    EXPECT_EQ(p.stdout_text.find("listening"), std::string::npos) << p.stdout_text;
  }
}

TEST(ServerProgram, TakenPortGivesTheMessageAndTheRecord) {
  test::TempDir dir;
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = taken.local_endpoint().port();
  Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:" + std::to_string(port), "--no-lan", "--no-web",
             "--no-admin"},
            dir.path() / "xdg");
  EXPECT_EQ(p.finish(), 1);
  auto expected = "Error: UDP port " + std::to_string(port) + " is already used by another program or server on this PC.";
  EXPECT_EQ(p.stderr_text.rfind(expected, 0), 0u) << p.stderr_text;
  EXPECT_NE(p.stderr_text.find("korvan-server port "), std::string::npos);
  auto record = read(dir.path() / "start-error.json");
  EXPECT_EQ(record.rfind("{\n  \"code\": \"port_in_use\",\n  \"port\": " + std::to_string(port) + ",\n  \"suggest\": ", 0),
            0u)
      << record;
}

// Without browsers only the QUIC candidate has to be free: the port after it
// may be taken, and the message names no --web.
TEST(ServerProgram, TakenPortWithoutBrowsersSuggestsAPortWhoseNeighbourIsTaken) {
  test::TempDir dir;
  asio::io_context io;
  auto loopback = asio::ip::make_address("127.0.0.1");
  std::optional<asio::ip::udp::socket> taken, neighbour;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && !neighbour; ++attempt) {
    taken.emplace(io, asio::ip::udp::endpoint(loopback, 0));
    port = taken->local_endpoint().port();
    if (port > 65000) continue;
    asio::error_code ec;
    neighbour.emplace(io);
    neighbour->open(asio::ip::udp::v4());
    neighbour->bind(asio::ip::udp::endpoint(loopback, static_cast<std::uint16_t>(port + 11)), ec);
    if (ec || !net::port_is_free(loopback, static_cast<std::uint16_t>(port + 10))) neighbour.reset();
  }
  ASSERT_TRUE(neighbour);
  auto p_text = std::to_string(port), s_text = std::to_string(port + 10);
  Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:" + p_text, "--no-lan", "--no-web",
             "--no-admin"},
            dir.path() / "xdg");
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.stderr_text, "Error: UDP port " + p_text + " is already used by another program or server on this PC. Port " +
                               s_text + " is free: use it with `korvan-server port " + s_text +
                               "` and start again, or for this run only with --bind 127.0.0.1:" + s_text + ".\n");
  EXPECT_EQ(read(dir.path() / "start-error.json"),
            "{\n  \"code\": \"port_in_use\",\n  \"port\": " + p_text + ",\n  \"suggest\": " + s_text + "\n}");
}

// A second server beside one on the usual ports is moved with --bind alone:
// its browsers follow to the next port, and when a port is taken the message
// names that one, not the QUIC port the failed start had held for a moment.
TEST(ServerProgram, BindMovesTheBrowsersAndATakenPortIsTheOneNamed) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::io_context io;
  // A port whose next one is free as well, not held.
  auto free_pair = [&] {
    for (int attempt = 0; attempt < 50; ++attempt) {
      asio::ip::udp::socket s(io, asio::ip::udp::endpoint(loopback, 0));
      const auto p = s.local_endpoint().port();
      if (p < 65000 && net::port_is_free(loopback, static_cast<std::uint16_t>(p + 1))) return p;
    }
    return std::uint16_t{0};
  };
  struct Case {
    const char* what;
    bool own_web;       // --web on a port of its own
    bool take_browser;  // something else holds the browser port
  } cases[] = {
      {"browsers follow --bind", false, false},
      {"the browser port after --bind is taken", false, true},
      {"the --web port is taken", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto quic = free_pair();
    ASSERT_NE(quic, 0);
    auto web = static_cast<std::uint16_t>(quic + 1);
    if (c.own_web) web = free_pair();
    std::optional<asio::ip::udp::socket> taken;
    if (c.take_browser) taken.emplace(io, asio::ip::udp::endpoint(loopback, web));
    std::vector<std::string> args{"--data-dir", dir.path().string(), "--bind", "127.0.0.1:" + std::to_string(quic),
                                  "--no-lan", "--no-admin"};
    if (c.own_web) args.insert(args.end(), {"--web", "127.0.0.1:" + std::to_string(web)});
    Program p(args, dir.path() / "xdg");
    if (!c.take_browser) {
      ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text << p.stderr_text;
      EXPECT_NE(p.stdout_text.find("Browsers (WebTransport) on UDP 127.0.0.1:" + std::to_string(web) + "\n"),
                std::string::npos)
          << p.stdout_text;
      ::kill(p.pid, SIGINT);
      EXPECT_EQ(p.finish(), 0) << p.stderr_text;
      continue;
    }
    EXPECT_EQ(p.finish(), 1);
    const auto expected =
        "Error: UDP port " + std::to_string(web) + " is already used by another program or server on this PC.";
    EXPECT_EQ(p.stderr_text.rfind(expected, 0), 0u) << p.stderr_text;
    EXPECT_NE(read(dir.path() / "start-error.json").find("\"port\": " + std::to_string(web) + ","), std::string::npos);
  }
}

// A subcommand that finds no admin API says why: no server has run with one
// on that folder, or the one that runs there was started with --no-admin.
TEST(ServerProgram, ASubcommandSaysWhyNoServerTakesIt) {
  test::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  const std::vector<std::pair<std::string, std::string>> env{{"XDG_DATA_HOME", (dir.path() / "xdg").string()}};
  auto none = test::run_server_program({"status", "--data-dir", data.string()}, env);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no server key in " + data.string() +
                          " (no server with its admin API has run on this folder; start one, or name its folder with "
                          "--data-dir)\n");

  Program server({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
                 dir.path() / "xdg");
  ASSERT_TRUE(server.wait_for("Stop: Ctrl+C\n")) << server.stdout_text << server.stderr_text;
  auto refused = test::run_server_program({"status", "--data-dir", data.string()}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: the Korvan server running on this PC with the data folder " + data.string() +
                             " was started with --no-admin and takes no admin commands; restart it without "
                             "--no-admin\n");
  ::kill(server.pid, SIGINT);
  EXPECT_EQ(server.finish(), 0);
}

// A server takes its folder's lock a moment before its admin API listens. A
// subcommand in that moment waits for the API, says the server is starting
// when it does not come, and never that it was started with --no-admin.
TEST(ServerProgram, ASubcommandWaitsForAServerThatIsStarting) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  test::TempDir dir;
  const auto xdg = dir.path() / "xdg";
  // A first start has no admin key yet; a later one finds the last run's.
  const auto fresh = dir.path() / "fresh", used = dir.path() / "used";
  std::filesystem::create_directories(fresh);
  std::filesystem::create_directories(used);
  test::write(used / "admin.key", std::string(64, 'a'));
  // The app's hosted server never has an admin API, and says so in its lock.
  const auto hosted = dir.path() / "hosted";
  std::filesystem::create_directories(hosted);
  std::optional<files::Lock> held[] = {*paths::lock_data_dir(fresh), *paths::lock_data_dir(used),
                                       *paths::lock_data_dir(hosted, paths::AdminApi::hosted)};
  {
    const std::string starting = " is still starting and its admin API does not answer yet; try again in a moment\n";
    Program on_fresh({"status", "--data-dir", fresh.string()}, xdg), on_used({"status", "--data-dir", used.string()}, xdg),
        on_hosted({"status", "--data-dir", hosted.string()}, xdg);
    for (auto [p, folder, why] :
         {std::tuple{&on_fresh, fresh, starting}, {&on_used, used, starting},
          {&on_hosted, hosted,
           std::string(" is the one the Korvan app hosts, which takes no admin commands from here; manage it in the "
                       "app\n")}}) {
      EXPECT_EQ(p->finish(), 1) << folder;
      EXPECT_EQ(p->stderr_text,
                "Error: the Korvan server running on this PC with the data folder " + folder.string() + why);
    }
  }
  // The admin API comes while the subcommand waits (a stand-in, so that the
  // folder stays held throughout, as a starting server holds it).
  Program waiting({"status", "--data-dir", used.string()}, xdg);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::LoopbackHttp api(200, R"({"ok":true,"data":{"name":"Late Room"}})", api::kAdminPort);
  EXPECT_EQ(waiting.finish(), 0) << waiting.stderr_text;
  EXPECT_NE(waiting.stdout_text.find("Late Room"), std::string::npos) << waiting.stdout_text;
}

// Colours exactly on a terminal, whatever NO_COLOR says.
TEST(ServerProgram, LogHasColoursOnlyOnATerminal) {
  for (bool terminal : {false, true})
    for (const char* no_color : {"", "1"}) {
      test::TempDir dir;
      std::vector<std::pair<std::string, std::string>> env{{"NO_COLOR", *no_color ? std::string(no_color) : std::string(kUnset)}};
      Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
                dir.path() / "xdg", env, false, terminal);
      ASSERT_TRUE(p.wait_for("Stop: Ctrl+C")) << p.stdout_text;
      ::kill(p.pid, SIGINT);
      p.finish();
      auto started = p.stdout_text.find("server started");
      ASSERT_NE(started, std::string::npos) << p.stdout_text;
      EXPECT_NE(p.stdout_text.find(" korvan_server::core: server started version=1.6.0"), std::string::npos)
          << p.stdout_text;
      bool coloured = p.stdout_text.find("\x1b[") != std::string::npos;
      EXPECT_EQ(coloured, terminal) << "terminal " << terminal << " NO_COLOR '" << no_color << "'\n" << p.stdout_text;
    }
}

TEST(ServerProgram, ALogDirectiveSelectsOneModule) {
  test::TempDir dir;
  Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
            dir.path() / "xdg", {{"SPDLOG_LEVEL", "info,korvan_server::core=warn"}});
  ASSERT_TRUE(p.wait_for("Stop: Ctrl+C")) << p.stdout_text;
  ::kill(p.pid, SIGINT);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.stdout_text.find("server started"), std::string::npos) << p.stdout_text;
  EXPECT_EQ(p.stdout_text.find("server stopping"), std::string::npos) << p.stdout_text;
}

TEST(ServerProgram, PortSubcommandChangesServerJsonWithoutAServer) {
  test::TempDir dir;
  {
    std::ofstream f(dir.path() / "start-error.json");
    f << "{}";
  }
  Program p({"--data-dir", dir.path().string(), "port", "40000"}, dir.path() / "xdg");
  EXPECT_EQ(p.finish(), 0) << p.stderr_text;
  EXPECT_EQ(p.stdout_text, "Port 40000 saved (browsers on 40001). Restart the server to use it.\n");
  auto text = read(dir.path() / "server.json");
  EXPECT_NE(text.find("\"port\": 40000,"), std::string::npos);
  EXPECT_NE(text.find("\"web_port\": 40001,"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "start-error.json"));

  for (const char* bad : {"1023", "65535"}) {
    Program q({"--data-dir", dir.path().string(), "port", bad}, dir.path() / "xdg");
    EXPECT_EQ(q.finish(), 1);
    EXPECT_EQ(q.stderr_text, "Error: port must be 1024-65534\n");
  }
}

TEST(ServerProgram, CommandLineRefusals) {
  test::TempDir dir;
  for (auto args : std::vector<std::vector<std::string>>{{"--bind", "0.0.0.0"},
                                                         {"--bind", "010.0.0.1:33700"},
                                                         {"--bind", "0.0.0.0:65536"},
                                                         {"--bind", "localhost:1"},
                                                         {"--no-web", "--no-web"}}) {
    Program p(args, dir.path() / "xdg");
    EXPECT_EQ(p.finish(), 2) << args[0] << " " << args[1];
  }
  Program v({"--version"}, dir.path() / "xdg");
  EXPECT_EQ(v.finish(), 0);
  EXPECT_EQ(v.stdout_text, "korvan-server 1.6.0\n");
  Program r({"--remote", "1.2.3.4"}, dir.path() / "xdg");
  EXPECT_EQ(r.finish(), 1);
  EXPECT_EQ(r.stderr_text, "Error: --remote needs a command, for example: korvan-server --remote <address> status\n");
  // Before a subcommand's name --bind is still the server run's: said so,
  // not ignored.
  Program b({"--bind", "0.0.0.0:40000", "status", "--data-dir", (dir.path() / "data").string()}, dir.path() / "xdg");
  EXPECT_EQ(b.finish(), 1);
  EXPECT_EQ(b.stderr_text, "Error: --bind is for running the server; a subcommand reaches the server on this PC "
                           "through its admin API, whatever port it listens on\n");
}


// The service manager's notify socket, as the test's own datagram socket.
struct NotifySocket {
  std::filesystem::path path;
  int fd = -1;
  explicit NotifySocket(std::filesystem::path p) : path(std::move(p)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd); }
  // The next report, or "" after 20 s without one.
  std::string next() {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return "";
    char buf[512];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Whether a report comes within a short while.
  bool quiet() {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 300) == 0;
  }
};

std::vector<std::pair<std::string, std::string>> service_env(const NotifySocket& notify) {
  return {{"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}, {"NOTIFY_SOCKET", notify.path.string()}};
}

// A data folder whose server binds any free port and stays off the LAN.
void quiet_settings(const std::filesystem::path& data, std::uint16_t port = 0) {
  auto settings = server::Settings::defaults();
  settings.port = port;
  settings.web_port = 0;
  settings.lan = false;
  ASSERT_TRUE(server::Settings::save(settings, data));
}

bool wait_until_exists(const std::filesystem::path& p) {
  return test::eventually([&] { return std::filesystem::exists(p); }, std::chrono::seconds(20));
}

TEST(ServiceProgram, ReadyThenStoppingAndACleanEndOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  test::TempDir dir;
  auto data = dir.path() / "data";
  quiet_settings(data);
  NotifySocket notify(dir.path() / "notify");
  // In a network namespace of its own: the service watches the router address.
  Program p({"--data-dir", data.string(), "service"}, dir.path() / "xdg", service_env(notify), true);
  EXPECT_EQ(notify.next(), "READY=1");
  // admin.key is made once the server has started.
  ASSERT_TRUE(wait_until_exists(data / "admin.key"));
  ::kill(p.pid, SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1");
  EXPECT_EQ(p.finish(), 0) << p.stderr_text;
  EXPECT_EQ(p.stdout_text, "");
  EXPECT_EQ(p.stderr_text, "");
  EXPECT_NE(last_line(read(data / "blackbox.jsonl")).find("\"action\":\"server.stopped\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data / "last-error.txt"));
  EXPECT_TRUE(notify.quiet());
}

// Under the service manager the server can restart itself: its exit code 75
// makes systemd start it again.
TEST(ServiceProgram, CanRestartAndServerRestartEndsWithExitCode75) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  test::TempDir dir;
  auto data = dir.path() / "data";
  quiet_settings(data);
  NotifySocket notify(dir.path() / "notify");
  Program p({"--data-dir", data.string(), "service"}, dir.path() / "xdg", service_env(notify), true);
  EXPECT_EQ(notify.next(), "READY=1");
  ASSERT_TRUE(wait_until_exists(data / "admin.key"));
  auto key = admin_key::read(data);
  ASSERT_TRUE(key);
  std::optional<json::Value> status, restart;
  in_network_of(p.pid, [&] {
    // admin.key comes just before the admin API listens.
    test::eventually([&] {
      if (auto a = api::send_command(*key, *json::parse(R"({"cmd":"status"})"))) status = *a;
      return status.has_value();
    }, std::chrono::seconds(5));
    if (auto a = api::send_command(*key, *json::parse(R"({"cmd":"server.restart"})"))) restart = *a;
  });
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->find("data")->find("can_restart")->as_bool()) << json::compact(*status);
  ASSERT_TRUE(restart);
  EXPECT_EQ(json::compact(*restart), R"({"data":{},"ok":true})");
  EXPECT_EQ(p.finish(), 75) << p.stderr_text;
  EXPECT_EQ(p.stdout_text, "");
  auto box = read(data / "blackbox.jsonl");
  EXPECT_NE(box.find("\"action\":\"server.restart\""), std::string::npos) << box;
  EXPECT_NE(last_line(box).find("\"action\":\"server.stopped\""), std::string::npos) << box;
  EXPECT_FALSE(std::filesystem::exists(data / "last-error.txt"));
}

TEST(ServiceProgram, ATakenPortEndsWithExitCode1AndLastError) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  asio::io_context io;
  asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  auto port = taken.local_endpoint().port();
  quiet_settings(data, port);
  NotifySocket notify(dir.path() / "notify");
  Program p({"--data-dir", data.string(), "service"}, dir.path() / "xdg", service_env(notify));
  EXPECT_EQ(notify.next(), "READY=1");
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.stdout_text, "");
  EXPECT_EQ(p.stderr_text, "");
  auto expected = "UDP port " + std::to_string(port) + " is already used by another program or server on this PC.";
  auto text = read(data / "last-error.txt");
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(read(data / "start-error.json").find("\"code\": \"port_in_use\""), std::string::npos);
  EXPECT_TRUE(notify.quiet());
}

TEST(ServiceProgram, RefusedByHandAndWithRemote) {
  test::TempDir dir;
  Program p({"--data-dir", (dir.path() / "data").string(), "service"}, dir.path() / "xdg",
            {{"INVOCATION_ID", ""}});
  EXPECT_EQ(p.finish(), 1);
  EXPECT_EQ(p.stderr_text,
            "Error: not started by systemd as a service (INVOCATION_ID is not set); run without `service` instead\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));

  // Refused before any connection: nothing reaches the named server.
  asio::io_context io;
  asio::ip::udp::socket listener(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto remote = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  for (auto args : std::vector<std::vector<std::string>>{{"--remote", remote, "service"},
                                                         {"--remote", remote, "secure", "root"},
                                                         {"--remote", remote, "key-transfer"}}) {
    Program r(args, dir.path() / "xdg");
    EXPECT_EQ(r.finish(), 1);
    EXPECT_EQ(r.stderr_text, "Error: only on the server's own machine\n");
  }
  listener.non_blocking(true);
  char buf[64];
  asio::error_code ec;
  listener.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

std::string shipped_unit() {
  return read(std::filesystem::path(KORVAN_TEST_DATA) / ".." / ".." / ".." / "scripts" / "systemd" /
              "korvan-server.service");
}

// What a command printed on both outputs, and its exit status; none when the shell could not run it.
std::optional<std::pair<int, std::string>> shell(const std::string& command) {
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (!f) return std::nullopt;
  std::string said;
  char buf[512];
  while (auto n = std::fread(buf, 1, sizeof buf, f)) said.append(buf, n);
  int status = ::pclose(f);
  if (!WIFEXITED(status)) return std::nullopt;
  return std::pair{WEXITSTATUS(status), said};
}

// The unit as shipped, with the program where this build put it: systemd
// finds nothing to warn of, and its sandbox keeps the exposure that
// `systemd-analyze security` rates at 3.0 or below (it was 9.6 without one).
TEST(ServiceProgram, TheShippedUnitPassesSystemdAnalyzeVerify) {
  auto found = shell("command -v systemd-analyze");
  if (!found || found->first != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  test::TempDir dir;
  auto shipped = shipped_unit();
  for (const char* line : {"\nType=notify\n", "\nRestart=on-failure\n", "\nRestartSec=2\n",
                           "\nExecStart=/usr/local/bin/korvan-server service\n", "\nEnvironmentFile=",
                           "\nStateDirectory=korvan/server\n", "\nProtectSystem=strict\n", "\nProtectHome=yes\n",
                           "\nNoNewPrivileges=yes\n", "\nSystemCallFilter=@system-service\n",
                           // an earlier install's key, out of the sandbox's reach, comes over
                           "\nExecStartPre=-+/bin/cp --no-clobber --preserve=mode "
                           "/root/.local/share/korvan/keystore.key /var/lib/korvan/keystore.key\n"})
    EXPECT_NE(shipped.find(line), std::string::npos) << line;
  auto unit = shipped;
  const std::string from = "ExecStart=/usr/local/bin/korvan-server";
  unit.replace(unit.find(from), from.size(), std::string("ExecStart=") + KORVAN_SERVER_PROGRAM);
  const auto path = (dir.path() / "korvan-server.service").string();
  test::write(path, unit);
  auto verified = shell("systemd-analyze verify --man=no " + path);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->first, 0) << verified->second;
  // Warnings leave the exit code at 0, so the unit must draw none.
  EXPECT_EQ(verified->second, "");
  auto rated = shell("systemd-analyze security --offline=true --threshold=30 " + path);
  ASSERT_TRUE(rated);
  EXPECT_EQ(rated->first, 0) << rated->second;
  EXPECT_NE(rated->second.find("Overall exposure level for korvan-server.service: "), std::string::npos) << rated->second;
}

// What systemd does for the unit's StateDirectory= at every start
// (systemd.exec(5)): missing parents made 0755, the folder given the unit's
// StateDirectoryMode=, and the whole folder given to the service's user, root,
// when its top belongs to someone else.
void start_state_directory(const std::string& unit) {
  auto value = [&](const std::string& key) {
    auto at = unit.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    return unit.substr(at, unit.find('\n', at) - at);
  };
  const std::filesystem::path folder = std::filesystem::path("/var/lib") / value("StateDirectory");
  const auto mode = static_cast<mode_t>(std::stoul(value("StateDirectoryMode"), nullptr, 8));
  std::filesystem::path built;
  for (const auto& part : folder.parent_path()) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) == 0) ::chmod(built.c_str(), 0755);
  }
  ::mkdir(folder.c_str(), mode);
  ::chmod(folder.c_str(), mode);
  struct stat st {};
  ::stat(folder.c_str(), &st);
  if (st.st_uid == 0 && st.st_gid == 0) return;
  ::lchown(folder.c_str(), 0, 0);
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) ::lchown(e.path().c_str(), 0, 0);
}

// The README's service steps as a person on a fresh machine runs them, on a
// machine of the test's own: a mount namespace whose /var/lib, polkit rules,
// passwd (with the owner's account) and empty, read-only home folders (the
// unit's ProtectHome=) are the test's, and a network namespace with only
// loopback. systemd itself is played by start_state_directory.
TEST(ServiceProgram, TheReadmeServiceStepsLeaveTheOwnerInCharge) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
  if (!std::filesystem::is_directory("/etc/polkit-1/rules.d")) GTEST_SKIP() << "polkit is not installed";
  const auto unit = shipped_unit();
  test::TempDir dir;
  test::write(dir.path() / "passwd",
              read("/etc/passwd") + "korvan-owner:x:4242:4242:Owner:/home/korvan-owner:/bin/sh\n");
  struct Case {
    const char* name;
    bool closed_parent;  // an earlier version's first start made /var/lib/korvan 0700
  } cases[] = {{"fresh machine", false}, {"after an earlier version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string skip;
    std::thread machine([&] {
      auto mounted = [](const char* what, const char* where, unsigned long flags, const char* type = "tmpfs") {
        return ::mount(what, where, type, flags, nullptr) == 0;
      };
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          !mounted("tmpfs", "/var/lib", 0) || !mounted("tmpfs", "/etc/polkit-1/rules.d", 0) ||
          !mounted("tmpfs", "/root", MS_RDONLY) || !mounted("tmpfs", "/home", MS_RDONLY) ||
          !mounted("tmpfs", "/etc/systemd/system", 0) ||
          !mounted((dir.path() / "passwd").c_str(), "/etc/passwd", MS_BIND, nullptr)) {
        skip = std::string("no mount namespace: ") + std::strerror(errno);
        return;
      }
      if (!loopback_only_network()) {
        skip = "no network namespace";
        return;
      }
      if (c.closed_parent) {
        ::mkdir("/var/lib/korvan", 0700);
        ::chmod("/var/lib/korvan", 0700);
      }
      const std::filesystem::path data = "/var/lib/korvan/server";
      NotifySocket notify(dir.path() / (std::string("notify-") + (c.closed_parent ? "old" : "fresh")));
      // A root service has no HOME; the unit's UMask= holds.
      auto env = service_env(notify);
      env.insert(env.end(), {{"HOME", std::string(kUnset)}, {"XDG_DATA_HOME", std::string(kUnset)}});
      auto as_owner = [](std::vector<std::string> words) {
        return test::run_server_program(words, {{"HOME", "/home/korvan-owner"}}, [] {
          if (::setgid(4242) != 0 || ::setuid(4242) != 0) ::_exit(126);
        });
      };
      // sudo install -m 0644 scripts/systemd/korvan-server.service /etc/systemd/system/
      test::write("/etc/systemd/system/korvan-server.service", unit);
      // sudo systemctl enable --now korvan-server
      start_state_directory(unit);
      auto service = std::make_unique<Program>(std::vector<std::string>{"service"}, dir.path() / "xdg", env);
      EXPECT_EQ(notify.next(), "READY=1");
      ASSERT_TRUE(wait_until_exists(data / "admin.key"));
      // sudo korvan-server secure "$USER"
      auto secured = test::run_server_program({"secure", "korvan-owner"});
      EXPECT_EQ(secured.status, 0) << secured.err;
      EXPECT_EQ(secured.out, "Secured /var/lib/korvan/server and the service for korvan-owner.\n");
      EXPECT_EQ(mode_of("/var/lib/korvan"), 0755u);
      // korvan-server status, by the owner; then once more after a restart,
      // for which systemd first gives the folder to root.
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
        std::optional<test::Ran> status;
        // The admin API listens just after admin.key; until then the folder's
        // lock is held with no API, as by a server started with --no-admin.
        test::eventually([&] {
          status = as_owner({"status"});
          return status->status == 0 || (status->err.find("no Korvan server is running") == std::string::npos &&
                                          status->err.find("takes no admin commands") == std::string::npos);
        }, std::chrono::seconds(5));
        EXPECT_EQ(status->status, 0) << status->err;
        EXPECT_EQ(status->out.rfind("Korvan - Korvan server 1.6.0\n", 0), 0u) << status->out;
        ::kill(service->pid, SIGTERM);
        EXPECT_EQ(notify.next(), "STOPPING=1");
        EXPECT_EQ(service->finish(), 0) << service->stderr_text;
        if (round == 1) break;
        start_state_directory(unit);
        struct stat st {};
        ::stat(data.c_str(), &st);
        EXPECT_EQ(st.st_uid, 0u);
        service = std::make_unique<Program>(std::vector<std::string>{"service"}, dir.path() / "xdg", env);
        EXPECT_EQ(notify.next(), "READY=1");
      }
      // The key store's key is the machine's, kept from the owner.
      EXPECT_EQ(mode_of("/var/lib/korvan/keystore.key"), 0600u);
      struct stat key {};
      ::stat("/var/lib/korvan/keystore.key", &key);
      EXPECT_EQ(key.st_uid, 0u);
      EXPECT_EQ(mode_of("/var/lib/korvan"), 0755u);
    });
    machine.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
}

// A listed server on loopback: the fixture approves it and hands out coturn
// credentials; a guest on its own allocation is permitted, logs in through
// the server's relayed address and hears "server stopping" at Ctrl+C.
TEST(ServerProgram, AListedServerTakesARelayGuestThroughCoturn) {
  test::Coturn turn;
  ASSERT_TRUE(turn.ready());
  test::TempDir dir;
  const auto data = dir.path() / "data";
  test::ListService svc(false);
  {
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    std::filesystem::create_directories(data);
    auto s = server::Settings::load(data);
    ASSERT_TRUE(s);
    s->listing = server::records::Listing{"open", "Relay test", "host@lan.party", "", true, "", ""};
    ASSERT_TRUE(server::Settings::save(*s, data));
    ::unsetenv("XDG_DATA_HOME");
  }
  const std::string creds = R"({"turn":{"urls":"turn:127.0.0.1:)" + std::to_string(turn.addr().port()) +
                            R"(?transport=udp","username":"alice","credential":"secret","ttl":600}})";
  svc.script({{"apply", {{200, R"({"status":"approved"})"}}},
              {"heartbeat", {{200, R"({"status":"approved"})"}}},
              {"relay/server", {{200, creds}}},
              {"relay/peers", {{200, R"({"peers":[]})"}}}});
  Program p({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web", "--no-admin"},
            dir.path() / "xdg", {{"KORVAN_LIST_URL", svc.base() + "/"}});
  ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text;
  const auto fp = p.stdout_text.substr(p.stdout_text.find("Fingerprint: ") + 13, 32);

  test::run_loop(
      [&]() -> asio::awaitable<void> {
        auto op = turn::TurnSocket::connect(turn.addr(), "bob", "other");
        auto guest = co_await std::move(op);
        CO_ASSERT_TRUE(guest);
        const auto mine = (*guest)->relayed().address().to_string() + ":" + std::to_string((*guest)->relayed().port());
        auto polls = [&] {
          auto paths = svc.paths();
          return std::count(paths.begin(), paths.end(), "relay/peers");
        };
        const auto polled = polls();
        svc.script({{"apply", {{200, R"({"status":"approved"})"}}},
                    {"heartbeat", {{200, R"({"status":"approved"})"}}},
                    {"relay/server", {{200, creds}}},
                    {"relay/peers", {{200, R"({"peers":[")" + mine + R"("],"now":1})"}}}});
        // The server reports its relayed address, then polls for players.
        std::string relayed;
        co_await test::until(
            [&] {
              for (const auto& r : svc.requests())
                if (r.find("path")->as_string() == "relay/server" && !r.find("payload")->find("want_turn")->as_bool())
                  relayed = r.find("payload")->find("relay")->as_string();
              return !relayed.empty();
            },
            std::chrono::seconds(15), std::chrono::milliseconds(20));
        CO_ASSERT_TRUE(!relayed.empty());
        const auto colon = relayed.rfind(':');
        const asio::ip::udp::endpoint at(asio::ip::make_address(relayed.substr(0, colon)),
                                         static_cast<std::uint16_t>(std::stoi(relayed.substr(colon + 1))));
        // Permitted once the broker has named the guest (a poll every 3 s).
        co_await test::until([&] { return polls() >= polled + 2; }, std::chrono::seconds(15), std::chrono::milliseconds(20));
        EXPECT_GE(polls(), polled + 2);
        // The permission goes out ahead of the handshake on the same socket,
        // and coturn takes a client's requests in order.
        (*guest)->permit(at);
        auto cop = quic::connect_over(*guest, at, fp, quic::ClientOptions{});
        auto c = co_await std::move(cop);
        CO_ASSERT_TRUE(c);
        auto st = co_await control::open(c->link);
        CO_ASSERT_TRUE(st);
        const auto hello = proto::Envelope::of(proto::Hello{0, "guest", "1", {"voice"}, ""}, 1);
        CO_ASSERT_TRUE(co_await control::send(st->send, hello));
        auto sh = co_await control::recv(st->reader);
        CO_ASSERT_TRUE(sh && *sh && (*sh)->get<proto::ServerHello>());
        auto id = identity::Identity::generate();
        auto binding = tls::auth_exporter(c->link);
        CO_ASSERT_TRUE(binding);
        proto::Auth a;
        a.identity_key.assign(id.public_key().begin(), id.public_key().end());
        auto sig = identity::sign_auth(id, (*sh)->get<proto::ServerHello>()->challenge, *binding);
        a.signature.assign(sig.begin(), sig.end());
        a.display_name = "guest";
        const auto auth = proto::Envelope::of(a, 2);
        CO_ASSERT_TRUE(co_await control::send(st->send, auth));
        auto result = co_await control::recv(st->reader);
        CO_ASSERT_TRUE(result && *result && (*result)->get<proto::AuthResult>());
        EXPECT_NE((*result)->get<proto::AuthResult>()->session, 0u);

        ::kill(p.pid, SIGINT);
        for (;;) {
          auto d = co_await link::read_datagram(c->link);
          if (!d) break;
        }
        auto info = link::close_info(c->link);
        CO_ASSERT_TRUE(info);
        EXPECT_EQ(std::string(info->reason.begin(), info->reason.end()), "server stopping");
      },
      std::chrono::seconds(60));
  EXPECT_EQ(p.finish(), 0) << p.stderr_text;
  EXPECT_NE(p.stdout_text.find("relay address reported"), std::string::npos) << p.stdout_text;
  for (const auto& r : svc.requests()) EXPECT_TRUE(r.find("sig_ok")->as_bool());
}

// The banner as a server owner reads it: with browsers on, the link a guest
// opens, built from this run's address, key and certificates; the admin
// subcommands only while the admin API can answer them.
TEST(ServerProgram, BannerNamesTheBrowserLinkAndLeavesOutAdminWithoutIt) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    bool browsers;
    bool admin;  // then in a network of its own, off this machine's admin port
  } cases[] = {
      {"without browsers", {"--no-web", "--no-admin"}, false, false},
      {"with browsers on loopback", {"--web", "127.0.0.1:0", "--no-admin"}, true, false},
      {"with the admin API", {"--no-web"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.admin && ::geteuid() != 0) continue;  // needs root for a network namespace of its own
    test::TempDir dir;
    const auto data = dir.path() / "data";
    std::vector<std::string> args{"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Program p(args, dir.path() / "xdg", {}, c.admin);
    ASSERT_TRUE(p.wait_for("Stop: Ctrl+C\n")) << p.stdout_text << p.stderr_text;
    const std::string out = p.stdout_text;
    ::kill(p.pid, SIGINT);
    EXPECT_EQ(p.finish(), 0) << p.stderr_text;
    EXPECT_EQ(out.find("\nManage: korvan-server status | users | kick | stop ... (korvan-server --help)\n") !=
                  std::string::npos,
              c.admin)
        << out;
    EXPECT_NE(out.find("\nFingerprint: "), std::string::npos) << out;
    const auto browsers = out.find("Browsers (WebTransport) on UDP 127.0.0.1:");
    const auto link = out.find("\nBrowser link: ");
    if (!c.browsers) {
      EXPECT_EQ(browsers, std::string::npos) << out;
      EXPECT_EQ(link, std::string::npos) << out;
      continue;
    }
    ASSERT_NE(browsers, std::string::npos) << out;
    ASSERT_NE(link, std::string::npos) << out;
    EXPECT_LT(browsers, link);
    const auto port = std::stoi(out.substr(browsers + 41));
    const auto start = link + 15;
    const std::string text = out.substr(start, out.find('\n', start) - start);
    ::setenv("XDG_DATA_HOME", (dir.path() / "xdg").c_str(), 1);
    auto id = identity::load_server_key(data);
    ::unsetenv("XDG_DATA_HOME");
    ASSERT_TRUE(id);
    const std::string b64 = "[A-Za-z0-9_-]";
    const std::regex form(std::string(weblink::kBrowserClientUrl) + "#a=127\\.0\\.0\\.1:" + std::to_string(port) +
                          "&k=" + to_base64url(id->public_key()) + "&h=" + b64 + "{43}&t=[0-9]+&s=" + b64 +
                          "{86}&q=[0-9]+&r=" + b64 + "{43}&rt=[0-9]+&rs=" + b64 + "{86}");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
  }
}

}  // namespace
