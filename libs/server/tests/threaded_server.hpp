#pragma once
// A real server on loopback on io threads of its own, as korvan-server runs
// it: the test's loop and its clients stay apart from the server's threads,
// so that a server thread held up shows as the clients' delay.
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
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

}  // namespace korvan::test
