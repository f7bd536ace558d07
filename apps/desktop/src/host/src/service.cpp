#include "korvan/desktop/service.hpp"

namespace korvan::desktop {

std::string_view service_state_text(ServiceState state) {
  switch (state) {
    case ServiceState::not_installed: return "not_installed";
    case ServiceState::running: return "running";
    case ServiceState::stopped: return "stopped";
    case ServiceState::starting: return "starting";
    case ServiceState::stopping: return "stopping";
  }
  return "stopped";
}

ServiceState service_query() { return ServiceState::not_installed; }
expected<void, std::string> service_start() { return unexpected(std::string("the server service is not installed")); }
expected<void, std::string> service_stop() { return unexpected(std::string("the server service is not installed")); }
expected<json::Value, std::string> call_this_pc(const json::Value&) { return unexpected(std::string("offline")); }
std::optional<StartError> read_start_error(const std::filesystem::path&) { return std::nullopt; }
expected<void, std::string> repair_access() { return unexpected(std::string("cancelled")); }
expected<json::Value, std::string> use_port(std::uint16_t) { return unexpected(std::string("offline")); }
expected<json::Value, std::string> service_request(std::string_view) { return unexpected(std::string("offline")); }

}  // namespace korvan::desktop
