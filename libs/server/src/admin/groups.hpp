#pragma once
// The handlers of the executor, one file per group of commands.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/admin/execute.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::admin {

using server::Server;
using Code = AdminError::Kind;

inline unexpected<AdminError> fail(Code c, std::string message) {
  return unexpected(AdminError::of(c, std::move(message)));
}
inline json::Value empty_object() { return json::Value::object(); }
// A settings write that failed after the change: recorded, then this answer.
Result saved_or_not(const expected<void, server::Error>& saved);
// A change in force whether or not it was saved: recorded, then the answer,
// which names the save's `failure` when there is one.
Result recorded(Server& server, std::string_view actor, std::string action, json::Value detail,
                const std::optional<server::Error>& failure);
// A rank is 0 Spectator to 3 Final Boss: the fault of any other.
std::optional<AdminError> rank_fault(std::uint32_t role);

// What every handler gets besides its arguments: the server, the actor its
// road names and the name of the command it runs.
struct Ctx {
  Server& server;
  std::string_view actor;
  std::string_view method;
};

// The black-box line of the command being run, whose name is the action.
void record_change(Ctx& ctx, json::Value detail);
// The same, then the answer of `recorded` above.
Result recorded(Ctx& ctx, json::Value detail, const std::optional<server::Error>& failure);

// "ai.test" without waiting: `done` hears the answer on the AI's own worker.
void test_ai(Server& server, std::function<void(Result)> done);

// One handler per command, each in the file of its group.
#define KORVAN_COMMAND_HANDLER(T, ...) Result on(Ctx& ctx, const Command::T& a);
KORVAN_ADMIN_COMMANDS(KORVAN_COMMAND_HANDLER, KORVAN_COMMAND_HANDLER, KORVAN_COMMAND_HANDLER)
#undef KORVAN_COMMAND_HANDLER

}  // namespace korvan::admin
