#pragma once
// Blocking loopback sockets for the admin API tests: a client that sends
// raw bytes, and a one-shot server that answers with canned bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

namespace korvan::test {

inline int loopback_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

inline sockaddr_in loopback_at(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int connect_to(std::uint16_t port) {
  int fd = loopback_socket();
  auto a = loopback_at(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the peer closes (or `wait_ms` without a byte).
inline std::string read_all(int fd, int wait_ms = 30000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One request out, everything back; the sending side is shut after the bytes.
inline std::string round_trip(std::uint16_t port, std::string_view request, int wait_ms = 30000) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  auto answer = read_all(fd, wait_ms);
  ::close(fd);
  return answer;
}

// Connections a listening socket holds that nobody has accepted yet, and
// how many it may hold: Linux reports both for a listener in TCP_INFO.
struct AcceptQueue {
  std::uint32_t waiting = 0, limit = 0;
  bool full() const { return waiting > limit; }
};
inline AcceptQueue accept_queue(int listening_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listening_fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  return {info.tcpi_unacked, info.tcpi_sacked};
}

// A listener on an ephemeral loopback port.
struct Listener {
  int fd = -1;
  std::uint16_t port = 0;
  explicit Listener(int backlog = 16) {
    fd = loopback_socket();
    auto a = loopback_at(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

// A port nobody listens on: bound once, then let go.
inline std::uint16_t closed_port() {
  Listener l;
  return l.port;
}

}  // namespace korvan::test
