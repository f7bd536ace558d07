#pragma once
// The window tests' X session: an Xvfb of their own, the fixture program's
// environment on it, and small X helpers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/testing/eventually.hpp"
#include "korvan/testing/temp_dir.hpp"

extern char** environ;

namespace korvan::app::xtest {

namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;

// Debian's own interpreter, where python3-xlib lies.
inline constexpr const char* kPython = "/usr/bin/python3";

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

inline bool on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (::access((std::string(dir) + "/" + prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& out) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  return korvan::test::eventually(done, limit);
}

// The output of a short command run to its end.
inline std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* prog : {"Xvfb", "xwininfo", "xprop"}) {
      if (!on_path(prog)) {
        if (in_ci()) FAIL() << prog << " is missing";
        GTEST_SKIP() << prog << " is missing";
      }
    }
    if (capture(std::string(kPython) + " -c 'import Xlib' 2>&1 && echo ok").find("ok") == std::string::npos) {
      if (in_ci()) FAIL() << "python3-xlib is missing";
      GTEST_SKIP() << "python3-xlib is missing";
    }
    start_xvfb();
    fs::create_directories(dir_.path() / "bin");
    const auto fake = dir_.path() / "bin" / "xdg-open";
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (dir_.path() / "opened").string() << "'\n";
    fs::permissions(fake, fs::perms::owner_all);
  }
  void TearDown() override {
    if (app_ > 0) {
      ::kill(app_, SIGKILL);
      ::waitpid(app_, nullptr, 0);
    }
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    if (HasFailure()) std::fprintf(stderr, "program output:\n%s\n", korvan::test::read(dir_.path() / "out").c_str());
  }

  void start_xvfb() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    // A free display number, chosen by the server and written to the pipe.
    // Without -noreset the server resets when its last client leaves, and
    // drops a connection that arrives meanwhile: the polls by xwininfo then
    // cost a starting program its display.
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
                   "-noreset"},
                  env, dir_.path() / "xvfb.log");
    ::close(fds[1]);
    ASSERT_GT(xvfb_, 0);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << korvan::test::read(dir_.path() / "xvfb.log");
    display_ = ":" + number;
  }

  // The program's environment: its own display, data folder, home and PATH.
  std::vector<std::string> app_env() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("HOME=") ||
          v.starts_with("PATH=") || v.starts_with("XDG_") || v.starts_with("LSAN_OPTIONS="))
        continue;
      env.emplace_back(v);
    }
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env.push_back("DISPLAY=" + display_);
    env.push_back("HOME=" + (dir_.path() / "home").string());
    env.push_back("KORVAN_DATA_DIR=" + dir_.path().string());
    env.push_back("GDK_BACKEND=x11");
    env.push_back("NO_AT_BRIDGE=1");
    // In the sanitizer build: what the toolkit keeps to the end is no leak of ours.
    env.push_back("LSAN_OPTIONS=suppressions=" KORVAN_WINDOW_SCRIPTS "/lsan.supp:print_suppressions=0");
    // The web view's process sandbox needs user namespaces that a root
    // container does not give.
    if (::geteuid() == 0) env.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    return env;
  }

  void start_app(bool wait_ready = true) {
    const std::vector<std::string> env = app_env();
    app_ = spawn({KORVAN_FIXTURE_BIN}, env, dir_.path() / "out");
    ASSERT_GT(app_, 0);
    if (!wait_ready) return;
    ASSERT_TRUE(wait_for([&] { return fs::exists(data() / "test-ready.out"); })) << "the page never loaded";
    ASSERT_TRUE(wait_for([&] { return viewable(); }));
  }
  bool viewable() const { return x("xwininfo -name Korvan").find("IsViewable") != std::string::npos; }

  fs::path data() const { return dir_.path() / "client"; }
  std::string x(const std::string& command) const {
    return capture("DISPLAY=" + display_ + " " + command + " 2>&1");
  }
  std::string helper(const std::string& args) const {
    return x(kPython + std::string(" " KORVAN_WINDOW_SCRIPTS "/xhelper.py ") + args);
  }

  // Runs one step of the page and reads its report.
  Value step(const std::string& name) {
    const auto report = data() / ("test-" + name.substr(0, name.find('#')) + ".out");
    std::error_code ec;
    fs::remove(report, ec);
    std::ofstream(data() / "test-step.tmp") << name;
    fs::rename(data() / "test-step.tmp", data() / "test-step");
    if (!wait_for([&] { return fs::exists(report); })) return {};
    auto v = json::parse(korvan::test::read(report));
    return v ? *v : Value();
  }

  bool urgent() const { return x("xprop -name Korvan WM_HINTS").find("urgency") != std::string::npos; }

  // Waits for the program's end; its exit status, or -1.
  int wait_exit() {
    int status = 0;
    const bool ended = wait_for([&] { return ::waitpid(app_, &status, WNOHANG) == app_; });
    if (!ended) return -1;
    app_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream f(data() / "app.log");
    for (std::string l; std::getline(f, l);) out.push_back(l.substr(l.find(" UTC ") + 5));
    return out;
  }

  korvan::test::TempDir dir_;
  std::string display_;
  pid_t xvfb_ = -1, app_ = -1;
};

}  // namespace korvan::app::xtest
