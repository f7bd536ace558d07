// Runs the korvan-server program on loopback in a fresh folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/net/lan.hpp"
#include "korvan/net/quic.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/testing/loop.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace {

using namespace korvan;

using test::read;
using test::mode_of;

// A fresh network namespace for this process with its loopback up.
bool loopback_only_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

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

struct Program {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string stdout_text, stderr_text;

  // With `own_network` the program runs in a network namespace of its own
  // that has only loopback, so a server with LAN features on sends nothing
  // onto this machine's network.
  Program(const std::vector<std::string>& args, const std::filesystem::path& xdg,
          const std::vector<std::pair<std::string, std::string>>& env = {}, bool own_network = false) {
    int o[2], e[2];
    EXPECT_EQ(::pipe(o), 0);
    EXPECT_EQ(::pipe(e), 0);
    pid = ::fork();
    if (pid == 0) {
      if (own_network && !loopback_only_network()) ::_exit(126);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      ::close(o[0]);
      ::close(e[0]);
      ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::unsetenv("KORVAN_PASSWORD");
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(KORVAN_SERVER_PROGRAM)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KORVAN_SERVER_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    out = o[0];
    err = e[0];
  }

  // Reads standard output until `text` shows up or 20 s pass.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stdout_text.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      auto n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      stdout_text.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the end (killing a program that hangs after 20 s) and collects its output.
  int finish() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -2;
      }
      pollfd p{out, POLLIN, 0};
      ::poll(&p, 1, 50);
      char chunk[4096];
      if (p.revents & POLLIN) {
        auto n = ::read(out, chunk, sizeof chunk);
        if (n > 0) stdout_text.append(chunk, static_cast<std::size_t>(n));
      }
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out, buf, sizeof buf)) > 0) stdout_text.append(buf, static_cast<std::size_t>(n));
    while ((n = ::read(err, buf, sizeof buf)) > 0) stderr_text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    ::close(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

std::string last_line(const std::string& text) {
  auto trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST(ServerProgram, StartsInAnEmptyFolderStopsOnSignalsAndKeepsItsIdentity) {
  test::TempDir dir;
  auto data = dir.path() / "data";
  std::string fingerprint;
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
  Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"}, dir.path() / "xdg");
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
    auto clock = std::make_shared<net::ManualClock>();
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
  Program first({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"}, dir.path() / "xdg");
  ASSERT_TRUE(first.wait_for("Stop: Ctrl+C\n")) << first.stdout_text;
  Program second({"--data-dir", data.string(), "--bind", "127.0.0.1:0", "--no-lan", "--no-web"}, dir.path() / "xdg");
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
  Program p({"--data-dir", dir.path().string(), "--bind", "127.0.0.1:" + std::to_string(port), "--no-lan", "--no-web"},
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
}

}  // namespace
