#pragma once
// A real korvan-server in-process on loopback, on a thread of its own.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <thread>

#include "korvan/server/host/start.hpp"

namespace korvan::test {

// The server's own stop on the thread that runs `io`: every connection
// drains before its state goes; then that thread ends.
inline void stop_server(asio::io_context& io, asio::executor_work_guard<asio::io_context::executor_type>& work,
                        std::optional<server::ServerHandle>& handle, std::thread& thread) {
  if (handle)
    asio::co_spawn(
        io,
        [&handle]() -> asio::awaitable<void> {
          handle->stop();
          co_await handle->drained();
          handle.reset();
        },
        asio::detached);
  work.reset();
  thread.join();
}

struct LoopbackServer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  identity::Identity id = identity::Identity::generate();
  std::optional<server::ServerHandle> handle;
  std::thread thread;

  explicit LoopbackServer(std::string name = "Loopback party") {
    server::StartConfig c;
    c.name = std::move(name);
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    c.lan = false;
    auto h = server::bind_and_start(io.get_executor(), c, id);
    if (h) handle.emplace(std::move(*h));
    thread = std::thread([this] { io.run(); });
  }
  ~LoopbackServer() { stop_server(io, work, handle, thread); }
  asio::ip::udp::endpoint endpoint() const { return handle->endpoint->local_endpoint(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(endpoint().port()); }
};

}  // namespace korvan::test
