#pragma once
// Runs the korvan-server program to its end with its output collected.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/testing/router_netns.hpp"

namespace korvan::test {

// For its lifetime the calling thread, and every program it starts, uses a
// network namespace of its own with only loopback up, so that the admin API's
// fixed port 127.0.0.1:33703 is nobody else's: not a server the developer
// runs, not another test's. Needs root; `ok` says whether it could.
class LoopbackNetwork {
 public:
  LoopbackNetwork() {
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ok = home_ >= 0 && loopback_only_network();
  }
  ~LoopbackNetwork() {
    if (home_ < 0) return;
    if (ok) (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  LoopbackNetwork(const LoopbackNetwork&) = delete;
  LoopbackNetwork& operator=(const LoopbackNetwork&) = delete;
  bool ok = false;

 private:
  int home_ = -1;
};
inline constexpr const char* kNoLoopbackNetwork = "needs a network namespace of its own (root) to keep off this PC's admin port";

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
  Ran r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  std::system(("rm -rf '" + dir + "'").c_str());
  return r;
}

// An environment value that removes the variable.
inline constexpr std::string_view kUnset = "\x01unset";

struct RunOptions {
  std::vector<std::pair<std::string, std::string>> env;  // after XDG_DATA_HOME; kUnset removes
  std::function<void()> in_child;  // runs in the child before the program starts
  bool terminal = false;           // standard output is a pseudo-terminal
  bool keep_stderr = false;        // read into stderr_text, else shared with the test's
};

// A korvan-server left running, its standard output read as it comes.
struct Running {

  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string stdout_text, stderr_text;

  Running(const std::vector<std::string>& args, const std::filesystem::path& xdg, const RunOptions& options = {}) {
    int o[2] = {-1, -1}, e[2] = {-1, -1};
    if (options.terminal) {
      o[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (o[0] < 0 || ::grantpt(o[0]) != 0 || ::unlockpt(o[0]) != 0) return;
      o[1] = ::open(::ptsname(o[0]), O_RDWR | O_NOCTTY);
      if (o[1] < 0) return;
    } else if (::pipe(o) != 0) {
      return;
    }
    if (options.keep_stderr && ::pipe(e) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(o[1], 1);
      ::close(o[0]);
      if (e[1] >= 0) {
        ::dup2(e[1], 2);
        ::close(e[0]);
      }
      ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
      ::unsetenv("KORVAN_PASSWORD");
      for (auto& [k, v] : options.env)
        if (v == kUnset)
          ::unsetenv(k.c_str());
        else
          ::setenv(k.c_str(), v.c_str(), 1);
      if (options.in_child) options.in_child();
      std::vector<char*> argv{const_cast<char*>(KORVAN_SERVER_PROGRAM)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(KORVAN_SERVER_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(o[1]);
    out = o[0];
    if (e[1] >= 0) {
      ::close(e[1]);
      err = e[0];
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  // Reads until `text` has been printed, for at most 30 s.
  bool wait_for(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stdout_text.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Waits for the end, reading the output meanwhile, and reads what is left.
  // The exit code (-1 for a signal), or -2 after killing a program still
  // running after 30 s.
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
      read_some(50);
    }
    pid = -1;
    read_rest(out, stdout_text);
    if (err >= 0) read_rest(err, stderr_text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // One read of standard output within `ms` milliseconds; false at its end or none in time.
  bool read_some(int ms) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    auto n = ::read(out, buf, sizeof buf);
    if (n <= 0) return false;
    stdout_text.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // What the ended program left; nothing waits for a writer it handed the stream to.
  static void read_rest(int fd, std::string& into) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
  }
};

}  // namespace korvan::test
