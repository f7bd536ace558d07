#pragma once
// The command groups of the executor, one file each.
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

Result channels(Server& s, const Command& c, std::string_view actor);
Result people(Server& s, const Command& c, std::string_view actor);
Result settings(Server& s, const Command& c, std::string_view actor);
Result ranks(Server& s, const Command& c, std::string_view actor);
Result roles(Server& s, const Command& c, std::string_view actor);
Result stop(Server& s, const Command& c, std::string_view actor);
Result announce(Server& s, const Command& c, std::string_view actor);
Result medals(Server& s, const Command& c, std::string_view actor);
Result floor(Server& s, const Command& c, std::string_view actor);
Result invites(Server& s, const Command& c, std::string_view actor);
Result key_import(Server& s, const Command& c, std::string_view actor);
Result setup_export(Server& s, const Command& c);
Result status(Server& s, const Command& c);
Result access(Server& s, const Command& c);
Result diagnostics(Server& s, const Command& c, std::string_view actor);
Result updates(Server& s, const Command& c, std::string_view actor);
Result ai(Server& s, const Command& c, std::string_view actor);

}  // namespace korvan::admin
