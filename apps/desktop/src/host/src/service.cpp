// The Linux form of the service control: systemctl and pkexec as programs,
// never through a shell, systemctl never waiting for a password.
#include "korvan/desktop/service.hpp"

#include <unistd.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "korvan/base/files.hpp"
#include "korvan/base/json_read.hpp"
#include "korvan/desktop/calls.hpp"
#include "korvan/desktop/entry.hpp"
#include "korvan/server/api/client.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/core/secure.hpp"
#include "korvan/server/core/start_error.hpp"
#include "child_program.hpp"

namespace korvan::json {
using korvan::desktop::StartError;

// Describes the file's fields to json::read_text: "code" and "port" must be there, "suggest" may
// be left out. The record is static because get() returns a reference to it.
template <>
struct record_of<StartError> {
  static const Record<StartError>& get() {
    static const Field<StartError> fields[] = {
        field<&StartError::code>("code", Need::required),
        field<&StartError::port>("port", Need::required),
        field<&StartError::suggest>("suggest", Need::optional),
    };
    static const Record<StartError> rec{"StartError", fields, false, false};
    return rec;
  }
};
}  // namespace korvan::json

namespace korvan::desktop {
namespace {

constexpr std::string_view kNotInstalled = "the server service is not installed";
constexpr std::string_view kNoPermission =
    "no permission to start or stop the server service: run sudo korvan-server secure with your user name "
    "once";
// More than a start-error.json ever holds.
constexpr std::uintmax_t kStartErrorLimit = 4096;
// The most pauses use_port() makes while the service stops: with the default 200 ms about ten
// seconds, plus the time the queries take.
constexpr int kStopQueries = 50;

std::string os_text(int err) { return std::system_category().message(err); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of `name=` in systemctl show's lines.
std::optional<std::string_view> property(std::string_view out, std::string_view name) {
  // From the lines LoadState=loaded and ActiveState=active, the name ActiveState skips the first
  // and gives "active". The value is a view into out, so it must not outlive that text.
  while (!out.empty()) {
    auto end = out.find('\n');
    auto line = out.substr(0, end);
    // The '=' right after the name keeps a longer name with the same beginning from matching.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=')
      return trimmed(line.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    out.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// "inactive", "failed", an empty text and any unknown word count as stopped.
ServiceState state_of(std::string_view active) {
  if (active == "active" || active == "reloading") return ServiceState::running;
  if (active == "activating") return ServiceState::starting;
  if (active == "deactivating") return ServiceState::stopping;
  return ServiceState::stopped;
}

bool polkit_refused(std::string_view message) {
  return message.find("Access denied") != std::string_view::npos ||
         message.find("Interactive authentication required") != std::string_view::npos;
}

// With --no-block systemctl returns once the job is queued, so success does not mean that the unit
// has changed state. A failure is sorted by cause: a refused permission is known by its text, a
// missing unit by a second query, and what remains is passed on in systemctl's own words, or with
// its exit code when it printed nothing.
expected<void, Error> systemctl(std::string_view verb) {
  auto run = run_program({"systemctl", "--no-ask-password", "--no-block", std::string(verb), main::kServiceUnit});
  if (!run) {
    if (run.error().kind == RunFailure::Kind::missing) return unexpected(Error::refused(std::string(kNotInstalled)));
    return unexpected(Error::failed("systemctl: " + os_text(run.error().err)));
  }
  if (run->exit_code == 0) return {};
  auto message = trimmed(run->err.empty() ? run->out : run->err);
  if (polkit_refused(message)) return unexpected(Error::refused(std::string(kNoPermission)));
  if (service_query() == ServiceState::not_installed) return unexpected(Error::refused(std::string(kNotInstalled)));
  if (message.empty()) return unexpected(Error::failed("systemctl failed (exit code " + std::to_string(run->exit_code) + ")"));
  return unexpected(Error::failed(std::string(message)));
}

// The one key kept between calls, and the folder it was read from.
class KeyCache {
 public:
  // The key for `folder`, read from its admin.key unless kept.
  expected<std::string, server::Error> key_for(const std::filesystem::path& folder) {
    // Held across the file read too: a second caller for the same folder waits and then finds the
    // key kept.
    std::lock_guard lock(m_);
    // path's == compares component by component: "a//b" is "a/b".
    if (key_ && folder_ == folder) return *key_;
    auto read = admin_key::read(folder);
    // A failed read leaves the kept pair as it was and is not remembered, so the next call tries
    // the file again.
    if (!read) return unexpected(read.error());
    folder_ = folder;
    key_ = *read;
    return std::move(*read);
  }
  void clear() {
    std::lock_guard lock(m_);
    key_.reset();
    folder_.clear();
  }

 private:
  std::mutex m_;
  std::filesystem::path folder_;
  std::optional<std::string> key_;
};

KeyCache& key_cache() {
  static KeyCache cache;
  return cache;
}

bool unauthorized(const json::Value& answer) {
  const auto* e = answer.is_object() ? answer.find("error") : nullptr;
  return e && e->is_string() && e->as_string() == "unauthorized";
}

// Sends the command with the kept key, at most twice. Only an "unauthorized" first answer leads to
// the second try, with the key read anew; if that is refused as well, the answer is returned as it
// came. A server that is absent reads as offline, while other transport errors keep their text.
expected<json::Value, Error> ask_this_pc(const json::Value& command,
                                               std::optional<std::chrono::milliseconds> deadline) {
  const auto folder = paths::this_pc_server_dir();
  // Fixed once before the loop, so both tries share the time: of 500 ms, a first try that took 300
  // leaves 200. Without a deadline the value is not used.
  const auto until = std::chrono::steady_clock::now() + deadline.value_or(std::chrono::milliseconds(0));
  for (int attempt = 0;; ++attempt) {
    auto key = key_cache().key_for(folder);
    if (!key) {
      // A folder that may not be read is told apart, as repair_access() is meant for it; other key
      // failures count as offline.
      if (key.error().kind == server::Error::Kind::no_access) return unexpected(Error::refused("no_access: " + key.error().text()));
      return unexpected(Error::offline());
    }
    api::ClientTimes times;
    if (deadline) {
      times.deadline = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                  until - std::chrono::steady_clock::now()));
    }
    auto answer = api::send_command(*key, command, times);
    if (!answer) {
      if (answer.error().kind == server::Error::Kind::no_server) return unexpected(Error::offline());
      return unexpected(Error::failed(answer.error().text()));
    }
    if (attempt == 0 && unauthorized(*answer)) {
      // The key file was replaced since it was read.
      key_cache().clear();
      continue;
    }
    return std::move(*answer);
  }
}

// An admin answer counts only as {"ok": true}; else its "message" or "refused".
std::optional<std::string> refusal(const json::Value& answer) {
  // {"ok":false,"message":"port taken"} gives "port taken"; an answer that is no object, or is not
  // ok and has no text message, gives "refused".
  const auto* ok = answer.is_object() ? answer.find("ok") : nullptr;
  if (ok && ok->is_bool() && ok->as_bool()) return std::nullopt;
  const auto* message = answer.is_object() ? answer.find("message") : nullptr;
  if (message && message->is_string()) return message->as_string();
  return "refused";
}

// Whether a server runs in the folder this program hosts in: its lock is
// held (by the main window's hosted server, which has no admin API).
bool hosted_here() {
  // Only a busy lock means that a server is there; other errors count as none.
  auto lock = files::Lock::try_acquire(paths::hosted_server_dir() / "server.lock", files::Open::no_links);
  return !lock && lock.error().kind == files::Error::Kind::busy;
}

std::filesystem::path own_server_program() { return desktop::own_program().parent_path() / "korvan-server"; }

}  // namespace

// These words are the "state" in service_request()'s answer, so renaming one changes what its
// reader gets.
std::string_view service_state_text(ServiceState state) {
  switch (state) {
    case ServiceState::not_installed: return "not_installed";
    case ServiceState::running: return "running";
    case ServiceState::stopped: return "stopped";
    case ServiceState::starting: return "starting";
    case ServiceState::stopping: return "stopping";
  }
  return "stopped";
}

ServiceState service_query(std::optional<std::chrono::milliseconds> limit) {
  auto run = run_program(
      {"systemctl", "--no-ask-password", "show", "--property=LoadState,ActiveState", main::kServiceUnit}, limit);
  // A systemctl that is too slow does exist, so a time-out reads as stopped; one that is missing
  // or cannot be started reads as not installed.
  if (!run) return run.error().kind == RunFailure::Kind::timed_out ? ServiceState::stopped : ServiceState::not_installed;
  // No service manager to ask (no system bus, say): nothing is installed.
  if (run->exit_code != 0) return ServiceState::not_installed;
  // systemctl show also succeeds for an unknown unit, with LoadState=not-found, so the exit code
  // alone does not settle this.
  auto load = property(run->out, "LoadState");
  if (!load || *load == "not-found") return ServiceState::not_installed;
  return state_of(property(run->out, "ActiveState").value_or(""));
}

expected<void, Error> service_start() { return systemctl("start"); }
expected<void, Error> service_stop() { return systemctl("stop"); }

expected<json::Value, Error> call_this_pc(const json::Value& command,
                                                std::optional<std::chrono::milliseconds> deadline) {
  // The deadline starts in ask_this_pc(), so time spent waiting for a place does not count toward
  // it. A refusal from the server is an answer and is not logged.
  CallPlace place;
  auto answer = ask_this_pc(command, deadline);
  if (!answer) log_failed_call(command, answer.error().text());
  return answer;
}

std::optional<StartError> read_start_error(const std::filesystem::path& server_dir) {
  auto text = files::read_file(server_dir / "start-error.json", files::Open::no_links, kStartErrorLimit);
  if (!text) return std::nullopt;
  return start_error_from_text(*text);
}

std::optional<StartError> start_error_from_text(std::string_view text) {
  auto record = json::read_text<StartError>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

expected<void, Error> repair_access(const RepairSetup& setup) {
  // The kept key is dropped before the repair, so that a later admin call does not go on with one
  // read before it.
  key_cache().clear();
  const auto program = setup.server_program.empty() ? own_server_program() : setup.server_program;
  std::error_code ec;
  // Looked for first, so that nobody is asked for a password for a program that is not there.
  if (!std::filesystem::exists(program, ec)) return unexpected(Error::failed(program.string() + " not found"));
  // pkexec runs the program as root, so the user who gets the folder is named by uid. After a
  // time-out the raised program may still be at work.
  auto run = run_program({"pkexec", program.string(), "secure", std::to_string(::getuid())}, setup.wait);
  if (!run) {
    switch (run.error().kind) {
      case RunFailure::Kind::timed_out: return unexpected(Error::failed("korvan-server secure did not finish within a minute"));
      case RunFailure::Kind::missing: return unexpected(Error::failed("pkexec not found"));
      case RunFailure::Kind::not_started: return unexpected(Error::failed("pkexec: " + os_text(run.error().err)));
    }
  }
  // pkexec's 126: the user dismissed the password prompt.
  if (run->exit_code == 126) return unexpected(Error::refused("cancelled"));
  if (run->exit_code != 0)
    return unexpected(Error::failed("korvan-server secure failed (exit code " + std::to_string(run->exit_code) + ")"));
  return {};
}

// A running service is told its new port over the admin API and then restarted; in any other state
// the port is set directly in the service's folder, and the service is started.
expected<json::Value, Error> use_port(std::uint16_t port, std::chrono::milliseconds pause) {
  if (service_query() == ServiceState::running) {
    json::Value command = json::Value::object();
    command.set("cmd", "server.port");
    command.set("port", static_cast<unsigned>(port));
    auto answer = call_this_pc(command);
    if (!answer) return unexpected(answer.error());
    // A refused port must not cost the running service a restart.
    if (auto refused = refusal(*answer)) return unexpected(Error::refused(std::move(*refused)));
    KORVAN_TRY(service_stop());
    // service_stop() does not wait, so the state is polled here. The first query comes without a
    // pause, so a service that has already stopped costs no wait.
    for (int i = 0; i < kStopQueries && service_query() != ServiceState::stopped; ++i)
      std::this_thread::sleep_for(pause);
  } else {
    auto set = main::set_port(paths::this_pc_server_dir(), port);
    if (!set) return unexpected(Error::failed(set.error().text()));
  }
  KORVAN_TRY(service_start());
  return service_request("status");
}

// After a start or stop the state is queried at once, so the answer may still say "starting" or
// "stopping".
expected<json::Value, Error> service_request(std::string_view action) {
  if (action == "start") {
    KORVAN_TRY(service_start());
  } else if (action == "stop") {
    KORVAN_TRY(service_stop());
  } else if (action != "status") {
    return unexpected(Error::refused("unknown service action: " + std::string(action)));
  }
  const auto state = service_query();
  json::Value start_error(nullptr);
  // A file left by an earlier failed start is not shown while the service runs. In every other
  // state start_error holds its content, or null when there is none.
  if (state != ServiceState::running) {
    if (auto e = read_start_error(paths::this_pc_server_dir())) {
      start_error = json::Value::object();
      start_error.set("code", e->code);
      start_error.set("port", static_cast<unsigned>(e->port));
      // Without a suggestion the field is still set, to null, so the reader finds the same three
      // fields each time.
      start_error.set("suggest", e->suggest ? json::Value(static_cast<unsigned>(*e->suggest)) : json::Value(nullptr));
    }
  }
  json::Value answer = json::Value::object();
  answer.set("hosted", hosted_here());
  answer.set("installed", state != ServiceState::not_installed);
  answer.set("start_error", std::move(start_error));
  answer.set("state", std::string(service_state_text(state)));
  return answer;
}

}  // namespace korvan::desktop
