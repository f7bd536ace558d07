// The frame every command shares: dispatch with the actor, the black-box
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
#include "korvan/server/records/admin.hpp"

namespace korvan::admin {
namespace {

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

std::string actor_name(std::string_view actor) { return actor.empty() ? std::string("admin") : std::string(actor); }

void record_change(Server& server, std::string_view actor, std::string action, json::Value detail) {
  auto who = actor_name(actor);
  server.with_blackbox([&](server::BlackBox& b) { b.append(std::move(who), std::move(action), std::move(detail)); });
}

json::Value answer_json(const Result& result) {
  server::records::CommandAnswer answer;
  if (result) {
    answer.ok = true;
    answer.data = *result;
  } else {
    answer.error = std::string(result.error().code_text());
    answer.message = result.error().detail;
  }
  // The data too is written in name order, whatever layout it came in.
  auto out = answer.to_json();
  out.sort_keys();
  return out;
}

Result execute_as(std::string_view actor, Server& s, Command command) {
  switch (command.index()) {
    case 0:
      return status(s, command);
    case 1: case 6: case 7: case 9: case 10: case 11: case 12:
      return people(s, command, actor);
    case 2: case 3: case 4: case 5: case 20: case 21: case 23: case 46:
      return channels(s, command, actor);
    case 8: case 13: case 14: case 19: case 24: case 25: case 26: case 27: case 28:
      return settings(s, command, actor);
    case 29: case 30: case 31: case 38:
      return ranks(s, command, actor);
    case 32: case 33: case 34: case 35: case 36: case 37: case 39:
      return roles(s, command, actor);
    case 40: case 41: case 42:
      return medals(s, command, actor);
    case 43: case 44: case 45:
      return floor(s, command, actor);
    case 52:
      return announce(s, command, actor);
    case 53: case 54: case 55:
      return invites(s, command, actor);
    case 22:
      return key_import(s, command, actor);
    case 47:
      return access(s, command);
    case 56:
      return setup_export(s, command);
    case 58: case 59: case 60: case 61: case 62: case 63: case 64:
      return diagnostics(s, command, actor);
    case 65: case 66:
      return stop(s, command, actor);
    case 15: case 16: case 17: case 18:
      return updates(s, command, actor);
    case 48: case 49: case 50: case 51:
      return ai(s, command, actor);
    case 57: {
      auto* a = get_if<Command::SetupImport>(command);
      return exchange::apply(s, actor, a->setup, a->dry_run);
    }
    default:
      // The AI: later.
      return not_available();
  }
}

Result execute(Server& server, Command command) { return execute_as({}, server, std::move(command)); }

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
