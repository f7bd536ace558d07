/*
 * Starts list_service.py as a child process and talks to it through files in a temporary directory
 * and one pipe. The constructor makes the certificates, writes an empty script, forks, and waits
 * for the port the child prints as its first line; base and seams then tell a client where to
 * connect and which CA to accept. Later, script replaces the answers file and requests reads the
 * log the service is told to write. The destructor stops the child and waits for it.
 */
#pragma once
// The list service and relay broker of the tests: list_service.py on
// loopback over TLS with a test CA, which the client gets as its trust bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "korvan/base/json.hpp"
#include "korvan/net/http.hpp"
#include "korvan/testing/temp_dir.hpp"

namespace korvan::test {

struct Answer {
  int status = 200;
  std::string body;
};

class ListService {
 public:
  explicit ListService(bool tls = true) {
    const std::string d = dir_.path().string();
    if (tls) {
      std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
      const std::string cmd =
          "cd " + d +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
          " -days 2 -subj '/CN=Korvan Test CA' 2>/dev/null"
          " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr"
          " -subj /CN=localhost 2>/dev/null"
          " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
          " -extfile ext.cnf 2>/dev/null";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // The file must exist before the child starts, as its path is passed on the command line.
    script({});
    const std::string py = std::string(KORVAN_TESTING_DATA) + "/list_service.py";
    // Debian's interpreter, whose python3-cryptography the script uses.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::vector<std::string> args = {python, py, "--script", d + "/script.json", "--log", d + "/log.jsonl"};
    if (tls) args.insert(args.end(), {"--cert", d + "/leaf.pem", "--key", d + "/leaf.key"});
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    // The child asks for SIGTERM when the thread that forked it ends, so an aborted test leaves no
    // service behind. If execv fails, _exit leaves without running the exit handlers copied from
    // the test process.
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so a child that dies early gives end of file here
    // instead of a wait without end, and port_ stays 0.
    std::FILE* f = ::fdopen(out[0], "r");
    char line[32] = {0};
    if (f && std::fgets(line, sizeof line, f)) port_ = static_cast<std::uint16_t>(std::atoi(line));
    if (f) std::fclose(f);
    EXPECT_NE(port_, 0) << "list_service.py did not start";
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/list";
    if (tls) seams_.trust_bundle = d + "/ca.pem";
  }
  ~ListService() {
    // A failed fork leaves -1, and kill with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and ensures it is gone before dir_ is destroyed.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ListService(const ListService&) = delete;
  ListService& operator=(const ListService&) = delete;

  const std::string& base() const { return base_; }
  const http::Seams& seams() const { return seams_; }

  // The answers per path ("apply", "relay/peers", ...); the last one stays.
  void script(const std::map<std::string, std::vector<Answer>>& answers) {
    // The new script replaces the old one whole; a path absent from answers is no longer scripted.
    auto o = json::Value::object();
    for (const auto& [path, list] : answers) {
      auto a = json::Value::array();
      for (const auto& x : list) {
        auto e = json::Value::object();
        e.set("status", x.status);
        e.set("body", x.body);
        a.push(std::move(e));
      }
      o.set(path, std::move(a));
    }
    // Written under another name and then renamed, so the service reads either the old script or
    // the new one, never half a file.
    const auto p = dir_.path() / "script.json";
    std::ofstream(p.string() + ".new") << json::compact(o);
    std::filesystem::rename(p.string() + ".new", p);
  }

  // Every request so far, as the service checked it.
  std::vector<json::Value> requests() const {
    std::vector<json::Value> out;
    std::ifstream f(dir_.path() / "log.jsonl");
    // A line that does not parse is skipped, such as one still being written.
    for (std::string l; std::getline(f, l);)
      if (auto v = json::parse(l)) out.push_back(std::move(*v));
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r.find("path")->as_string());
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string base_;
  http::Seams seams_;
};

}  // namespace korvan::test
