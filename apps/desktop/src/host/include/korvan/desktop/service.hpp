#pragma once
// The installed korvan-server.service on this PC: its state, start and stop
// through systemctl, its folder's repair through pkexec, its last start
// failure and its admin API. Every call blocks its caller.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/desktop/error.hpp"

namespace korvan::desktop {

enum class ServiceState { not_installed, running, stopped, starting, stopping };

std::string_view service_state_text(ServiceState state);

// Through `systemctl` on PATH; without it the service counts as not installed.
// A limit bounds the wait for systemctl (stopped when it passes).
ServiceState service_query(std::optional<std::chrono::milliseconds> limit = std::nullopt);
// They do not wait for the new state.
expected<void, Error> service_start();
expected<void, Error> service_stop();

// One command to the admin API of the server on this PC, with the key of its
// folder: the server's answer, a refusal included, or "offline", "no_access:
// …" or the transport's text. Takes a place of call_limit() and logs a
// failure. A deadline bounds the whole exchange.
expected<json::Value, Error> call_this_pc(const json::Value& command,
                                          std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// The service's start-error.json, when its last start failed.
struct StartError {
  std::string code;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> suggest;
  bool operator==(const StartError&) const = default;
};
// None for a missing, unreadable or malformed file.
std::optional<StartError> read_start_error(const std::filesystem::path& server_dir);
// The file's text read strictly: an object or an array of the three, nothing after it.
std::optional<StartError> start_error_from_text(std::string_view text);

// Gives the service's folder back to this user: `pkexec <server_program>
// secure <uid>`, waiting at most `wait` from pkexec's start.
struct RepairSetup {
  std::filesystem::path server_program;  // empty: korvan-server beside this program
  std::chrono::milliseconds wait{60000};
};
expected<void, Error> repair_access(const RepairSetup& setup = {});

// Moves the service to another port and starts it; the answer is that of the
// "status" action. `pause` is the wait between the queries for its stop.
expected<json::Value, Error> use_port(std::uint16_t port,
                                      std::chrono::milliseconds pause = std::chrono::milliseconds(200));

// The Boss Room's "service" request: "status", "start", "stop".
expected<json::Value, Error> service_request(std::string_view action);

}  // namespace korvan::desktop
