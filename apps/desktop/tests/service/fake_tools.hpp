#pragma once
// Stand-ins for systemctl and pkexec first on PATH, each writing its
// arguments to a file, one run a line, and a data folder of the test's own
// (KORVAN_DATA_DIR), so that the server on this PC is looked for in its
// "server" folder and failed calls are logged in its "client" folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(server_dir());
    std::filesystem::create_directories(dir_.path() / "client");
    if (const char* p = std::getenv("PATH")) path_ = p;
    if (const char* d = std::getenv("KORVAN_DATA_DIR")) data_ = d;
    ::setenv("PATH", (bin().string() + ":" + path_).c_str(), 1);
    ::setenv("KORVAN_DATA_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    if (data_)
      ::setenv("KORVAN_DATA_DIR", data_->c_str(), 1);
    else
      ::unsetenv("KORVAN_DATA_DIR");
  }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path server_dir() const { return dir_.path() / "server"; }
  std::filesystem::path call_log() const { return dir_.path() / "client" / "bossroom-calls.log"; }

  // A systemctl that answers each verb ("show", "start", "stop") from files
  // the test writes with answer(); after a stop that succeeds, "show" answers
  // what after_stop() set, when it set something.
  void fake_systemctl() {
    const auto b = bin().string();
    tool("systemctl",
         "for a in \"$@\"; do case \"$a\" in show|start|stop) verb=$a;; esac; done\n"
         "printf '%s\\n' \"$*\" >> '" + b + "/systemctl.calls'\n"
         "[ -f '" + b + "/'$verb.out ] && cat '" + b + "/'$verb.out\n"
         "[ -f '" + b + "/'$verb.err ] && cat '" + b + "/'$verb.err >&2\n"
         "code=$(cat '" + b + "/'$verb.code 2>/dev/null || echo 0)\n"
         "if [ $verb = stop ] && [ $code = 0 ] && [ -f '" + b + "/after-stop.out' ]; then\n"
         "  cp '" + b + "/after-stop.out' '" + b + "/show.out'\n"
         "fi\n"
         "exit $code\n");
  }
  void answer(const std::string& verb, const std::string& out, int code = 0, const std::string& err = "") {
    write(bin() / (verb + ".out"), out);
    write(bin() / (verb + ".err"), err);
    write(bin() / (verb + ".code"), std::to_string(code));
  }
  // systemctl show's lines for a unit in that state.
  static std::string shown(const std::string& load, const std::string& active) {
    return "LoadState=" + load + "\nActiveState=" + active + "\n";
  }
  void state(const std::string& load, const std::string& active) { answer("show", shown(load, active)); }
  void after_stop(const std::string& active) { write(bin() / "after-stop.out", shown("loaded", active)); }

  // A tool that runs `body` as a shell script.
  void tool(const std::string& name, const std::string& body) {
    const auto file = bin() / name;
    write(file, "#!/bin/sh\n" + body);
    ::chmod(file.c_str(), 0755);
  }

  // One line per run of the tool, its arguments joined by blanks.
  std::vector<std::string> calls(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream in(read_or_empty(bin() / (name + ".calls")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The verbs systemctl ran, in order.
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& line : calls("systemctl"))
      for (const char* v : {"show", "start", "stop"})
        if (line.find(std::string(" ") + v + " ") != std::string::npos) out.push_back(v);
    return out;
  }

  static std::string read_or_empty(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec) ? read(p) : std::string();
  }

  TempDir dir_;

 private:
  std::string path_;
  std::optional<std::string> data_;
};

}  // namespace korvan::test
