#pragma once
// A real korvan-server in-process on loopback, on a thread of its own.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <functional>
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

  explicit LoopbackServer(std::string name = "Loopback party") : LoopbackServer(named(std::move(name))) {}
  // Any start: it listens on 127.0.0.1 at the port of `c.bind` (0: any) and
  // answers no LAN scans. `before_run` sees the started server before its
  // thread runs.
  using BeforeRun = std::function<void(asio::io_context&, server::ServerHandle&)>;
  explicit LoopbackServer(server::StartConfig c, identity::Identity server_id = identity::Identity::generate(),
                          const BeforeRun& before_run = {})
      : id(std::move(server_id)) {
    c.bind = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), c.bind.port());
    c.lan = false;
    auto h = server::bind_and_start(io.get_executor(), c, id);
    if (h) handle.emplace(std::move(*h));
    if (handle && before_run) before_run(io, *handle);
    thread = std::thread([this] { io.run(); });
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop_server(io, work, handle, thread); }
  asio::ip::udp::endpoint endpoint() const { return handle->endpoint->local_endpoint(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(endpoint().port()); }

 private:
  static server::StartConfig named(std::string name) {
    server::StartConfig c;
    c.name = std::move(name);
    return c;
  }
};

}  // namespace korvan::test
