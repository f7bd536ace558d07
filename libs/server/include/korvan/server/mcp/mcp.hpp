#pragma once
// The MCP server of `korvan-server mcp`: newline-delimited JSON-RPC on two
// streams, whose tools become admin commands sent through a CommandSender
// (the admin API of the server on this PC). It keeps no state of its own.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

#include "korvan/base/json.hpp"
#include "korvan/server/admin/tools.hpp"
#include "korvan/server/api/client.hpp"

namespace korvan::mcp {

using CommandSender = api::CommandSender;

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// {"properties":{..},"required":[..],"type":"object"} of a tool's parameters.
json::Value input_schema(std::span<const admin::ToolParam> params);

// `id` null stands for a request without one.
json::Value result_response(const json::Value* id, json::Value result);
json::Value error_response(const json::Value* id, std::int64_t code, std::string_view message);

// The answer to one message, or nothing for a notification or a message
// that is no object. Never fails: problems become error answers or tool
// errors.
std::optional<json::Value> handle_request(const json::Value& message, const CommandSender& send);

// Until `in` ends or holds a line that is not UTF-8: one answer line per
// request on `out`, flushed each time; nothing else is written there.
void serve(std::istream& in, std::ostream& out, const CommandSender& send);

// The `mcp` subcommand: the key of the server whose data folder is
// `this_pc_dir` is read once; a failure to read it is every tool call's
// error while the loop runs. Returns the exit code.
int run(const std::filesystem::path& this_pc_dir, std::istream& in, std::ostream& out);

}  // namespace korvan::mcp
