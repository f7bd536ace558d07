#pragma once
// A real korvan-server in-process on loopback, on a thread of its own.
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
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

// A UDP port on 127.0.0.1 that is free now and below the range the kernel
// hands to port-0 binds: a server stopped and started again on it finds it
// still free, since no client socket of any test is given it meanwhile.
inline std::uint16_t restartable_udp_port() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  const int from = std::max(1024, low - 8192);
  if (from >= low) return 0;  // no room below the range: any port, as before
  std::mt19937 pick(std::random_device{}());
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(from, low - 1)(pick));
    asio::ip::udp::socket s(io);
    std::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return port;
  }
  return 0;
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
