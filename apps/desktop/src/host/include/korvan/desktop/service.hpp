#pragma once
// The installed korvan-server.service on this PC: its state, start and stop
// through systemctl, its folder's repair through pkexec, its last start
// failure and its admin API.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"

namespace korvan::desktop {

enum class ServiceState { not_installed, running, stopped, starting, stopping };

std::string_view service_state_text(ServiceState state);

ServiceState service_query();
expected<void, std::string> service_start();
expected<void, std::string> service_stop();

// One command to the admin API of the server on this PC; takes a place of
// call_limit() and logs a failure.
expected<json::Value, std::string> call_this_pc(const json::Value& command);

// The service's start-error.json, when its last start failed.
struct StartError {
  std::string code;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> suggest;
};
std::optional<StartError> read_start_error(const std::filesystem::path& server_dir);

// Gives the service's folder back to its user, asking for rights through pkexec.
expected<void, std::string> repair_access();

// Moves the service to another port and restarts it when it runs.
expected<json::Value, std::string> use_port(std::uint16_t port);

// The Boss Room's "service" request: "status", "start", "stop".
expected<json::Value, std::string> service_request(std::string_view action);

}  // namespace korvan::desktop
