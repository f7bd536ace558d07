#pragma once
// The AI steward's actions: which admin tools a person may have the AI run,
// heavy ones parked until that person's own yes, and the steward's own
// actions on people. Every text given back goes to the AI service or, for
// answers to a yes, to the person.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/proto/rights.hpp"
#include "korvan/server/admin/tools.hpp"
#include "korvan/server/ai/host.hpp"
#include "korvan/server/records/ai.hpp"

namespace korvan::act {

using ToolNeed = admin::ToolNeed;

// The need of the tool's row; an unknown tool needs the administer right.
ToolNeed required_right(std::string_view tool);
bool meets(const ToolNeed& need, std::uint64_t asker, std::uint64_t ai);
// The rights the AI acts with: the four that never matter for a tool and
// those its settings name; never administer.
std::uint64_t rights_word(const server::records::AiSettings& settings);
// The tools whose row waits for a yes; "ai_channels" depends on its arguments.
bool needs_yes(std::string_view tool);
bool is_yes(std::string_view reply);
std::string_view rank_name(std::uint32_t rank);

// None when allowed, else why not.
std::optional<std::string> check_allowed(std::string_view tool, const json::Value& args, const ai::Person& asker,
                                         std::uint64_t ai_rights, const ai::AiHost& host);
// The definitions ({"name","description","input_schema"}) the AI service may
// call for this asker, in table order.
std::vector<json::Value> offered_tools(const ai::Person& asker, std::uint64_t ai_rights);
// One tool's definition as the AI service gets it.
json::Value tool_definition(const admin::Tool& tool);

struct Asker {
  std::uint32_t session = 0;
  Bytes key;
};

struct PendingAction {
  json::Value command;
  json::Value args;
  std::string tool;
  std::uint32_t session = 0;
  std::uint64_t parked = 0;  // Unix seconds
};

// Heavy calls waiting for their asker's yes, one per identity key.
class PendingActions {
 public:
  static constexpr std::uint64_t kAnswerWithin = 120;
  // Past this nobody can still answer; the entry only takes room.
  static constexpr std::uint64_t kForgetAfter = 600;
  void park(const Bytes& key, PendingAction action);
  std::optional<PendingAction> take(const Bytes& key, std::uint64_t now);
  // An action of that key parked less than two minutes before now.
  bool waiting(const Bytes& key, std::uint64_t now);
  std::size_t size();

 private:
  void forget_old(std::uint64_t now);
  std::mutex m_;
  std::map<Bytes, PendingAction> by_key_;
};

struct Actor {
  std::string_view ai_name;
  std::uint64_t ai_rights = 0;
  bool dutch = true;
};

std::string for_actor(std::string_view ai_name, std::string_view asker_name);
std::string automatic_actor(std::string_view ai_name, std::string_view reason);

std::string run_action(const ai::AiHost& host, PendingActions& pending, const Actor& ai, const Asker& asker,
                       std::string_view tool, const json::Value& args, std::uint64_t now, std::string_view message);
std::optional<std::string> answer_confirmation(const ai::AiHost& host, PendingActions& pending, const Actor& ai,
                                               const Asker& asker, std::string_view message, std::uint64_t now);
expected<json::Value, server::Error> run_own(const ai::AiHost& host, std::string_view ai_name,
                                             std::uint64_t ai_rights, const Asker& target, std::string_view tool,
                                             const json::Value& args, std::string_view reason);
std::string run_as_asker(const ai::AiHost& host, std::string_view ai_name, const ai::Person& asker,
                         std::string_view tool, const json::Value& command, const json::Value& args);

}  // namespace korvan::act
