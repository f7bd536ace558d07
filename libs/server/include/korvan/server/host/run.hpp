#pragma once
// Running a standalone server from its data folder until Ctrl+C, SIGTERM or
// its stop signal.
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "korvan/server/core/restart.hpp"

namespace korvan::server {

class Server;

struct RunOptions {
  std::optional<asio::ip::udp::endpoint> bind;
  std::optional<std::string> name;
  std::optional<std::string> password;
  std::vector<std::string> channels;
  std::optional<asio::ip::udp::endpoint> web;
  bool no_web = false;
  bool no_lan = false;
  bool no_admin = false;
  // Where the start banner goes.
  std::ostream* out = nullptr;
  // Told of the running server before the wait begins.
  std::function<void(std::shared_ptr<Server>)> started;
};

struct RunResult {
  std::optional<std::string> error;  // the start failed
  int exit_code = 0;                 // 75 after a restart
};

RunResult run(const RunOptions& options, const std::filesystem::path& folder);

}  // namespace korvan::server
