// korvan-cli as a program: on a pseudo-terminal against a real server, and
// without a terminal.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvan/base/files.hpp"
#include "korvan/client/address_file.hpp"
#include "korvan/testing/child_exit.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/live_server.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {
namespace {

using namespace std::chrono_literals;

// Runs only in a forked child and never returns. The changes to the environment therefore stay in
// the child and leave the test process as it was.
[[noreturn]] void exec_program(const std::vector<std::string>& args) {
  // No sound server and no display: the session reports its devices missing.
  setenv("PULSE_SERVER", "unix:/nonexistent/korvan-test", 1);
  unsetenv("DISPLAY");
  // A password or debug setting in the tester's own shell would otherwise reach the program and
  // change which questions it asks or what it prints.
  unsetenv("KORVAN_PASSWORD");
  unsetenv("KORVAN_DEBUG");
  // execv takes pointers, not strings, so `program` and `args` must outlive the call. The list has
  // to end in a null pointer.
  std::vector<char*> argv;
  std::string program = KORVAN_CLI_PROGRAM;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
  // the test process by the fork; 127 then shows up as the exit status in the test.
  _exit(127);
}

// Waits for the child; kills it after the limit. The exit status, or -1.
int wait_exit(pid_t pid, std::chrono::seconds limit = 60s) {
  // A child that died from a signal has no exit status of its own, so it gives -1, the same as one
  // that ran past the limit.
  if (auto status = test::wait_child(pid, limit)) return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  int status = 0;
  kill(pid, SIGKILL);
  // The kill alone would leave a zombie; this wait reaps it.
  waitpid(pid, &status, 0);
  return -1;
}

// The program on a pseudo-terminal, as a person at a console has it.
class Terminal {
 public:
  // The child gets the terminal's far end as its standard input, output and error, while the
  // parent keeps the near end in `fd_`. Both the program's output and the typed input pass through
  // that one descriptor.
  explicit Terminal(const std::vector<std::string>& args) {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) exec_program(args);
  }
  ~Terminal() {
    // The check on `pid_` matters: a failed fork leaves -1 there, and kill with -1 signals every
    // process this user may signal. A child that exit_status() has already reaped is skipped too,
    // since its number may belong to another process by now.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until `text` has appeared after the last match.
  bool expect(const std::string& text, std::chrono::seconds limit = 30s) {
    // The deadline is fixed once, so a program that keeps printing something else cannot stretch
    // the wait.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Searching comes before reading, because one read may bring in several expected texts. Each
      // match moves `from_` past itself: with "xxab" seen and "ab" wanted, the match is at 2 and
      // the next search starts at 4. Calls must therefore follow the order of the output.
      if (auto at = seen_.find(text, from_); at != std::string::npos) {
        from_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A time-out or an interrupted poll goes back to the top, where the deadline decides whether
      // to give up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // On Linux, reading the near end fails once the program has closed its last handle on the
      // terminal. That counts as the end of output, so a program that quit early fails the test at
      // once instead of after the whole limit.
      if (n <= 0) return seen_.find(text, from_) != std::string::npos;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The line break plays the Enter key, which is why one more byte than the line must be written.
  // A failed assertion leaves only this function; the test itself goes on to its next expect().
  void type(const std::string& line) { ASSERT_EQ(::write(fd_, (line + "\n").data(), line.size() + 1), static_cast<ssize_t>(line.size() + 1)); }
  int exit_status() {
    // Set before the wait, so the destructor does not signal or reap the same child a second time.
    exited_ = true;
    // Drain what is left so the child never blocks on a full terminal.
    std::thread drain([this] { expect("\x01never\x01", 5s); });
    // The drain thread appends to `seen_` meanwhile, so nothing else may touch that string until
    // the join. What it collects is then in seen() for the failure message.
    const int s = wait_exit(pid_);
    drain.join();
    return s;
  }
  const std::string& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string seen_;
  // Offset in `seen_` just after the last match; earlier output is never matched again.
  std::size_t from_ = 0;
};

// The result of one run_piped() call. The status is -1 when the program was killed by a signal or
// by the time limit.
struct Piped {
  int status = -1;
  std::string out, err;
};
// The program with standard input from a file and no terminal anywhere.
Piped run_piped(const std::vector<std::string>& args, const std::string& input, const TempDir& dir,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // Plain files instead of pipes: the child can write as much as it likes without anyone reading
  // along. A second run in the same folder truncates both outputs, so each result holds its own
  // run only.
  const auto in = dir.path() / "stdin.txt", out = dir.path() / "stdout.txt", err = dir.path() / "stderr.txt";
  (void)files::write_atomic(in, input);
  const pid_t pid = fork();
  if (pid == 0) {
    // Without this the program could still open the tester's terminal through /dev/tty, although
    // its three standard streams are files.
    setsid();  // no controlling terminal
    int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    // Applied before exec_program(), so the variables cleared or set there win over the ones a
    // test passes in.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    exec_program(args);
  }
  Piped r;
  r.status = wait_exit(pid);
  // An output file that cannot be read counts as empty output, and the test then fails on its text
  // comparison.
  r.out = files::read_file(out).value_or("");
  r.err = files::read_file(err).value_or("");
  return r;
}

// One full session seen from both sides: Ann is the program on a terminal, Bob a session inside
// the test process. The expect() calls follow the order in which her console prints.
TEST(ProgramLive, OnATerminalItTrustsJoinsChatsAndQuits) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir ann_dir, bob_dir;
  const std::string fingerprint = identity::fingerprint(server.id.public_key());

  Terminal ann({server.address(), "--name", "Ann", "--data-dir", ann_dir.path().string()});
  ASSERT_TRUE(ann.expect("Trust this server? Its fingerprint is " + fingerprint + " [y/N]")) << ann.seen();
  ann.type("y");
  ASSERT_TRUE(ann.expect("Logged in to \"Loopback party\". Your identity: ")) << ann.seen();
  // Read after the login line, so this checks what the answer "y" left on disk, under the address
  // exactly as it was typed on the command line.
  EXPECT_EQ(client::AddressFile::known_servers(ann_dir.path()).find(server.address()), fingerprint);

  // Bob joins from a session of his own; Ann's console shows him and his chat.
  Recorder bob_events;
  auto bob_config = config_for(server.address(), bob_dir.path(), "Bob");
  bob_config.join_channel = 2;
  auto bob = SessionHandle::spawn(bob_config, Settings{}, bob_events.sink());
  ASSERT_TRUE(log_in(bob, bob_events));
  // The chat waits until Bob's own view is secured and counts two members. Sent before that, it
  // could miss Ann, and the test would depend on timing.
  ASSERT_TRUE(bob_events.wait_until<SessionView>([](const SessionView& v) { return v.secured && v.members == 2; }, 30s));
  bob.send(cmd::Chat{"hi Ann", std::nullopt});
  ASSERT_TRUE(ann.expect("[Bob] hi Ann")) << ann.seen();

  ann.type("/users");
  // The indent and the opening bracket tell the row of the user list from the "[Bob]" of the chat
  // line.
  ASSERT_TRUE(ann.expect("    Bob (")) << ann.seen();
  // Spaces around the line are trimmed before it is sent: Bob must receive exactly "hello Bob".
  ann.type("  hello Bob  ");
  EXPECT_TRUE(bob_events.wait_until<ev::Chat>([](const ev::Chat& c) { return c.from == "Ann" && c.text == "hello Bob"; }, 30s));
  ann.type("/stats");
  ASSERT_TRUE(ann.expect("Ping: ")) << ann.seen();
  // An unknown command is answered with the list of commands.
  ann.type("/nonsense");
  ASSERT_TRUE(ann.expect("Commands: /join <nr>, /users, /mute, /deaf, /stats, /quit")) << ann.seen();
  ann.type("/quit");
  ASSERT_TRUE(ann.expect("Disconnected")) << ann.seen();
  EXPECT_EQ(ann.exit_status(), 0) << ann.seen();
  bob.disconnect();
}

// The waiting "y" in standard input must not count as consent: without a terminal the question is
// printed, but the key is refused.
TEST(ProgramLive, WithoutATerminalAnUnknownKeyIsRefused) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir dir;
  auto r = run_piped({server.address(), "--data-dir", dir.path().string()}, "y\n", dir);
  // Not connected is a failure, whoever said no: a script sees it.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Trust this server? Its fingerprint is " + identity::fingerprint(server.id.public_key()) +
                       " [y/N] \n"),
            std::string::npos)
      << r.out;
  // The whole of standard error is compared. With the address on the command line no "Press Enter
  // to close." follows, unlike in the tests where the program has to ask for it.
  EXPECT_EQ(r.err, "Error: Server not trusted\n");
  EXPECT_FALSE(client::AddressFile::known_servers(dir.path()).find(server.address()));
}

// The counterpart with a person at the keyboard: "n" ends in the same error and the same status 1,
// and nothing is pinned.
TEST(ProgramLive, OnATerminalNoToTheKeyIsAFailedRun) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir dir;
  Terminal t({server.address(), "--name", "Ann", "--data-dir", dir.path().string()});
  ASSERT_TRUE(t.expect("[y/N]")) << t.seen();
  t.type("n");
  ASSERT_TRUE(t.expect("Error: Server not trusted")) << t.seen();
  EXPECT_EQ(t.exit_status(), 1) << t.seen();
  EXPECT_FALSE(client::AddressFile::known_servers(dir.path()).find(server.address()));
}

TEST(ProgramLive, QuestionsUseTheRememberedServerAndName) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir dir;
  // The file holds the address and the name, one per line. The Windows line breaks must not end up
  // in either value; the last check expects the file back with plain ones.
  ASSERT_TRUE(files::write_atomic(dir.path() / "laatste.txt", server.address() + "\r\nAnna\r\n"));
  // Enter at every question, then the end of input.
  auto r = run_piped({"--data-dir", dir.path().string()}, "\n\n\n", dir);
  EXPECT_EQ(r.status, 1);
  // The prompts run together on one line because input from a file is not echoed, so no line break
  // follows an answer.
  EXPECT_TRUE(r.out.starts_with("Korvan 1.6.0\nServer (IP address or name) [" + server.address() +
                                "]: Your name [Anna]: Server password (Enter if there is none): "))
      << r.out;
  EXPECT_EQ(r.err, "Error: Server not trusted\nPress Enter to close.\n");
  EXPECT_EQ(files::read_file(dir.path() / "laatste.txt").value_or(""), server.address() + "\nAnna\n");
}

// Without --data-dir the console client keeps its files where the desktop
// program and korvan-server --remote look: KORVAN_DATA_DIR, else XDG, else HOME.
TEST(ProgramLive, WithoutADataFolderItUsesTheOneEveryProgramShares) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir dir;
  // A null pointer means the variable is unset. HOME is set in every row, so the rows climb the
  // order of preference: HOME alone, then XDG over HOME, then KORVAN_DATA_DIR over both.
  struct Case {
    const char *korvan, *xdg, *folder;
  } cases[] = {
      {nullptr, nullptr, "home/.local/share/korvan/client"},
      {nullptr, "xdg", "xdg/korvan/client"},
      {"kd", "xdg", "kd/client"},
  };
  // Copies the value, because the pointer from getenv may not survive a later setenv or unsetenv
  // of the same name.
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto old_home = env("HOME"), old_xdg = env("XDG_DATA_HOME"), old_kd = env("KORVAN_DATA_DIR");
  const auto put = [](const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto at = [&](const char* p) { return p ? std::optional<std::string>((dir.path() / p).string()) : std::nullopt; };
    // Set in the test process itself; the child inherits them through the fork, and exec_program()
    // leaves these three alone.
    put("HOME", at("home"));
    put("XDG_DATA_HOME", at(c.xdg));
    put("KORVAN_DATA_DIR", at(c.korvan));
    const auto folder = dir.path() / c.folder;
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(files::write_atomic(folder / "laatste.txt", server.address() + "\nAnna\n"));
    // The server's key is not trusted at the end of input: a failed run.
    auto r = run_piped({}, "\n\n\n", dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "Error: Server not trusted\nPress Enter to close.\n");
    EXPECT_TRUE(r.out.starts_with("Korvan 1.6.0\nServer (IP address or name) [" + server.address() + "]: Your name [Anna]"))
        << r.out;
  }
  // Later tests run in this same process. A variable that was absent before is removed again, not
  // left empty.
  put("HOME", old_home);
  put("XDG_DATA_HOME", old_xdg);
  put("KORVAN_DATA_DIR", old_kd);
}

// `--measure 0` does not mean no measurement: the report shows 5 s and five beeps sent.
TEST(ProgramLive, MeasurementTrustsOnFirstContactAndPinsNothing) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir dir;
  const std::string fingerprint = identity::fingerprint(server.id.public_key());
  // Where the account's key store would keep its master key.
  const auto home = dir.path() / "home", xdg = dir.path() / "xdg";
  auto r = run_piped({server.address(), "--measure", "0", "--data-dir", dir.path().string()}, "", dir,
                     {{"HOME", home.string()}, {"XDG_DATA_HOME", xdg.string()}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Neither folder was created by the test, so its absence shows that the program wrote nothing
  // under HOME or the XDG folder.
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_FALSE(std::filesystem::exists(xdg));
  EXPECT_TRUE(r.out.starts_with("First connection. Server fingerprint: " + fingerprint +
                                "\nMeasurement: two temporary connections to " + server.address() + ", channel 2, 5 s.\n"))
      << r.out;
  // Only the number sent is fixed here; how many beeps are detected is left open.
  EXPECT_NE(r.out.find("Beeps sent/detected:      5/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("trusted on first contact for this run only (" + fingerprint + ")"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nConclusion\n"), std::string::npos) << r.out;
  // The desktop shares known_servers.txt: a measurement leaves it alone.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "known_servers.txt"));
}

TEST(ProgramLive, MeasurementConnectionsLeaveTheServerAsTheProgramEnds) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir dir;
  auto r = run_piped({server.address(), "--measure", "0", "--data-dir", dir.path().string()}, "", dir);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Both closes reached the server: without them, Measure-A and Measure-B
  // would stay until its idle time-out of 30 s.
  test::eventually([&] { return server.handle->endpoint->connection_count() == 0; }, 5s);
  EXPECT_EQ(server.handle->endpoint->connection_count(), 0u);
}

// Trust on first contact covers an unknown server only. A pinned fingerprint that differs ends the
// run before it measures, and the message gives both.
TEST(ProgramLive, MeasurementRefusesAChangedKey) {
  LoopbackServer server;
  ASSERT_TRUE(server.handle);
  TempDir dir;
  const std::string pinned = identity::fingerprint(identity::Identity::generate().public_key());
  ASSERT_TRUE(client::AddressFile::known_servers(dir.path()).set(server.address(), pinned));
  auto r = run_piped({server.address(), "--measure", "5", "--data-dir", dir.path().string()}, "", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: the key of this server has changed (known " + pinned + ", now " +
                       identity::fingerprint(server.id.public_key()) + "); measurement refused\n");
}

// A port where nothing answers: the session's own deadline ends the attempt,
// with the console's text, not the transport's "timed out".
TEST(Program, ASilentPortSaysThatNoServerAnswered) {
  // The socket is bound but never read. A closed port on loopback could be reported as unreachable
  // at once; a bound one just stays silent, so it must stay open until the run is over.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t size = sizeof at;
  // Port 0 in the bind let the system pick a free port; this reads back which one it chose.
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  TempDir dir;
  auto r = run_piped({address, "--data-dir", dir.path().string()}, "\n\n\n", dir);
  close(silent);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no answer from " + address + ". Is the server running, and is UDP port " +
                       std::to_string(ntohs(at.sin_port)) + " open?"),
            std::string::npos)
      << r.out << r.err;
}

// With no remembered file the prompt has no suggestion in brackets. The end of input there stops
// the run before the name and password are asked.
TEST(Program, NoServerGiven) {
  TempDir dir;
  auto r = run_piped({"--data-dir", dir.path().string()}, "", dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Korvan 1.6.0\nServer (IP address or name): ");
  EXPECT_EQ(r.err, "Error: no server given\nPress Enter to close.\n");
}

// Status 2 is for a command line that cannot be used, 1 for a run that failed. Help and version
// are answers, so they go to standard output with 0.
TEST(Program, CommandLineErrorsEndWithTwo) {
  TempDir dir;
  EXPECT_EQ(run_piped({"--channel", "-1"}, "", dir).status, 2);
  EXPECT_EQ(run_piped({"--measure=-1"}, "", dir).status, 2);
  EXPECT_EQ(run_piped({"a", "b"}, "", dir).status, 2);
  auto help = run_piped({"--help"}, "", dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: korvan-cli"), std::string::npos) << help.out;
  auto version = run_piped({"--version"}, "", dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "korvan-cli 1.6.0\n");
}

}  // namespace
}  // namespace korvan::test
