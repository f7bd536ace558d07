#include "korvan/platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::platform {
namespace {

std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

TEST(Process, RunsToItsEndAndKeepsWhatItWrote) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string big(300'000, 'a');
  const struct {
    const char* name;
    std::vector<std::string> argv;
    Env env;
    int code;
    std::string out, err;
  } cases[] = {
      {"exit code", sh("exit 3"), {}, 3, "", ""},
      {"each stream its own", sh("printf out; printf err >&2"), {}, 0, "out", "err"},
      // Far more than a pipe holds on both at once: neither may block the other.
      {"both streams full",
       sh("head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' a >&2"),
       {},
       0,
       big,
       big},
      {"bytes that are no UTF-8", sh("printf 'a\\377b\\360\\237\\230'"), {}, 0, "a" + r + "b" + r, ""},
      {"input is empty", sh("cat; printf end"), {}, 0, "end", ""},
      {"a signal ends it", sh("kill -9 $$"), {}, -1, "", ""},
      {"names added and replaced",
       sh("printf '%s %s' \"$KORVAN_PROCESS_TEST\" \"$HOME\""),
       {{"KORVAN_PROCESS_TEST", "x y"}, {"HOME", "/nowhere"}},
       0,
       "x y /nowhere",
       ""},
  };
  for (const auto& c : cases) {
    auto ran = run_program(c.argv, Output::capture, c.env);
    ASSERT_TRUE(ran) << c.name;
    EXPECT_EQ(ran->code, c.code) << c.name;
    EXPECT_EQ(ran->out, c.out) << c.name;
    EXPECT_EQ(ran->err, c.err) << c.name;
  }
}

TEST(Process, DiscardedOutputStillGivesTheExitCode) {
  auto ran = run_program(sh("echo hidden; echo hidden >&2; exit 4"), Output::discard);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->code, 4);
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(ran->err, "");
}

TEST(Process, AProgramThatIsNotThereIsAnError) {
  for (const auto output : {Output::capture, Output::discard}) {
    auto ran = run_program({"/nonexistent/korvan-program"}, output);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, PlatformError::Kind::Process);
    EXPECT_EQ(ran.error().os_code, ENOENT);
  }
  auto missing_on_path = run_program({"korvan-no-such-program-anywhere"});
  ASSERT_FALSE(missing_on_path);
  EXPECT_EQ(missing_on_path.error().os_code, ENOENT);
  auto detached = start_detached({"/nonexistent/korvan-program"});
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().os_code, ENOENT);
  EXPECT_FALSE(run_program({}));
}

TEST(Process, ADetachedProgramLeadsASessionOfItsOwn) {
  korvan::test::TempDir dir;
  const auto fifo = dir.path() / "stat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(start_detached({"/bin/sh", "-c", "read line < /proc/self/stat; echo \"$line\" > \"$0\"", fifo.string()}));
  // The read waits for the child to write.
  std::ifstream in(fifo);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  // "pid (comm) state ppid pgrp session ..."
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, line.substr(0, line.find(' ')));
}

// The standard signals (1 to 31) in a signal-set line ("SigBlk", "SigIgn")
// of /proc/<pid>/status text; all ones when the line is missing. glibc's
// spawn leaves its own internal real-time signals ignored, which no program
// sees.
std::uint64_t standard_signals(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16) & 0x7fffffff;
}

// All that is written to the FIFO; the read waits for the writer.
std::string read_fifo(const std::filesystem::path& fifo) {
  std::ifstream in(fifo);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Under systemd the server blocks SIGTERM in every thread and ignores
// SIGPIPE; the programs it starts (systemctl, the updater's children) must
// not inherit either.
TEST(Process, AChildStartsWithNoSignalBlockedOrIgnored) {
  korvan::test::TempDir dir;
  const auto fifo = dir.path() / "status";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto before = std::signal(SIGPIPE, SIG_IGN);
  std::string ran_status, detached_status;
  std::thread([&] {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    if (auto ran = run_program({"cat", "/proc/self/status"})) ran_status = ran->out;
    if (start_detached({"sh", "-c", "cat /proc/self/status > \"$0\"", fifo.string()}))
      detached_status = read_fifo(fifo);
  }).join();
  std::signal(SIGPIPE, before);
  for (const auto* status : {&ran_status, &detached_status}) {
    const char* which = status == &ran_status ? "run_program" : "start_detached";
    EXPECT_EQ(standard_signals(*status, "SigBlk"), 0u) << which;
    EXPECT_EQ(standard_signals(*status, "SigIgn"), 0u) << which;
  }
}

TEST(Process, ADetachedProgramIsReapedWhenItEnds) {
  korvan::test::TempDir dir;
  const auto fifo = dir.path() / "pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(start_detached({"sh", "-c", "echo $$ > \"$0\"", fifo.string()}));
  const auto pid = std::stoi(read_fifo(fifo));
  // A child nobody waits for stays a zombie in /proc until this process ends.
  EXPECT_TRUE(korvan::test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); },
                                       std::chrono::seconds(5)));
}

}  // namespace
}  // namespace korvan::platform
