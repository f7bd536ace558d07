#include "local_target.hpp"

#include "korvan/server/api/client.hpp"
#include "korvan/server/core/data_dir.hpp"

namespace korvan::main {

std::filesystem::path this_pc_dir(const std::optional<std::filesystem::path>& data_dir) {
  if (data_dir) return *data_dir;
  auto service = paths::service_data_dir();
  std::error_code ec;
  auto st = std::filesystem::status(service / "admin.key", ec);
  if (!ec && std::filesystem::exists(st)) return service;
  return paths::server_data_dir();
}

AdminTarget local_target(std::string key) {
  return [key = std::move(key)](const json::Value& command) -> expected<json::Value, std::string> {
    auto answer = api::send_command(key, command);
    if (!answer) return unexpected(answer.error().text());
    return std::move(*answer);
  };
}

}  // namespace korvan::main
