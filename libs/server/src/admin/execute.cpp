// The frame every command shares: dispatch, the actor slot, the black-box
// line, the answer, the blocking-pool road and the AI's handle.
#include "korvan/server/admin/execute.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <future>

#include "groups.hpp"
#include "korvan/server/diag/blackbox.hpp"
#include "korvan/server/setup/plan.hpp"
#include "person.hpp"

namespace korvan::admin {
namespace {

thread_local std::string t_actor;

// Empties the slot on every way out of a command, a throw included.
class ActorGuard {
 public:
  explicit ActorGuard(std::string_view actor) { t_actor.assign(actor); }
  ~ActorGuard() { t_actor.clear(); }
  ActorGuard(const ActorGuard&) = delete;
  ActorGuard& operator=(const ActorGuard&) = delete;
};

Result not_available() { return fail(Code::refused, "not available in this build"); }

}  // namespace

AdminError AdminError::store(const server::Error& e) { return of(Code::failed, e.text()); }

AdminError AdminError::not_saved(std::string_view error) {
  return of(Code::failed, "change applied but not saved: " + std::string(error));
}

std::string_view AdminError::code_text() const {
  switch (kind) {
    case Code::invalid: return "invalid";
    case Code::not_found: return "not_found";
    case Code::refused: return "refused";
    case Code::failed: return "failed";
    case Code::password_required: return "password_required";
    case Code::rate_limited: return "rate_limited";
    case Code::unauthorized: return "unauthorized";
  }
  return "failed";
}

Result saved_or_not(const expected<void, server::Error>& saved) {
  if (!saved) return unexpected(AdminError::not_saved(saved.error().text()));
  return empty_object();
}

std::string current_actor_slot() { return t_actor; }

std::string current_actor() { return t_actor.empty() ? std::string("admin") : t_actor; }

void record_change(Server& server, std::string action, json::Value detail) {
  auto who = current_actor();
  server.with_blackbox([&](server::BlackBox& b) { b.append(std::move(who), std::move(action), std::move(detail)); });
}

json::Value answer_json(const Result& result) {
  auto out = json::Value::object();
  if (result) {
    out.set("ok", true);
    out.set("data", *result);
  } else {
    out.set("ok", false);
    out.set("error", result.error().code_text());
    out.set("message", result.error().detail);
  }
  out.sort_keys();
  return out;
}

Result execute(Server& s, Command command) {
  switch (command.index()) {
    case 0:
      return status(s, command);
    case 1: case 6: case 7: case 9: case 10: case 11: case 12:
      return people(s, command);
    case 2: case 3: case 4: case 5: case 20: case 21: case 23: case 46:
      return channels(s, command);
    case 8: case 13: case 14: case 19: case 24: case 25: case 26: case 27: case 28:
      return settings(s, command);
    case 29: case 30: case 31: case 38:
      return ranks(s, command);
    case 32: case 33: case 34: case 35: case 36: case 37: case 39:
      return roles(s, command);
    case 40: case 41: case 42:
      return medals(s, command);
    case 43: case 44: case 45:
      return floor(s, command);
    case 52:
      return announce(s, command);
    case 53: case 54: case 55:
      return invites(s, command);
    case 22:
      return key_import(s, command);
    case 47:
      return access(s, command);
    case 56:
      return setup_export(s, command);
    case 58: case 59: case 60: case 61: case 62: case 63: case 64:
      return diagnostics(s, command);
    case 65: case 66:
      return stop(s, command);
    case 15: case 16: case 17: case 18:
      return updates(s, command);
    case 57: {
      auto* a = get_if<Command::SetupImport>(command);
      return exchange::apply(s, a->setup, a->dry_run);
    }
    default:
      // The AI: later.
      return not_available();
  }
}

Result execute_as(std::string_view actor, Server& server, Command command) {
  ActorGuard guard(actor);
  return execute(server, std::move(command));
}

void post_blocking(asio::thread_pool& pool, std::shared_ptr<Server> server, std::string actor, Command command,
                   std::function<void(Result)> done) {
  asio::post(pool, [server = std::move(server), actor = std::move(actor), command = std::move(command),
                    done = std::move(done)]() mutable {
    Result result = unexpected(AdminError::of(Code::failed, "command failed: unknown error"));
    try {
      result = execute_as(actor, *server, std::move(command));
    } catch (const std::exception& e) {
      result = unexpected(AdminError::of(Code::failed, std::string("command failed: ") + e.what()));
    } catch (...) {
    }
    done(std::move(result));
  });
}

Result run_blocking(asio::thread_pool& pool, std::shared_ptr<Server> server, std::string actor, Command command) {
  std::promise<Result> finished;
  auto answer = finished.get_future();
  post_blocking(pool, std::move(server), std::move(actor), std::move(command),
                [&finished](Result r) { finished.set_value(std::move(r)); });
  return answer.get();
}

expected<json::Value, AdminError> ServerAccess::run_command(std::string_view actor, const json::Value& value) const {
  auto server = server_.lock();
  if (!server) return unexpected(AdminError::of(Code::failed, "the server is stopping"));
  auto command = Command::from_json_value(value);
  if (!command) return unexpected(AdminError::of(Code::invalid, "invalid: " + command.error().text()));
  return execute_as(actor, *server, std::move(*command));
}

}  // namespace korvan::admin
