/*
 * Runs two small servers on loopback, each with its own thread, and keeps every request they read.
 * Each loop polls its socket together with the read end of a pipe; the destructor writes one byte
 * to that pipe, joins the thread and only then closes the descriptors. Answers come from a
 * function the test supplies, which runs on the server's thread, so whatever it captures must
 * outlive the server and bear use from there. The request lists are shared with the test under a
 * mutex and handed out as copies.
 */
#pragma once
// Loopback stand-ins for a router: a UDP gateway that answers PCP and NAT-PMP
// requests by script, and an HTTP server that answers by script.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/nat/ipv4.hpp"

namespace korvan::nat::test {

inline const Ipv4 kLoopback = Ipv4::of(127, 0, 0, 1);

// A socket bound to 127.0.0.1 on a free port of the given type.
inline int loopback_socket(int type, std::uint16_t& port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // The port stays zero, which lets the kernel choose one; getsockname then reads the choice back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port on which nothing listens (bound once, then closed).
inline std::uint16_t closed_udp_port() {
  std::uint16_t port = 0;
  ::close(loopback_socket(SOCK_DGRAM, port));
  return port;
}

class FakeGateway {
 public:
  // Given one request, the datagrams to send back (none: stay silent).
  using Script = std::function<std::vector<Bytes>(const Bytes& request)>;

  explicit FakeGateway(Script script) : script_(std::move(script)) {
    // The socket and the pipe must exist before the thread starts, since loop polls both at once.
    fd_ = loopback_socket(SOCK_DGRAM, port_);
    if (::pipe(wake_) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeGateway() {
    // The poll in loop has no timeout, so without this byte the join would wait until a datagram
    // came, and then go on waiting.
    [[maybe_unused]] auto woke = ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::uint16_t port() const { return port_; }
  std::vector<Bytes> requests() const {
    std::lock_guard l(mutex_);
    return requests_;
  }
  void set_script(Script s) {
    std::lock_guard l(mutex_);
    script_ = std::move(s);
  }

 private:
  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Checked before the socket, so stopping wins over datagrams still queued.
      if (p[1].revents) return;
      std::uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Bytes req(buf, buf + n);
      Script s;
      {
        // The script is copied under the lock but called outside it, so it may itself call
        // requests or set_script without a deadlock. A script replaced meanwhile takes effect with
        // the next request.
        std::lock_guard l(mutex_);
        requests_.push_back(req);
        s = script_;
      }
      for (auto& out : s(req))
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Script script_;
  int fd_ = -1;
  int wake_[2]{-1, -1};
  std::uint16_t port_ = 0;
  // Guards requests_ and script_, which the test and the loop thread both touch.
  mutable std::mutex mutex_;
  std::vector<Bytes> requests_;
  std::thread thread_;
};

class FakeHttp {
 public:
  // Given the whole request, the raw answer; none keeps the connection open
  // without answering until the server stops.
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  explicit FakeHttp(Handler h) : handler_(std::move(h)) {
    fd_ = loopback_socket(SOCK_STREAM, port_);
    ::listen(fd_, 16);
    if (::pipe(wake_) != 0) std::abort();
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeHttp() {
    [[maybe_unused]] auto woke = ::write(wake_[1], "x", 1);
    thread_.join();
    // Safe to walk without a lock because the thread that fills held_ has been joined.
    for (int c : held_) ::close(c);
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> requests() const {
    std::lock_guard l(mutex_);
    return requests_;
  }

 private:
  // Until the head and the body its Content-Length announces have come.
  static std::string read_request(int c) {
    std::string got;
    char buf[4096];
    for (;;) {
      auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        // Without a Content-Length in the head the request ends at the blank line. With the blank
        // line found at offset 60 and a length of 5, it is complete at 60 + 4 + 5 = 69 bytes. The
        // check against head keeps the same text inside a body from counting.
        std::size_t want = 0;
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head) want = std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + want) return got;
      }
      auto n = ::recv(c, buf, sizeof buf, 0);
      // When the client closes or the read fails, whatever came so far counts as the request.
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  void loop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Connections are served one after another, so a client that is slow to send its request
      // holds up those behind it.
      auto req = read_request(c);
      {
        std::lock_guard l(mutex_);
        requests_.push_back(req);
      }
      // Called after the lock is released and the request recorded, so a handler that calls
      // requests finds its own request there.
      auto answer = handler_(req);
      if (!answer) {
        held_.push_back(c);
        continue;
      }
      std::size_t sent = 0;
      while (sent < answer->size()) {
        // One send may take only part of the answer, hence the loop. MSG_NOSIGNAL makes a client
        // that hung up an error here instead of a SIGPIPE that would end the test process.
        auto n = ::send(c, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int wake_[2]{-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

inline std::string http_answer(int status, const std::string& body, const std::string& reason = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace korvan::nat::test
