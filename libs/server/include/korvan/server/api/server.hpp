#pragma once
// The admin API server: HTTP on 127.0.0.1:33703, one command per
// connection, at most 64 connections and 8 handled at once.
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "korvan/server/admin/execute.hpp"

namespace asio {
class thread_pool;
}

namespace korvan::server {
struct ServerHandle;
}

namespace korvan::api {

inline constexpr std::size_t kConnections = 64;
inline constexpr std::size_t kHandledAtOnce = 8;

// Runs one command on a thread of the blocking pool.
using Execute = std::function<admin::Result(admin::Command)>;

struct ServeOptions {
  // From acceptance until the request is checked; a command that started
  // is always waited for.
  std::chrono::milliseconds deadline{10000};
  // For writing the answer.
  std::chrono::milliseconds write_limit{10000};
};

// Until cancelled; then connections still being read are closed, and those
// whose command runs get their answer first.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, std::string key,
                                  std::shared_ptr<asio::thread_pool> pool, Execute execute, ServeOptions options = {});

// Starts the accept loop on the server's runtime as one of its tasks, so the
// stop ends it; commands run on the administration's blocking pool.
void spawn(server::ServerHandle& handle, asio::ip::tcp::acceptor listener, std::string key);

}  // namespace korvan::api
