#pragma once
// A test CA with certificates for the loopback names, and the scripted
// HTTP(S) server of data/http_server.py: one scripted reply per connection,
// each request logged for the test to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvan/base/encoding.hpp"

namespace korvan::test {

// In `dir`: ca.pem, and leaf (localhost, pic.test, mixed.test, 127.0.0.1,
// ::1); the bad ones: other (other.test), expired, stranger (another CA).
// Each as <name>.pem and <name>.key. True when openssl made them all.
inline bool make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost,DNS:pic.test,DNS:mixed.test,IP:127.0.0.1,IP:::1\n"
                                   "basicConstraints=CA:FALSE\n";
  std::ofstream(d + "/other.cnf") << "subjectAltName=DNS:other.test\nbasicConstraints=CA:FALSE\n";
  const std::string cmd =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem"
      " -days 2 -subj '/CN=Korvan Test CA' 2>/dev/null"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout leaf.key -out leaf.csr"
      " -subj /CN=localhost 2>/dev/null"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
      " -extfile ext.cnf 2>/dev/null"
      " && cp leaf.key other.key && cp leaf.key expired.key && cp leaf.key stranger.key"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2"
      " -extfile other.cnf 2>/dev/null"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem -days -1"
      " -extfile ext.cnf 2>/dev/null"
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout stranger-ca.key"
      " -out stranger-ca.pem -days 2 -subj '/CN=Someone Else' 2>/dev/null"
      " && openssl x509 -req -in leaf.csr -CA stranger-ca.pem -CAkey stranger-ca.key -CAcreateserial"
      " -out stranger.pem -days 2 -extfile ext.cnf 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// A TCP port on 127.0.0.1 that was free a moment ago, for a reply that must
// name its own server's port.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

class ScriptedHttp {
 public:
  struct Reply {
    std::string bytes;
    // close, abort (no TLS closing alert), drip (a byte every 200 ms), none (no answer)
    std::string mode = "close";
    // Milliseconds the reply waits after the request came, on a thread of
    // its own: the server takes further connections meanwhile.
    int hold_ms = 0;
  };

  // `dir` holds the certificates and receives the scripts and logs.
  explicit ScriptedHttp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~ScriptedHttp() { stop(); }
  ScriptedHttp(const ScriptedHttp&) = delete;
  ScriptedHttp& operator=(const ScriptedHttp&) = delete;

  // Starts a server for these connections, one reply each; gives its port (0
  // when it did not start). `cert` names the certificate's files; `tls_max`
  // "1.1" caps the server's TLS version; `port` 0 takes any free one.
  std::uint16_t serve(const std::vector<Reply>& replies, bool tls, const char* host = "127.0.0.1",
                      const std::string& cert = "leaf", const std::string& tls_max = "", std::uint16_t port = 0) {
    stop();
    const std::string d = dir_.string();
    log_ = d + "/requests-" + std::to_string(++runs_) + ".log";
    std::string script = "[";
    for (const auto& r : replies) {
      if (script.size() > 1) script += ",";
      script += "{\"reply\":\"" + to_hex(as_bytes(r.bytes)) + "\",\"mode\":\"" + r.mode + "\",\"hold\":" + std::to_string(r.hold_ms) + "}";
    }
    script += "]";
    const std::string script_path = d + "/script-" + std::to_string(runs_) + ".json";
    std::ofstream(script_path) << script;
    const std::string py = (std::filesystem::path(KORVAN_TESTING_DATA) / "http_server.py").string();
    // Debian's interpreter when there is one: it starts fast.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    std::string cmd = python + " " + py + " --host " + host + " --script " + script_path + " --log " + log_;
    if (tls) cmd += " --cert " + d + "/" + cert + ".pem --key " + d + "/" + cert + ".key";
    if (!tls_max.empty()) cmd += " --tls-max " + tls_max;
    if (port != 0) cmd += " --port " + std::to_string(port);
    proc_ = ::popen(cmd.c_str(), "r");
    char line[64] = {0};
    if (!proc_ || !std::fgets(line, sizeof line, proc_)) return 0;
    int got_port = 0;
    if (std::sscanf(line, "%d %d", &got_port, &pid_) != 2) pid_ = 0;
    return static_cast<std::uint16_t>(got_port);
  }

  // Ends every reply's hold now: a test done with a service that holds its
  // answers need not wait the holds out before its server can stop.
  void release() {
    if (proc_ && pid_ > 0) ::kill(pid_, SIGUSR1);
  }

  // Waits for the server to finish its script.
  void stop() {
    if (proc_) ::pclose(proc_);
    proc_ = nullptr;
    pid_ = 0;
  }

  // The requests of the last run, after it ended.
  std::vector<std::string> requests() {
    stop();
    return requests_so_far();
  }

  // The requests the running server has read so far. It may wait for further
  // connections a long while, so a test in the middle of its talk reads this.
  std::vector<std::string> requests_so_far() const {
    std::vector<std::string> out;
    std::ifstream f(log_);
    // A line still being written has no end yet: it is not counted.
    for (std::string l; std::getline(f, l) && !f.eof();) {
      auto b = from_hex(l);
      out.emplace_back(b ? std::string(b->begin(), b->end()) : "");
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
  inline static int runs_ = 0;  // across servers, so that no two share a log
  std::FILE* proc_ = nullptr;
  int pid_ = 0;  // the server's own, while proc_ is open
  std::string log_;
};

}  // namespace korvan::test
