#pragma once
// A real server on loopback on io threads of its own, as korvan-server runs
// it: the test's loop and its clients stay apart from the server's threads,
// so that a server thread held up shows as the clients' delay.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "korvan/server/host/start.hpp"

namespace korvan::test {

class ThreadedServer {
 public:
  ThreadedServer(server::StartConfig cfg, const identity::Identity& id, int threads = 2)
      : fingerprint(identity::fingerprint(id.public_key())) {
    cfg.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.lan = false;
    auto started = server::bind_and_start(io_.get_executor(), std::move(cfg), id);
    if (!started) return;
    handle_.emplace(std::move(*started));
    at = handle_->endpoint->local_endpoint();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ThreadedServer() {
    if (handle_) {
      // The server's own connections, the AI's among them, end their
      // exchange before the loop stops, so nothing is left holding a link.
      std::promise<void> stopped;
      asio::co_spawn(
          io_,
          [this]() -> asio::awaitable<void> {
            handle_->stop();
            co_await handle_->drained();
          },
          [&](std::exception_ptr) { stopped.set_value(); });
      stopped.get_future().wait();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  bool started() const { return handle_.has_value(); }
  server::Server& server() { return *handle_->server; }

  std::string fingerprint;
  asio::ip::udp::endpoint at;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::optional<server::ServerHandle> handle_;
  std::vector<std::thread> threads_;
};

// The same server in a process of its own, forked before the test starts a
// thread: a crowd of clients in the test's process is then another program to
// the server, as people on other machines would be, and the server's own
// threads are all its own work. Stops when this goes.
class ServerProcess {
 public:
  explicit ServerProcess(server::StartConfig cfg) {
    int up[2], down[2];
    if (::pipe(up) != 0) return;
    if (::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int status = 1;
      {
        ThreadedServer srv(std::move(cfg), identity::Identity::generate());
        if (srv.started()) {
          const std::string said = std::to_string(srv.at.port()) + " " + srv.fingerprint + "\n";
          status = ::write(up[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1;
          char c;
          while (::read(down[0], &c, 1) > 0) {
          }
        }
      }
      std::_Exit(status);
    }
    ::close(up[1]);
    ::close(down[0]);
    stop_ = down[1];
    std::string said;
    char c;
    while (::read(up[0], &c, 1) == 1 && c != '\n') said += c;
    ::close(up[0]);
    const auto space = said.find(' ');
    if (pid_ < 0 || space == std::string::npos) return;
    at = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<std::uint16_t>(std::atoi(said.substr(0, space).c_str())));
    fingerprint = said.substr(space + 1);
  }
  ~ServerProcess() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return !fingerprint.empty(); }

  std::string fingerprint;
  asio::ip::udp::endpoint at;

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

}  // namespace korvan::test
