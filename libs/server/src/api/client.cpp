// One command over a plain blocking socket: connect (one retry unless
// refused), send the request, read until the server closes, take the body
// after the head. The status line is not looked at: refusals carry an
// AdminAnswer body like every other answer.
#include "korvan/server/api/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace korvan::api {
namespace {

constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr std::string_view kNoServer = "no Korvan server is running on this PC";

std::string os_text(int err) { return std::system_category().message(err); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct ConnectFailure {
  bool refused = false;
  int err = 0;
};

expected<Socket, ConnectFailure> connect_once(std::uint16_t port, std::chrono::milliseconds limit) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return unexpected(ConnectFailure{false, errno});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) {
      err = errno;
    } else {
      pollfd p{s.fd(), POLLOUT, 0};
      int n;
      do n = ::poll(&p, 1, static_cast<int>(limit.count()));
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        err = errno;
      } else if (n == 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t len = sizeof err;
        if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
  }
  if (err != 0) return unexpected(ConnectFailure{err == ECONNREFUSED, err});
  int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(ConnectFailure{false, errno});
  return s;
}

bool sends_problem_report(const json::Value& command) {
  if (!command.is_object()) return false;
  auto* cmd = command.find("cmd");
  auto* send = command.find("send");
  return cmd && cmd->is_string() && cmd->as_string() == "problem.report" && send && send->is_bool() &&
         send->as_bool();
}

bool set_time_limit(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

std::string unreadable_answer(const json::Error& e) { return "unreadable answer: " + e.text(); }

namespace {

// What is left of a caller's deadline, if it gave one.
class Limit {
 public:
  explicit Limit(std::optional<std::chrono::milliseconds> deadline) {
    if (deadline) until_ = std::chrono::steady_clock::now() + *deadline;
  }
  // `cap`, or less when the deadline comes first; zero once it has passed.
  std::chrono::milliseconds within(std::chrono::milliseconds cap) const {
    if (!until_) return cap;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*until_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), cap);
  }
  bool bounded() const { return until_.has_value(); }

 private:
  std::optional<std::chrono::steady_clock::time_point> until_;
};

constexpr std::string_view kTooLate = "the server did not answer in time";

server::Error no_server(std::string text) { return server::Error::of(server::Error::Kind::no_server, std::move(text)); }
server::Error failed(std::string text) { return server::Error::of(server::Error::Kind::admin_api, std::move(text)); }

// The exchange itself; a failure's text is for a person.
expected<json::Value, server::Error> ask_admin_api(std::uint16_t port, std::string_view key,
                                                   const json::Value& command, ClientTimes times) {
  const Limit limit(times.deadline);
  auto first = connect_once(port, limit.within(times.connect));
  std::optional<Socket> socket;
  if (first) {
    socket.emplace(std::move(*first));
  } else {
    if (first.error().refused) return unexpected(no_server(std::string(kNoServer)));
    std::this_thread::sleep_for(limit.within(times.retry_after));
    auto second = connect_once(port, limit.within(times.connect));
    if (!second) {
      if (second.error().refused) return unexpected(no_server(std::string(kNoServer)));
      return unexpected(no_server(std::string(kNoServer) + " (" + os_text(second.error().err) + ")"));
    }
    socket.emplace(std::move(*second));
  }
  const int fd = socket->fd();

  auto receive_limit = sends_problem_report(command) ? std::chrono::milliseconds(75000) : std::chrono::milliseconds(10000);
  if (!set_time_limit(fd, SO_RCVTIMEO, receive_limit) || !set_time_limit(fd, SO_SNDTIMEO, limit.within(std::chrono::seconds(10))))
    return unexpected(failed(os_text(errno)));

  auto body = json::to_string(command, {true, 0});
  std::string request = "POST /v1/command HTTP/1.1\r\nHost: 127.0.0.1:33703\r\nAuthorization: Bearer ";
  request += key;
  request += "\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\nConnection: close\r\n\r\n";
  request += body;

  std::size_t sent = 0;
  while (sent < request.size()) {
    auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (limit.bounded() && limit.within(receive_limit).count() == 0) return unexpected(failed(std::string(kTooLate)));
      return unexpected(failed(os_text(errno)));
    }
    if (n == 0) return unexpected(failed("failed to write whole buffer"));
    sent += static_cast<std::size_t>(n);
  }

  std::string answer;
  char chunk[16384];
  while (answer.size() < kMaxAnswer) {
    if (limit.bounded()) {
      // Waits for the next bytes no longer than the deadline leaves.
      pollfd p{fd, POLLIN, 0};
      int ready;
      do ready = ::poll(&p, 1, static_cast<int>(limit.within(receive_limit).count()));
      while (ready < 0 && errno == EINTR);
      if (ready == 0) return unexpected(failed(std::string(kTooLate)));
    }
    auto room = std::min(sizeof chunk, kMaxAnswer - answer.size());
    auto n = ::recv(fd, chunk, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTCONN || errno == ESHUTDOWN) break;
      return unexpected(failed(os_text(errno)));
    }
    if (n == 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  socket.reset();

  auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return unexpected(failed("malformed answer from the server"));
  auto value = json::parse(std::string_view(answer).substr(end + 4));
  if (!value) return unexpected(failed(unreadable_answer(value.error())));
  return std::move(*value);
}

}  // namespace

expected<json::Value, server::Error> send_command_to(std::uint16_t port, std::string_view key,
                                                     const json::Value& command, ClientTimes times) {
  return ask_admin_api(port, key, command, times);
}

expected<json::Value, server::Error> send_command(std::string_view key, const json::Value& command,
                                                  ClientTimes times) {
  return send_command_to(kAdminPort, key, command, times);
}

CommandSender send_with_key(expected<std::string, server::Error> key) {
  return [key = std::move(key)](const json::Value& command) -> expected<json::Value, server::Error> {
    if (!key) return unexpected(key.error());
    return send_command(*key, command);
  };
}

}  // namespace korvan::api
