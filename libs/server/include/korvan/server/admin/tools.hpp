#pragma once
// The admin tools that MCP clients and the AI steward call, each a row over
// one command with what the AI needs to run it, and the one way a call's
// arguments become an admin command object.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/base/json_read.hpp"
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
  std::span<const ToolParam> params{};
  std::string_view description{};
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

// What a tool call may leave out: what the command's record may, or less.
enum class ToolAsk : std::uint8_t { as_record, always };

template <class M>
struct schema_of {
  static_assert(std::is_same_v<M, std::string>, "a tool parameter is a whole number, a boolean or a text");
  static constexpr std::string_view type = "string";
};
template <class M>
struct schema_of<std::optional<M>> : schema_of<M> {};
template <>
struct schema_of<bool> {
  static constexpr std::string_view type = "boolean";
};
template <class M>
  requires(std::is_integral_v<M> && !std::is_same_v<M, bool>)
struct schema_of<M> {
  static constexpr std::string_view type = "integer";
};

// A tool parameter is a key of its command's argument record: the key and
// whether the call must give it come from the record's field table, its type
// from the member's. A member the table lacks leaves the name empty, which
// the tool tests refuse.
template <auto Ptr>
ToolParam key_of(std::string_view description, ToolAsk ask = ToolAsk::as_record) {
  using Owner = typename json::detail::member_traits<decltype(Ptr)>::owner;
  using M = typename json::detail::member_traits<decltype(Ptr)>::type;
  ToolParam out{{}, schema_of<M>::type, ask == ToolAsk::always, description};
  for (const auto& f : json::record_of<Owner>::get().fields)
    if (f.write == &json::member_writer<Ptr, json::Omit::never> ||
        f.write == &json::member_writer<Ptr, json::Omit::if_default>) {
      out.name = f.key;
      out.required = out.required || f.need == json::Need::required;
    }
  return out;
}

// The command object for a call, or what is wrong with its arguments.
// `now_unix` is the current Unix time in seconds ("ban_user" counts its
// hours from it).
expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments,
                                               std::uint64_t now_unix);
// The same at the system clock's time.
expected<json::Value, AdminError> tool_command(const Tool& tool, const json::Value& arguments);

}  // namespace korvan::admin
