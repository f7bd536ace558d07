/*
 * Two ways of running the program share one pattern: fork, adjust the child's descriptors and
 * environment, then exec the path in KORVAN_SERVER_PROGRAM. run_server_program blocks until the
 * child has ended and passes its output through files in a temporary folder. Running leaves the
 * child alive behind a pipe: wait_for pulls the output into seen, finish collects the exit code,
 * and the destructor kills a child that is still running.
 */
#pragma once
// Runs the korvan-server program to its end with its output collected.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace korvan::test {

struct Ran {
  int status = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// `in_child` runs in the child before the program starts (a namespace of its own, say).
inline Ran run_server_program(const std::vector<std::string>& args,
                              const std::vector<std::pair<std::string, std::string>>& env = {},
                              const std::function<void()>& in_child = {}) {
  char tmpl[] = "/tmp/korvan-cli-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // Files instead of pipes, because nothing is read until the child has ended and a full pipe
  // would block it before that.
  std::string out = dir + "/out", err = dir + "/err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::dup2(in, 0);
    ::setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::unsetenv("KORVAN_PASSWORD");
    // Applied after the defaults above, so a caller can replace HOME or XDG_DATA_HOME, or set
    // KORVAN_PASSWORD again.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (in_child) in_child();
    std::vector<char*> argv{const_cast<char*>(KORVAN_SERVER_PROGRAM)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KORVAN_SERVER_PROGRAM, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The files are read here, before their folder goes. A status of 127 also stands for a failed
  // execv, and -1 for an end by signal.
  Ran r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  std::system(("rm -rf '" + dir + "'").c_str());
  return r;
}

// A korvan-server left running, its standard output read as it comes.
struct Running {
  pid_t pid = -1;
  int out = -1;
  // Keeps what was read across calls, so a later wait_for finds an earlier text without reading.
  std::string seen;

  Running(const std::vector<std::string>& args, const std::filesystem::path& xdg) {
    int o[2];
    if (::pipe(o) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(o[1], 1);
      ::close(o[0]);
      ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
      ::unsetenv("KORVAN_PASSWORD");
      std::vector<char*> argv{const_cast<char*>(KORVAN_SERVER_PROGRAM)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KORVAN_SERVER_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    // With the parent's write end closed above, read can report end of file once the child is
    // gone.
    out = o[0];
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    // finish sets pid to -1, so a child already collected is neither waited for nor signalled
    // again.
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
  }

  // Reads until `text` has been printed, for at most 30 s.
  bool wait_for(const std::string& text) {
    // One deadline for the whole wait: poll gets what is left of it, so output that trickles in
    // does not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Searches the collected text, not the last chunk, so a text split over two reads is found.
    while (seen.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      auto n = ::read(out, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The exit code (-1 for a signal), or -2 after killing a program still running after 30 s.
  int finish() {
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        pid = -1;
        return -2;
      }
      ::usleep(20000);
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace korvan::test
