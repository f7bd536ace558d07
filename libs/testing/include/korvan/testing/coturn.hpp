#pragma once
// Debian's coturn, started on loopback with its own ports for one test.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvan/crypto/primitives.hpp"
#include "korvan/testing/temp_dir.hpp"
#include "korvan/turn/stun.hpp"

namespace korvan::test {

using Udp = asio::ip::udp;

inline const auto kLoopback = asio::ip::make_address("127.0.0.1");

inline std::uint16_t free_udp_port() {
  asio::io_context io;
  Udp::socket s(io, Udp::endpoint(kLoopback, 0));
  return s.local_endpoint().port();
}

class Coturn {
 public:
  struct Options {
    std::optional<int> stale_nonce;     // seconds
    std::optional<std::string> secret;  // REST-API users instead of fixed ones
  };
  // The port, free when picked, can be taken before coturn binds it; then
  // another is tried. TURN over TCP is not used: a TCP listener on the same
  // number would wait for ever for a port some other program holds.
  explicit Coturn(Options o = {}) {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      stop();
      start(o);
    }
  }
  ~Coturn() { stop(); }
  // The server gone, as when the relay's host goes down.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  bool ready() const { return ready_; }
  Udp::endpoint addr() const { return Udp::endpoint(kLoopback, port_); }
  std::string log() const { return test::read(dir_.path() / "turn.log"); }

 private:
  void start(const Options& o) {
    port_ = free_udp_port();
    std::random_device rd;
    const int min_port = 30000 + static_cast<int>(rd() % 300) * 100;
    const std::string d = dir_.path().string();
    std::vector<std::string> args = {"turnserver", "-n", "--no-cli", "--listening-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_), "--relay-ip=127.0.0.1",
                                     "--min-port=" + std::to_string(min_port),
                                     "--max-port=" + std::to_string(min_port + 99), "--allow-loopback-peers",
                                     "--realm=korvan.test", "--no-tls", "--no-dtls", "--no-tcp", "--fingerprint",
                                     "--userdb=" + d + "/turndb", "--pidfile=" + d + "/turn.pid",
                                     "--log-file=" + d + "/turn.log", "--simple-log", "--no-stdout-log"};
    if (o.secret) {
      args.push_back("--use-auth-secret");
      args.push_back("--static-auth-secret=" + *o.secret);
    } else {
      args.push_back("--lt-cred-mech");
      args.push_back("--user=alice:secret");
      args.push_back("--user=bob:other");
    }
    if (o.stale_nonce) args.push_back("--stale-nonce=" + std::to_string(*o.stale_nonce));
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Ends with the test process, also when that one crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execvp("turnserver", argv.data());
      ::_exit(127);
    }
    ready_ = wait_ready();
  }

  // A Binding request answered means the server listens; false as soon as it
  // has ended.
  bool wait_ready() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    stun::Message m;
    crypto::random_bytes(m.transaction_id);
    const Bytes req = stun::encode(m);
    bool ok = false;
    for (int i = 0; i < 100 && !ok; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      ok = ::poll(&p, 1, 100) == 1;
    }
    ::close(fd);
    return ok;
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace korvan::test
