// The README as a new user follows it: every command it shows is run, here
// or by the test named beside it, and what the programs print is what the
// README quotes of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <regex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/testing/server_program.hpp"

namespace {

using namespace korvan;

// Where each README command runs; an empty text: by this file's tests.
const std::map<std::string, std::string> kWhereRun = {
    {"make test", "CI runs it; it builds everything"},
    {"make build", "builds; part of make test"},
    {"make run", "builds, then starts the server as `korvan-server --name \"LAN party\" --no-lan` here does"},
    {"make run RUN_ARGS=\"--no-lan\"", "builds, then starts the server as here"},
    {"make release", "builds in Release"},
    {"make deb", "builds in Release, then scripts/pack-deb build/release, as DebPackage packs this build"},
    {"sudo apt install ./build/deb/korvan_*.deb", "DebPackage (dpkg -i into a root of its own, as apt installs it)"},
    {"sudo apt remove korvan", "DebPackage (dpkg -r into a root of its own)"},
    {"sudo apt purge korvan", "DebPackage (dpkg -P into a root of its own)"},
    {"make bench", "builds and runs the benchmarks"},
    {"make fuzz", "builds and runs the fuzz targets"},
    {"make web", "builds the page; part of make test"},
    {"make web-test", "part of make test"},
    {"make web-lint", "part of make test"},
    {"make wasm-deps wasm", "part of make test"},
    {"make wasm-test", "part of make test"},
    {"korvan-server --name \"LAN party\" --no-lan", ""},
    {"korvan-server invite", ""},
    {"korvan-server status", ""},
    {"korvan-server channels", ""},
    {"korvan-server help", ""},
    {"korvan-server help NAME", ""},
    {"korvan-server port 40000", ""},
    {"korvan-server mcp", ""},
    {"korvan-server update", ""},
    {"korvan-wire 070805e203020801", ""},
    {"korvan-server service", "ServiceProgram.RefusedByHandAndWithRemote"},
    {"sudo install -m 0755 build/release/apps/korvan-server/korvan-server /usr/local/bin/",
     "ServiceProgram.TheReadmeServiceStepsLeaveTheOwnerInCharge"},
    {"sudo install -m 0644 scripts/systemd/korvan-server.service /etc/systemd/system/",
     "ServiceProgram.TheReadmeServiceStepsLeaveTheOwnerInCharge"},
    {"sudo install -D -m 0600 /dev/null /etc/korvan/server.env   # KORVAN_PASSWORD=... for a server password",
     "ServiceProgram.TheReadmeServiceStepsLeaveTheOwnerInCharge"},
    {"sudo systemctl daemon-reload", "ServiceProgram.TheReadmeServiceStepsLeaveTheOwnerInCharge"},
    {"sudo systemctl enable --now korvan-server", "ServiceProgram.TheReadmeServiceStepsLeaveTheOwnerInCharge"},
    {"sudo korvan-server secure \"$USER\"", "ServiceProgram.TheReadmeServiceStepsLeaveTheOwnerInCharge"},
    {"korvan-server secure <user name or uid>", "ServiceProgram.TheReadmeServiceStepsLeaveTheOwnerInCharge"},
    {"systemd-analyze security korvan-server.service", "ServiceProgram.TheShippedUnitPassesSystemdAnalyzeVerify"},
    {"sudo install -m 0755 build/release/apps/korvan-updater/korvan-updater /usr/local/bin/",
     "UpdaterUnits.UnitsPassSystemd"},
    {"sudo /usr/local/bin/korvan-updater install", "UpdaterUnits.UnitsPassSystemd"},
    {"korvan-updater install", "UpdaterUnits.UnitsPassSystemd"},
    {"build/release/apps/korvan-updater/korvan-updater keygen > release.pub", "UpdaterProgram.TheReadmePublishingSteps"},
    {"make deb RELEASE_KEY=release.pub",
     "builds in Release with the key; UpdaterProgram.TheReadmePublishingSteps hands the key over as that build carries it"},
    {"(umask 077 && tar -C ~/.local/share -czf korvan-release-key.tar.gz korvan/keystore.key korvan/release)",
     "UpdaterProgram.TheReadmePublishingSteps"},
    {"mkdir -p ~/.local/share && tar -C ~/.local/share -xzf korvan-release-key.tar.gz",
     "UpdaterProgram.TheReadmePublishingSteps"},
    {"build/release/apps/korvan-updater/korvan-updater sign build/deb/korvan_1.7.0_amd64.deb 1.7.0",
     "UpdaterProgram.TheReadmePublishingSteps"},
    {"build/release/apps/korvan-updater/korvan-updater verify build/deb/korvan_1.7.0_amd64.deb 1.7.0",
     "UpdaterProgram.TheReadmePublishingSteps"},
    {"korvan-updater run", "UpdaterRun.*"},
    {"korvan-updater status", "UpdaterRun.*"},
    {"build/dev/apps/korvan-cli/korvan-cli 127.0.0.1 --name Ann --data-dir /tmp/ann", ""},
    {"build/dev/apps/korvan-cli/korvan-cli 127.0.0.1 --name Bob --data-dir /tmp/bob", ""},
    {"korvan-cli 127.0.0.1 --measure 30", "ProgramLive.MeasurementTrustsOnFirstContactAndPinsNothing, for 5 s"},
    {"claude mcp add korvan -- korvan-server mcp", "needs the claude program; `korvan-server mcp` runs here"},
    {"claude mcp add korvan-far -- korvan-server --remote ADDRESS mcp", "needs the claude program"},
    {"korvan-server --remote 192.168.1.20 status", "RemoteProgram.* on loopback (the desktop's identity as Final Boss)"},
    {"korvan-server --remote server.example:40000 kick 3", "RemoteProgram.* on loopback"},
    {"korvan-server --remote ADDRESS mcp", "RemoteProgram.* on loopback"},
    {"korvan-server --remote", "RemoteProgram.* on loopback"},
    {"Korvan --boss-room", "BossRoom.* (a display)"},
};

std::string readme() { return test::slurp(KORVAN_README); }

// White space as one space, for quotes the README breaks over lines.
std::string squeezed(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The lines of its code blocks, and the code spans that start with a
// program (or make) and name something after it.
std::set<std::string> readme_commands(const std::string& text) {
  static const char* const kPrograms[] = {"make ",          "korvan-server ", "korvan-cli ", "korvan-wire ",
                                          "korvan-updater ", "sudo ",         "build/",      "claude ",
                                          "systemd-analyze ", "Korvan "};
  std::set<std::string> out;
  std::string prose;
  std::istringstream lines(text);
  std::string line;
  bool block = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("```")) {
      block = !block;
      continue;
    }
    if (block && !line.empty()) out.insert(line);
    if (!block) prose += line + "\n";
  }
  for (auto at = prose.find('`'); at != std::string::npos;) {
    const auto end = prose.find('`', at + 1);
    if (end == std::string::npos) break;
    const std::string span = squeezed(prose.substr(at + 1, end - at - 1));
    for (const char* p : kPrograms)
      if (span.starts_with(p) && span.find(' ') != std::string::npos) out.insert(span);
    at = prose.find('`', end + 1);
  }
  return out;
}

TEST(Readme, EveryCommandItShowsIsRunByATest) {
  const auto shown = readme_commands(readme());
  for (const auto& c : shown) EXPECT_TRUE(kWhereRun.count(c)) << "not run by any test: " << c;
  for (const auto& [c, where] : kWhereRun)
    EXPECT_TRUE(shown.count(c)) << "no longer in the README: " << c;
}

const std::filesystem::path kRoot = std::filesystem::path(KORVAN_README).parent_path();

// Every TEST, TEST_F and TEST_P of the C++ tests, as "Suite.Name".
std::set<std::string> tests_in_sources() {
  static const std::regex declared(R"(TEST(?:_F|_P)?\(\s*(\w+)\s*,\s*(\w+)\s*\))");
  std::set<std::string> out;
  for (const char* top : {"apps", "libs", "bench"})
    for (const auto& e : std::filesystem::recursive_directory_iterator(kRoot / top)) {
      if (!e.is_regular_file() || e.path().extension() != ".cpp") continue;
      const std::string text = test::slurp(e.path().string());
      for (std::sregex_iterator m(text.begin(), text.end(), declared), end; m != end; ++m)
        out.insert((*m)[1].str() + "." + (*m)[2].str());
    }
  return out;
}

// The tests CTest runs that are scripts, not test suites (add_test(NAME ...)).
std::set<std::string> script_tests() {
  static const std::regex declared(R"(add_test\(\s*NAME\s+(\w+))");
  std::set<std::string> out;
  for (const char* top : {"apps", "libs", "bench", "fuzz"})
    for (const auto& e : std::filesystem::recursive_directory_iterator(kRoot / top)) {
      if (!e.is_regular_file() || e.path().filename() != "CMakeLists.txt") continue;
      const std::string text = test::slurp(e.path().string());
      for (std::sregex_iterator m(text.begin(), text.end(), declared), end; m != end; ++m) out.insert((*m)[1].str());
    }
  return out;
}

// A command run elsewhere names where: a test that exists ("Suite.Name",
// "Suite.*" for a whole suite, or a script test's name first), a Makefile
// target it builds, or what it needs that this machine lacks.
TEST(Readme, WhereACommandRunsElsewhereExists) {
  const auto tests = tests_in_sources();
  const auto scripts = script_tests();
  const std::string makefile = test::slurp((kRoot / "Makefile").string());
  static const std::regex named(R"(\b([A-Z][A-Za-z0-9]*)\.([A-Z][A-Za-z0-9]*|\*))");
  for (const auto& [command, where] : kWhereRun) {
    if (where.empty()) continue;
    if (scripts.count(where.substr(0, where.find(' ')))) continue;
    bool names_a_test = false;
    for (std::sregex_iterator m(where.begin(), where.end(), named), end; m != end; ++m) {
      names_a_test = true;
      const std::string suite = (*m)[1].str(), name = (*m)[2].str();
      const bool found = name == "*" ? std::any_of(tests.begin(), tests.end(),
                                                   [&](const std::string& t) { return t.starts_with(suite + "."); })
                                     : tests.count(suite + "." + name) > 0;
      EXPECT_TRUE(found) << command << ": no test " << suite << "." << name;
    }
    if (names_a_test || where.starts_with("needs ")) continue;
    // The rest are make's: each target the command names is the Makefile's.
    std::istringstream words(command.starts_with("cmake ") ? std::string("make build") : command);
    std::string word;
    words >> word;
    EXPECT_EQ(word, "make") << command << ": names neither a test nor what it needs: " << where;
    while (words >> word) {
      if (word.find('=') != std::string::npos) continue;
      EXPECT_NE(makefile.find("\n" + word + ":"), std::string::npos) << command << ": no make target " << word;
    }
  }
}

// A quote the README makes of a program's output, found in that output.
void quoted(const std::string& said, const std::string& quote) {
  EXPECT_NE(squeezed(readme()).find(squeezed(quote)), std::string::npos) << "the README does not say: " << quote;
  EXPECT_NE(said.find(quote), std::string::npos) << "the program does not say: " << quote << "\n" << said;
}

// A user's account with nothing of Korvan's yet, its default data folder in
// it, and the folder they run commands in.
struct Account {
  test::TempDir dir;
  std::filesystem::path home = dir.path() / "home";
  std::filesystem::path data = home / ".local" / "share" / "korvan" / "server";
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / ".local" / "share").string()}, {"NO_COLOR", "1"}};
  }
  // One subcommand to its end, in the account's home, `input` on standard input.
  test::Ran run(const std::vector<std::string>& words, const std::string& input = "") const {
    std::filesystem::create_directories(home);
    const auto in = dir.path() / "stdin.txt";
    std::ofstream(in) << input;
    return test::run_server_program(words, env(), [this, in] {
      int fd = ::open(in.c_str(), O_RDONLY);
      if (fd < 0 || ::dup2(fd, 0) < 0 || ::chdir(home.c_str()) != 0) ::_exit(126);
    });
  }
};

// The server as `korvan-server` with these words starts it, until Ctrl+C.
struct Started : test::Running {
  Started(const Account& a, const std::vector<std::string>& words)
      : Running(words, a.home / ".local" / "share", options(a)) {}
  static test::RunOptions options(const Account& a) {
    test::RunOptions o;
    o.env = a.env();
    o.in_child = [home = a.home] {
      std::filesystem::create_directories(home);
      if (::chdir(home.c_str()) != 0) ::_exit(126);
    };
    return o;
  }
  bool up() { return wait_for("Stop: Ctrl+C\n"); }
  int stop() {
    ::kill(pid, SIGINT);
    return finish();
  }
};

// korvan-cli at a terminal in the account, as the README's two people
// join; no sound server, so its devices are missing.
struct Console {
  Console(const Account& a, const std::vector<std::string>& args) {
    pid = ::forkpty(&fd, nullptr, nullptr, nullptr);
    if (pid != 0) return;
    for (const auto& [k, v] : a.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::setenv("PULSE_SERVER", "unix:/nonexistent/korvan-test", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("KORVAN_PASSWORD");
    std::vector<char*> argv{const_cast<char*>(KORVAN_CLI_PROGRAM)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KORVAN_CLI_PROGRAM, argv.data());
    ::_exit(127);
  }
  ~Console() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  // Reads until `text` has been printed since `from`, for at most 30 s.
  bool expect(const std::string& text, std::size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(text, from) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[4096];
      const auto n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      for (auto c : std::string_view(buf, static_cast<std::size_t>(n)))
        if (c != '\r') seen += c;
    }
    return true;
  }
  void type(const std::string& line) { EXPECT_EQ(::write(fd, (line + "\n").data(), line.size() + 1), ssize_t(line.size() + 1)); }
  int quit() {
    type("/quit");
    expect("\x01never\x01");  // to its end, so that it never blocks on a full terminal
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid = -1;
  int fd = -1;
  std::string seen;
};

std::string line_with(const std::string& text, const std::string& part) {
  const auto at = text.find(part);
  if (at == std::string::npos) return {};
  const auto from = text.rfind('\n', at);
  return text.substr(from == std::string::npos ? 0 : from + 1, text.find('\n', at) - (from == std::string::npos ? 0 : from + 1));
}

// The "a=" address of a browser link.
std::string link_address(const std::string& line) {
  const auto at = line.find("a=");
  if (at == std::string::npos) return {};
  return line.substr(at + 2, line.find('&', at) - at - 2);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The "channels" of the server.json a problem report carries.
std::vector<std::string> report_channels(const std::string& answer) {
  std::vector<std::string> out;
  auto v = json::parse(answer);
  if (!v || !v->find("data") || !v->find("data")->find("files")) return out;
  for (const auto& f : v->find("data")->find("files")->as_array()) {
    if (!f.find("name") || f.find("name")->as_string() != "server.json") continue;
    auto settings = json::parse(f.find("text")->as_string());
    if (!settings || !settings->find("channels")) continue;
    for (const auto& c : settings->find("channels")->as_array()) out.push_back(c.as_string());
  }
  return out;
}

// The paths of the permanent channels below the Lobby, as `channels --json`
// lists them, in its order.
std::vector<std::string> live_paths(const std::string& answer) {
  std::vector<std::string> out;
  auto v = json::parse(answer);
  if (!v || !v->find("data")) return out;
  const auto& list = v->find("data")->as_array();
  std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> by_id;
  for (const auto& c : list) by_id[c.find("id")->as_u64()] = {c.find("parent")->as_u64(), c.find("name")->as_string()};
  for (const auto& c : list) {
    if (c.find("id")->as_u64() == 1 || c.find("temporary")->as_bool()) continue;
    std::string path = c.find("name")->as_string();
    for (auto parent = c.find("parent")->as_u64(); parent != 0 && by_id.count(parent); parent = by_id[parent].first)
      path = by_id[parent].second + "/" + path;
    out.push_back(path);
  }
  return out;
}

TEST(Readme, TheServerAndItsSubcommandsDoWhatItSays) {
  test::LoopbackNetwork network;
  if (!network.ok) GTEST_SKIP() << test::kNoLoopbackNetwork;
  if (std::filesystem::exists("/var/lib/korvan/server/admin.key"))
    GTEST_SKIP() << "the service installed on this PC would answer the subcommands";
  Account ann;

  // --bind moves the port for this run only, and the browsers' with it.
  {
    Started server(ann, {"--bind", "0.0.0.0:40000", "--no-lan"});
    ASSERT_TRUE(server.up()) << server.stdout_text;
    EXPECT_NE(server.stdout_text.find(" listening on UDP 0.0.0.0:40000\n"), std::string::npos) << server.stdout_text;
    EXPECT_NE(server.stdout_text.find("\nBrowsers (WebTransport) on UDP 0.0.0.0:40001\n"), std::string::npos)
        << server.stdout_text;
    EXPECT_EQ(server.stop(), 0);
  }

  Started server(ann, {"--name", "LAN party", "--no-lan"});
  ASSERT_TRUE(server.up()) << server.stdout_text;
  const std::string& banner = server.stdout_text;
  EXPECT_NE(banner.find("Korvan server 1.6.0 \"LAN party\" listening on UDP 0.0.0.0:33700\n"), std::string::npos)
      << banner;
  EXPECT_NE(banner.find("\nFingerprint: "), std::string::npos) << banner;
  EXPECT_NE(banner.find("\nManage: korvan-server status"), std::string::npos) << banner;
  quoted(banner, "Browser link:");
  // No network but loopback here: the link names this PC, as invites do.
  const auto browser = link_address(line_with(banner, "Browser link: "));
  EXPECT_EQ(browser, "127.0.0.1:33701") << banner;
  // The console client's first question, as the README quotes it with the
  // fingerprint left out; without a terminal to answer, the answer is no.
  {
    const auto cli_data = ann.dir.path() / "cli";
    std::string said_by_cli;
    FILE* p = ::popen((std::string(KORVAN_CLI_PROGRAM) + " 127.0.0.1 --name Ann --data-dir " + cli_data.string() +
                       " </dev/null 2>&1")
                          .c_str(),
                      "r");
    ASSERT_TRUE(p);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said_by_cli.append(buf, n);
    ::pclose(p);
    const std::string fingerprint = line_with(banner, "Fingerprint: ").substr(13);
    std::string asked = said_by_cli;
    if (auto at = asked.find(fingerprint); !fingerprint.empty() && at != std::string::npos)
      asked.replace(at, fingerprint.size(), "\u2026");
    quoted(asked, "Trust this server? Its fingerprint is \u2026 [y/N]");
  }
  // Two consoles join as the README shows: each trusts the server on `y`,
  // is told why it stays in the Lobby of a fresh server, and they meet there.
  {
    Console ann_cli(ann, {"127.0.0.1", "--name", "Ann", "--data-dir", (ann.dir.path() / "ann").string()});
    Console bob_cli(ann, {"127.0.0.1", "--name", "Bob", "--data-dir", (ann.dir.path() / "bob").string()});
    for (Console* c : {&ann_cli, &bob_cli}) {
      ASSERT_TRUE(c->expect("[y/N]")) << c->seen;
      c->type("y");
      ASSERT_TRUE(c->expect("\nStaying in Lobby:")) << c->seen;
      ASSERT_TRUE(c->expect("\n")) << c->seen;
      quoted(line_with(c->seen, "Staying in Lobby:"), "Staying in Lobby: your role cannot switch channels");
    }
    // Ann may hear of Bob a moment after his console says where he stays:
    // then she is told he joined, and asks again.
    std::string in_lobby;
    for (int tries = 0; tries < 2 && in_lobby.find("    Bob (") == std::string::npos; ++tries) {
      if (tries > 0) {
        ASSERT_TRUE(ann_cli.expect("Bob joined this channel\n")) << ann_cli.seen;
      }
      const auto asked = ann_cli.seen.size();
      ann_cli.type("/users");
      ASSERT_TRUE(ann_cli.expect("\n1 Lobby\n", asked)) << ann_cli.seen;
      const auto lobby = ann_cli.seen.find("\n1 Lobby\n", asked) + 9;
      ASSERT_TRUE(ann_cli.expect("\n2 ", lobby - 1)) << ann_cli.seen;
      in_lobby = ann_cli.seen.substr(lobby, ann_cli.seen.find("\n2 ", lobby - 1) + 1 - lobby);
    }
    EXPECT_NE(in_lobby.find("    Ann ("), std::string::npos) << ann_cli.seen;
    EXPECT_NE(in_lobby.find("    Bob ("), std::string::npos) << ann_cli.seen;
    EXPECT_EQ(ann_cli.quit(), 0) << ann_cli.seen;
    EXPECT_EQ(bob_cli.quit(), 0) << bob_cli.seen;
  }
  auto invite = ann.run({"invite"});
  EXPECT_EQ(invite.status, 0) << invite.err;
  EXPECT_EQ(link_address(line_with(invite.out, "Browser, your network: ")), browser) << invite.out;

  auto status = ann.run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("LAN party"), std::string::npos) << status.out;
  auto as_json = ann.run({"status", "--json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_TRUE(json::parse(as_json.out)) << as_json.out;

  // The subcommands the README names, as it writes them; nobody is online,
  // so kick and ban are the server's refusal, not the command line's.
  const struct {
    std::vector<std::string> words;
    int status;
  } subcommands[] = {
      {{"users"}, 0},
      {{"channels"}, 0},
      {{"kick", "3", "go home"}, 1},
      {{"channel-add", "Games"}, 0},
      {{"invite", "--hours", "2"}, 0},
      {{"ban", "3", "--days", "7"}, 1},
      {{"export", "setup.xlsx"}, 0},
      {{"help"}, 0},
      {{"help", "kick"}, 0},
  };
  for (const auto& c : subcommands) {
    auto r = ann.run(c.words);
    EXPECT_EQ(r.status, c.status) << c.words[0] << "\n" << r.out << r.err;
    if (c.status != 0) {
      EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(ann.home / "setup.xlsx"));
  // One maker and one site, each written one way in every letter case: in
  // what the programs say and in the README.
  const std::string said = banner + ann.run({"help"}).out + ann.run({"help", "report-problem"}).out;
  quoted(banner, "korvan.app");
  quoted(said, "Orvel.Net");
  const std::string text = readme();
  for (const std::string* in : {&said, &text})
    for (std::string_view spelt : {"Orvel.Net", "korvan.app"}) {
      const std::string lower = lowered(*in), wanted = lowered(spelt);
      for (auto at = lower.find(wanted); at != std::string::npos; at = lower.find(wanted, at + 1))
        EXPECT_EQ(in->substr(at, spelt.size()), spelt) << (in == &text ? "README" : "programs");
    }

  // CSV: one file per part beside the name given, read back by that name.
  auto csv = ann.run({"export", "setup.csv"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  for (const char* part : {"setup-channels.csv", "setup-roles.csv", "setup-members.csv", "setup-medals.csv"}) {
    quoted(csv.out, part);
    EXPECT_TRUE(std::filesystem::exists(ann.home / part)) << part;
  }
  EXPECT_FALSE(std::filesystem::exists(ann.home / "setup.csv"));
  for (const char* name : {"setup.csv", "setup-roles.csv"}) {
    auto back = ann.run({"import", name});
    EXPECT_EQ(back.status, 0) << name << ": " << back.err;
  }

  // MCP: the tools an assistant gets.
  auto mcp = ann.run({"mcp"}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  const auto listed = json::parse(mcp.out.substr(mcp.out.find('\n') + 1));
  ASSERT_TRUE(listed) << mcp.out;
  const auto tools = listed->find("result")->find("tools")->as_array().size();
  quoted(std::to_string(tools) + " tools", "41 tools");

  // The port is saved; the running server keeps its own until it restarts.
  auto port = ann.run({"port", "40000"});
  EXPECT_EQ(port.status, 0) << port.err;
  quoted(port.out, "Port 40000 saved (browsers on 40001). Restart the server to use it.");
  EXPECT_NE(ann.run({"status"}).out.find("33700"), std::string::npos);
  EXPECT_EQ(server.stop(), 0);

  // --channel sets the saved channels aside for this run, and says which;
  // a channel change then saves the run's channels.
  Started again(ann, {"--channel", "Games/Quake", "--no-lan"});
  ASSERT_TRUE(again.up()) << again.stdout_text;
  EXPECT_NE(again.stdout_text.find(" listening on UDP 0.0.0.0:40000\n"), std::string::npos) << again.stdout_text;
  // Saved are General and Games; Games stays, as Quake's parent.
  quoted(again.stdout_text, "Saved channels set aside for this run: ");
  EXPECT_EQ(line_with(again.stdout_text, "Saved channels set aside for this run: "),
            "Saved channels set aside for this run: General (a channel change saves this run's channels)");
  EXPECT_EQ(ann.run({"channel-add", "Raid"}).status, 0);
  auto saved = json::parse(test::slurp((ann.data / "server.json").string()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(json::compact(*saved->find("channels")), R"(["Games","Games/Quake","Raid"])");
  // The problem report shows the server as it runs now: its channels are
  // the live tree's.
  auto report = ann.run({"report-problem", "--note", "x", "--json"});
  EXPECT_EQ(report.status, 0) << report.err;
  auto live = ann.run({"channels", "--json"});
  EXPECT_EQ(report_channels(report.out), live_paths(live.out)) << report.out << live.out;
  EXPECT_EQ(live_paths(live.out), (std::vector<std::string>{"Games", "Games/Quake", "Raid"})) << live.out;
  EXPECT_EQ(again.stop(), 0);

  // Without the updater installed --now is refused, and says why.
  if (!std::filesystem::exists("/var/lib/korvan/update/updater.ok")) {
    auto update = ann.run({"update", "--now"});
    EXPECT_EQ(update.status, 1);
    quoted(update.err, "this installation cannot update by itself; ");
  }
}

TEST(Readme, KorvanWireDecodesItsExample) {
  auto run = [](const std::string& args) {
    std::string out;
    FILE* p = ::popen((std::string(KORVAN_WIRE_TOOL) + " " + args).c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  };
  auto [code, text] = run("070805e203020801");
  EXPECT_EQ(code, 0);
  EXPECT_NE(text.find("request_id: 5\n"), std::string::npos) << text;
  EXPECT_EQ(run("--encode 070805e203020801"), (std::pair{0, std::string("0805e203020801\n")}));
}

}  // namespace
