#include "local_target.hpp"

#include "korvan/server/api/client.hpp"

namespace korvan::main {

AdminTarget local_target(std::string key) {
  return [key = std::move(key)](const json::Value& command) -> expected<json::Value, std::string> {
    auto answer = api::send_command(key, command);
    if (!answer) return unexpected(answer.error().text());
    return std::move(*answer);
  };
}

}  // namespace korvan::main
