#pragma once
// The one executor of administrative commands. Every road (admin API,
// remote administration, the AI, setup import, a hosted server) ends here:
// a synchronous call that changes the server through the sessions' own
// operations, records one black-box line under the actor that road names and
// gives the data or an AdminError.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/server/admin/command.hpp"

namespace asio {
class thread_pool;
}

namespace korvan::server {
class Server;
struct Error;
}  // namespace korvan::server

namespace korvan::admin {

struct AdminError {
  enum class Kind { invalid, not_found, refused, failed, password_required, rate_limited, unauthorized };
  Kind kind = Kind::failed;
  std::string detail;

  static AdminError of(Kind k, std::string detail) { return {k, std::move(detail)}; }
  // A store failure: "failed" with the database's own text.
  static AdminError store(const server::Error& e);
  // "failed" "change applied but not saved: " and the error.
  static AdminError not_saved(std::string_view error);
  std::string_view code_text() const;
  const std::string& text() const { return detail; }
  bool operator==(const AdminError&) const = default;
};

using Result = expected<json::Value, AdminError>;

// Runs one command on the calling thread for `actor`, as its road names them
// ("Boss (remote)", the AI's "AI ... for ..."); empty is nobody in particular.
Result execute_as(std::string_view actor, server::Server& server, Command command);
// The same for nobody in particular.
Result execute(server::Server& server, Command command);

// The name the black box writes for `actor`: its text, or "admin" when empty.
std::string actor_name(std::string_view actor);
// Appends one black-box line under `actor`.
void record_change(server::Server& server, std::string_view actor, std::string action, json::Value detail);

// {"data":..,"ok":true} or {"error":..,"message":..,"ok":false}; keys sorted.
json::Value answer_json(const Result& result);

// Runs a command on the blocking pool (never on a session worker) and waits
// for it; a command that throws answers "failed" "command failed: " and the
// exception's text.
Result run_blocking(asio::thread_pool& pool, std::shared_ptr<server::Server> server, std::string actor,
                    Command command);
// The same without waiting: `done` gets the result on the pool's thread, or
// for "ai.test" on a worker of the AI's own.
void post_blocking(asio::thread_pool& pool, std::shared_ptr<server::Server> server, std::string actor, Command command,
                   std::function<void(Result)> done);

// The AI's handle: a weak reference, so a stopped server is never kept.
class ServerAccess {
 public:
  explicit ServerAccess(std::weak_ptr<server::Server> server) : server_(std::move(server)) {}
  // The data, or "failed" "the server is stopping", "invalid" "invalid: " and
  // the reader's text, or the command's own error.
  expected<json::Value, AdminError> run_command(std::string_view actor, const json::Value& command) const;

 private:
  std::weak_ptr<server::Server> server_;
};

// The hook the listing task calls when an open listing turns approved:
// takes the live password away once, records it, saves the settings.
std::function<void()> remove_password_approved(std::weak_ptr<server::Server> server);

// Writes the channel part of server.json from the current tree.
expected<void, AdminError> save_channels(server::Server& server);
// After ranks or custom roles change: the new role table to everybody, then
// every session's rights computed again.
void publish_roles(server::Server& server);
// Every session's rights from its rank and roles; the AI's sessions also get
// the AI role look's rights.
void refresh_rights(server::Server& server);

}  // namespace korvan::admin
