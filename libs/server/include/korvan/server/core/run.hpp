#pragma once
// Running a standalone server from its data folder until Ctrl+C, SIGTERM or
// its stop signal, and the process-wide can-restart mark.
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace korvan::server {

class Server;

inline constexpr int kRestartExitCode = 75;

// Set only by the service layer once the service manager restarts a failed
// service; never cleared. Without it "server.restart" is refused.
void mark_can_restart();
bool can_restart();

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
