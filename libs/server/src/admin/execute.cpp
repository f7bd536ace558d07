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
#include "person.hpp"
#include "korvan/server/records/admin.hpp"

namespace korvan::admin {
// Keeps the store's own text and files it under the failed kind, so callers need no mapping of
// their own.
AdminError AdminError::store(const server::Error& e) { return of(Code::failed, e.text()); }

// For a change that already holds in memory: the text tells the caller not to repeat it. A save
// error "disk full" answers "change applied but not saved: disk full".
AdminError AdminError::not_saved(std::string_view error) {
  return of(Code::failed, "change applied but not saved: " + std::string(error));
}

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without its text here.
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
  // Reached only when the kind holds a value outside the cases above.
  return "failed";
}

// Writes no black-box line itself; the caller records the change before or apart from this.
Result saved_or_not(const expected<void, server::Error>& saved) {
  if (!saved) return unexpected(AdminError::not_saved(saved.error().text()));
  return empty_object();
}

std::optional<AdminError> rank_fault(std::uint32_t role) {
  if (role <= 3) return std::nullopt;
  return AdminError::of(Code::invalid, "role must be 0 to 3");
}

// An empty actor is a command run without a named caller, as execute() does, and is written down
// as "admin".
std::string actor_name(std::string_view actor) { return actor.empty() ? std::string("admin") : std::string(actor); }

void record_change(Server& server, std::string_view actor, std::string action, json::Value detail) {
  auto who = actor_name(actor);
  server.with_blackbox([&](server::BlackBox& b) { b.append(std::move(who), std::move(action), std::move(detail)); });
}

Result recorded(Server& server, std::string_view actor, std::string action, json::Value detail,
                const std::optional<server::Error>& failure) {
  // Recorded before the failure is looked at, because an unsaved change is still in force and
  // needs its line.
  record_change(server, actor, std::move(action), std::move(detail));
  if (failure) return unexpected(AdminError::not_saved(failure->text()));
  return empty_object();
}

void record_change(Ctx& ctx, json::Value detail) {
  // The method is a view, so it is copied into a string that the black box can take over.
  record_change(ctx.server, ctx.actor, std::string(ctx.method), std::move(detail));
}

Result recorded(Ctx& ctx, json::Value detail, const std::optional<server::Error>& failure) {
  return recorded(ctx.server, ctx.actor, std::string(ctx.method), std::move(detail), failure);
}

// Success fills ok and data; failure fills error with the short code and message with the detail,
// so a client can branch on the code and show the message.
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

namespace {

// A handler whose arguments or result differ from its row's fails here.
template <class... T>
constexpr bool handled(const std::variant<T...>*) {
  // The fold asks for exactly Result from the overload chosen for each alternative. An alternative
  // with no matching overload does not compile either.
  return (std::is_same_v<decltype(on(std::declval<Ctx&>(), std::declval<const T&>())), Result> && ...);
}

}  // namespace

static_assert(handled(static_cast<const CommandVariant*>(nullptr)), "one handler per command");

// The Ctx holds views and a reference, so it is good only during this call: the actor's text must
// outlive it, and a handler that keeps anything for later must copy it.
Result execute_as(std::string_view actor, Server& s, Command command) {
  Ctx ctx{s, actor, command.method()};
  // Overload resolution picks the handler from the alternative held, so a new command needs an
  // `on` for its type and no table entry here.
  return std::visit([&](const auto& a) { return on(ctx, a); }, command.variant().base());
}

Result on(Ctx& ctx, const Command::SetupImport& a) {
  return ctx.server.admin_control.setup_import(ctx.server, ctx.actor, a.setup, a.dry_run);
}

Result execute(Server& server, Command command) { return execute_as({}, server, std::move(command)); }

// Gives the answer through `done`, on a pool thread or, for the AI test, wherever test_ai calls
// it. The actor is taken as a string because the caller's text may be gone when the job runs, and
// the job's shared pointer keeps the server alive until then.
void post_blocking(asio::thread_pool& pool, std::shared_ptr<Server> server, std::string actor, Command command,
                   std::function<void(Result)> done) {
  // A test of the AI service waits on the service: on the AI's own workers,
  // so that four tests of one that hangs leave this pool to the rest.
  if (std::holds_alternative<Command::AiTest>(command.variant().base())) {
    test_ai(*server, std::move(done));
    return;
  }
  // The lambda is mutable so that the captured command and result callback can be used as
  // non-const and the command moved out.
  asio::post(pool, [server = std::move(server), actor = std::move(actor), command = std::move(command),
                    done = std::move(done)]() mutable {
    // Set beforehand, as this is the answer left standing when something other than a
    // std::exception is thrown.
    Result result = unexpected(AdminError::of(Code::failed, "command failed: unknown error"));
    try {
      result = execute_as(actor, *server, std::move(command));
    } catch (const std::exception& e) {
      result = unexpected(AdminError::of(Code::failed, std::string("command failed: ") + e.what()));
    } catch (...) {
    }
    // Called outside the try, so an exception from the callback is not mistaken for a failed
    // command and answered twice.
    done(std::move(result));
  });
}

// Blocks until the answer is there, so call it from a thread outside this pool: on a pool of one
// thread the job would wait behind its own caller.
Result run_blocking(asio::thread_pool& pool, std::shared_ptr<Server> server, std::string actor, Command command) {
  std::promise<Result> finished;
  auto answer = finished.get_future();
  post_blocking(pool, std::move(server), std::move(actor), std::move(command),
                [&finished](Result r) { finished.set_value(std::move(r)); });
  return answer.get();
}

// Runs on the caller's thread. The lock turns the weak pointer into a shared one for the whole
// command, so the server cannot be destroyed midway; once it is gone the answer is failed. JSON
// that does not parse into a command is answered as invalid and nothing runs.
expected<json::Value, AdminError> ServerAccess::run_command(std::string_view actor, const json::Value& value) const {
  auto server = server_.lock();
  if (!server) return unexpected(AdminError::of(Code::failed, "the server is stopping"));
  auto command = Command::from_json_value(value);
  if (!command) return unexpected(AdminError::of(Code::invalid, "invalid: " + command.error().text()));
  return execute_as(actor, *server, std::move(*command));
}

}  // namespace korvan::admin
