/*
 * Carries out `update` for the updater of this PC or for a server elsewhere. The local path works
 * through UpdateOps, so run_update does not depend on how the machine's updater is reached; the
 * remote path builds one JSON command and hands it to the target. Both print a state with
 * update_status_text, which reads absent or mistyped fields as defaults instead of failing.
 */
#include "update.hpp"

#include "korvan/server/host/start.hpp"
#include "korvan/update/programs.hpp"

namespace korvan::main {
namespace {

using json::Value;

// Maps by name, so the two enums may number their values differently. keep shares the final return
// with any value outside the three.
update::Choice to_update(Choice c) {
  switch (c) {
    case Choice::off: return update::Choice::off;
    case Choice::on: return update::Choice::on;
    case Choice::keep: break;
  }
  return update::Choice::keep;
}

// Adapts the update library to UpdateOps: typed errors become their text. It holds no state of its
// own.
class MachineUpdater final : public UpdateOps {
 public:
  expected<Value, std::string> read_update_state(std::string_view version) override {
    return update::read_update_state(version);
  }
  expected<UpdateSettings, std::string> set_update_settings(Choice app, Choice server) override {
    auto stored = update::set_update_settings(to_update(app), to_update(server));
    if (!stored) return unexpected(stored.error().text());
    return UpdateSettings{stored->auto_app, stored->auto_server};
  }
  expected<bool, std::string> request_update(bool force) override {
    auto started = update::request_update(force);
    if (!started) return unexpected(started.error().text());
    return *started;
  }
};

// Null both for an absent member and for a value that is no object; the helpers below accept null
// in turn, so lookups can be chained without checks.
const Value* member(const Value& v, std::string_view name) { return v.is_object() ? v.find(name) : nullptr; }

bool is_true(const Value* v) { return v && v->is_bool() && v->as_bool(); }

std::string text_or(const Value* v, std::string_view fallback) {
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

// A non-negative integer, else nothing.
std::optional<std::uint64_t> whole(const Value* v) {
  if (!v) return std::nullopt;
  if (v->kind() == Value::Kind::u64) return v->as_u64();
  // The sign is checked before the cast: -1 would otherwise become 18446744073709551615.
  if (v->kind() == Value::Kind::i64 && v->as_i64() >= 0) return static_cast<std::uint64_t>(v->as_i64());
  return std::nullopt;
}

std::string last_step(const Value* status) {
  auto state = text_or(status ? member(*status, "state") : nullptr, "");
  auto version = text_or(status ? member(*status, "version") : nullptr, "");
  // A null status ends here at the latest, since it gives an empty state; the code below may
  // dereference it.
  if (state.empty()) return "nothing yet";
  if (state == "downloading") {
    auto done = whole(member(*status, "done")).value_or(0);
    // With done 50 and total 200 the text ends in 25%. An absent or negative count reads as 0, and
    // a total of 0 shows 0% instead of dividing by it.
    auto total = whole(member(*status, "total")).value_or(0);
    // In 128 bits: done × 100 must not wrap.
    auto percent = total == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
    return "downloading " + version + ": " + std::to_string(percent) + "%";
  }
  // Other states are shown as words: "a_b" with version "1.7.0" becomes "a b 1.7.0".
  for (auto& c : state)
    if (c == '_') c = ' ';
  return version.empty() ? state : state + " " + version;
}

const char* on_off(bool on) { return on ? "on" : "off"; }

// Given text other than exactly "on" means off; an option that was not given keeps the stored
// value.
Choice choice_of(const std::optional<std::string>& text) {
  if (!text) return Choice::keep;
  return is_on(*text) ? Choice::on : Choice::off;
}

// Null is the JSON counterpart of Choice::keep.
Value on_or_null(const std::optional<std::string>& text) { return text ? Value(is_on(*text)) : Value(nullptr); }

}  // namespace

std::unique_ptr<UpdateOps> machine_updater() { return std::make_unique<MachineUpdater>(); }

bool is_on(std::string_view text) { return text == "on"; }

std::string update_status_text(const Value& state) {
  const Value* settings = member(state, "settings");
  std::string out = "Version here: " + text_or(member(state, "current"), "?") + "\n";
  out += std::string("Update task: ") +
         (is_true(member(state, "installed")) ? "installed" : "not installed (install the Debian package once)") +
         "\n";
  out += "Last step: " + last_step(member(state, "status")) + "\n";
  out += std::string("Automatic: app ") + on_off(is_true(settings ? member(*settings, "auto_app") : nullptr)) +
         ", server " + on_off(is_true(settings ? member(*settings, "auto_server") : nullptr));
  return out;
}

expected<void, std::string> run_update(const cli::Command& c, bool json, UpdateOps& ops, std::ostream& out) {
  auto app = c.opt_text("auto_app");
  auto server = c.opt_text("auto");
  bool now = c.flag("now");
  // Settings are stored before an update is requested, so a failed write starts nothing. The
  // reverse does not hold: when the request is refused, the settings stay stored and their line is
  // already printed.
  if (app || server) {
    auto stored = ops.set_update_settings(choice_of(app), choice_of(server));
    if (!stored) return unexpected(stored.error());
    out << "Automatic updates: app " << on_off(stored->auto_app) << ", server " << on_off(stored->auto_server)
        << ".\n";
  }
  if (now) {
    auto started = ops.request_update(true);
    if (!started) return unexpected(started.error());
    out << (*started ? "Update started. People on the server get a message first."
                     : "Update requested; it starts within 5 minutes.")
        << "\n";
  }
  // Without JSON, the sentences above are the whole answer to a change; the state is read for JSON
  // or when no option was given.
  if (!json && (app || server || now)) return {};
  auto state = ops.read_update_state(server::kVersion);
  if (!state) return unexpected(state.error());
  if (json)
    out << json::to_string(*state, {true, 2}) << "\n";
  else
    out << update_status_text(*state) << "\n";
  return {};
}

expected<void, std::string> run_update_remote(const cli::Command& c, bool json, const AdminTarget& target,
                                              std::string_view address, std::ostream& out) {
  auto app = c.opt_text("auto_app");
  auto server = c.opt_text("auto");
  Value command = Value::object();
  if (c.flag("now")) {
    command.set("cmd", Value("update.now"));
    // An absent "force" reads as true on the server; this request is not forced.
    command.set("force", Value(false));
  } else if (!app && !server) {
    command.set("cmd", Value("update.status"));
  } else {
    command.set("cmd", Value("update.settings"));
    command.set("auto_app", on_or_null(app));
    command.set("auto_server", on_or_null(server));
  }
  auto answer = target(command);
  if (!answer) return unexpected(answer.error());
  // Printed before the answer is judged, so a refusal reaches the output in full and still fails
  // the run.
  if (json) out << json::to_string(*answer, {true, 2}) << "\n";
  if (!answer_ok(*answer)) return unexpected(answer_error(*answer));
  if (json) return {};
  // Each branch above has set "cmd", so find does not give null here.
  const auto& cmd = command.find("cmd")->as_string();
  if (cmd == "update.now")
    out << "Update requested on " << address << "; the server's update task starts within 5 minutes.\n";
  else if (cmd == "update.status")
    out << update_status_text(answer_data(*answer)) << "\n";
  else
    out << "Done.\n";
  return {};
}

}  // namespace korvan::main
