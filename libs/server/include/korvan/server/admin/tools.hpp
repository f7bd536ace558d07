#pragma once
// The admin tools that MCP clients and the AI steward call, each a row over
// one command with what the AI needs to run it, and the one way a call's
// arguments become an admin command object.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/admin/execute.hpp"

namespace korvan::admin {

struct ToolParam {
  std::string_view name;  // also the command's key
  std::string_view type;  // "integer", "boolean" or "string"
  bool required = false;
  std::string_view description;
  std::span<const std::string_view> choices{};  // the only values taken; empty: any
};

// What a person and the AI both need before the AI runs a tool for them.
struct ToolNeed {
  enum class Kind { AnyModeration, Right, BothRights, ChannelAdmin, Admin, AiChannels };
  Kind kind = Kind::Admin;
  proto::Right right{};
  proto::Right second{};
  bool operator==(const ToolNeed&) const = default;
};

struct Tool {
  std::string_view name{};
  std::string_view method{};
  std::string_view description{};
  std::span<const ToolParam> params{};
  // Offered to the AI too (with `suffix` after the description), or only
  // to MCP clients.
  bool ai = true;
  ToolNeed need{};
  // Waits for the asker's yes before the AI runs it.
  bool yes = false;
  std::string_view suffix{};
  // Turns the call's members into the command's where they differ.
  void (*shape)(json::Value& command, std::uint64_t now_unix) = nullptr;
};

// In their fixed order.
std::span<const Tool> tools();
const Tool* find_tool(std::string_view name);
// The tools only the AI offers, which run no admin command ("report_user").
std::span<const Tool> ai_only_tools();

// The command object for a call, or what is wrong with its arguments.
// `now_unix` is the current Unix time in seconds ("ban_user" counts its
// hours from it).
expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments,
                                               std::uint64_t now_unix);
// The same at the system clock's time.
expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments);

}  // namespace korvan::admin
