/*
 * Binds and listens in the constructor, then hands the socket to one background thread that serves
 * connections one after another until the destructor stops it. A client that connects before that
 * thread is ready waits in the listen backlog. The test and the thread share an atomic stop flag
 * and the list of received bodies, which a mutex guards; the answer and the port are set before
 * the thread starts and don't change afterwards.
 */
#pragma once
// A one-answer HTTP endpoint on 127.0.0.1 for tests of uploads: it takes
// each connection, reads one request (head and Content-Length body), sends
// the scripted answer and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvan::test {

class LoopbackHttp {
 public:
  // `status` and `body` make the answer; the body is sent as it is. `port` 0
  // takes a free one.
  LoopbackHttp(int status, std::string body, std::uint16_t port = 0) : answer_(make_answer(status, body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // With port 0 the kernel picks the port at bind, so the real number is read back for url().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    // The join comes before the close because serve() still polls fd_; a connection in progress is
    // finished first.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string url(std::string_view path = "/problems") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The bodies of the requests received so far.
  std::vector<std::string> bodies() const {
    std::lock_guard lock(m_);
    return bodies_;
  }

 private:
  static std::string make_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout lets an idle loop notice stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string data;
      char buf[65536];
      std::size_t need = std::string::npos;
      while (true) {
        pollfd q{c, POLLIN, 0};
        // Five seconds of silence end the read, yet the answer is still sent.
        if (::poll(&q, 1, 5000) <= 0) break;
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        auto head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        if (need == std::string::npos) {
          need = head_end + 4;
          auto at = data.find("Content-Length:");
          if (at == std::string::npos) at = data.find("content-length:");
          // The 15 skips the header name and colon; stoul skips the space. With the head ending at
          // 60 and a length of 5, need is 60 + 4 + 5 = 69.
          if (at != std::string::npos && at < head_end) need += std::stoul(data.substr(at + 15));
        }
        if (data.size() >= need) break;
      }
      {
        // Stored before the answer goes out, so a client holding its answer finds its body in
        // bodies(). An unfinished head is stored as an empty string.
        std::lock_guard lock(m_);
        auto head_end = data.find("\r\n\r\n");
        bodies_.push_back(head_end == std::string::npos ? std::string() : data.substr(head_end + 4));
      }
      std::size_t sent = 0;
      while (sent < answer_.size()) {
        // MSG_NOSIGNAL turns a client's early close into an error here instead of a SIGPIPE that
        // could end the test process.
        auto n = ::send(c, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex m_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace korvan::test
