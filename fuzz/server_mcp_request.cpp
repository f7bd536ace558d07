// MCP messages from any bytes: every request with an id gets exactly one
// JSON-RPC answer carrying that id, notifications none, and a tool call
// sends at most one command, an object naming a tool's method.
#include <cstdlib>
#include <string_view>

#include "korvan/server/mcp/mcp.hpp"

using namespace korvan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!message) return 0;
  int sent = 0;
  auto answer = mcp::handle_request(*message, [&](const json::Value& command) -> expected<json::Value, server::Error> {
    ++sent;
    auto* cmd = command.is_object() ? command.find("cmd") : nullptr;
    if (!cmd || !cmd->is_string()) std::abort();
    bool known = false;
    for (auto& t : admin::tools()) known = known || t.method == cmd->as_string();
    if (!known) std::abort();
    return json::parse(R"({"data":{"x":[1,{}]},"ok":true})").value();
  });
  const json::Value* id = message->is_object() ? message->find("id") : nullptr;
  if (!id) {
    if (answer || sent != 0) std::abort();
    return 0;
  }
  if (!answer || sent > 1) std::abort();
  auto* echoed = answer->find("id");
  if (!echoed || !(*echoed == *id)) std::abort();
  if ((answer->find("result") == nullptr) == (answer->find("error") == nullptr)) std::abort();
  (void)json::compact(*answer);
  return 0;
}
