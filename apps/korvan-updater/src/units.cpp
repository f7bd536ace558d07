// The updater's systemd units, its polkit rule and updater.ok.
#include "units.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "korvan/base/files.hpp"
#include "korvan/base/json.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/update/error.hpp"
#include "korvan/update/programs.hpp"
#include "korvan/update/release.hpp"
#include "run.hpp"
#include "system.hpp"

namespace korvan::updater {

namespace fs = std::filesystem;
using update::os_text;

namespace {

// Specifiers stay text in every unit setting.
std::string no_specifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// systemd runs no program whose path holds a control character, a quote or
// a backslash; a line end would also start a unit line of its own.
bool unit_safe(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'') return false;
  return true;
}

std::string json_text(std::string_view text) { return json::compact(json::Value(text)); }

expected<void, std::string> write_unit(const fs::path& path, const std::string& text, unsigned mode = 0644) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return unexpected(os_text(ec.value()));
  if (auto w = files::write_atomic(path, text, mode); !w) return unexpected(os_text(w.error().code));
  return {};
}

// One systemctl step; `what` names it in the failure.
expected<void, std::string> systemctl(const UnitPlaces& places, std::string_view what,
                                      std::vector<std::string> words) {
  words.insert(words.begin(), places.systemctl);
  auto ran = run_program(words);
  if (!ran) return unexpected(ran.error());
  if (ran->code != 0) return unexpected(fmt::format("systemctl {}: {}", what, trim_white_space(ran->err)));
  return {};
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

std::string unit_word(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '%' || c == '\\' || c == '"') out += c == '%' ? '%' : '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string updater_service(const fs::path& install_folder) {
  return fmt::format(
      "# Written by korvan-updater install.\n"
      "[Unit]\n"
      "Description=Installs a new version of Korvan when one is requested or automatic updates are on (only from "
      "{}, signed)\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "ExecStart={} run\n"
      "# The staged copy that carries out the update outlives this run.\n"
      "KillMode=process\n"
      "TimeoutStartSec=1h\n",
      no_specifiers(update::update_host()), unit_word((install_folder / kUpdaterProgram).string()));
}

std::string updater_timer() {
  return fmt::format(
      "# Written by korvan-updater install.\n"
      "[Unit]\n"
      "Description=Runs the Korvan updater every five minutes\n"
      "\n"
      "[Timer]\n"
      "OnActiveSec=5min\n"
      "OnUnitActiveSec=5min\n"
      "Unit={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=timers.target\n",
      update::kUpdaterUnit);
}

std::string start_service(const fs::path& install_folder) {
  return fmt::format(
      "# Written by korvan-updater install.\n"
      "[Unit]\n"
      "Description=Starts Korvan again after an update.\n"
      "\n"
      "[Service]\n"
      "ExecStart={} --resume\n"
      "WorkingDirectory={}\n",
      unit_word((install_folder / kAppProgram).string()), no_specifiers(install_folder.string()));
}

std::string polkit_rule() {
  return fmt::format(
      "// Written by korvan-updater install: every local user at the console may start the\n"
      "// updater at once, after asking for an update.\n"
      "polkit.addRule(function(action, subject) {{\n"
      "    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
      "        action.lookup(\"unit\") == {} &&\n"
      "        action.lookup(\"verb\") == \"start\" &&\n"
      "        subject.local && subject.active) {{\n"
      "        return polkit.Result.YES;\n"
      "    }}\n"
      "}});\n",
      json_text(update::kUpdaterUnit));
}

expected<void, std::string> install(const fs::path& install_folder, const UnitPlaces& places, const Clock& clock,
                                    std::ostream& err) {
  if (!unit_safe(install_folder.string()))
    return unexpected(fmt::format("systemd cannot run a program in {}", json_text(install_folder.string())));
  std::error_code ec;
  fs::create_directories(places.update_folder, ec);
  if (ec) return unexpected(os_text(ec.value()));
  // Every local user writes requests and settings here; the records are read
  // without following links. Outcome ignored, as the folder may be elsewhere.
  (void)::chown(places.update_folder.c_str(), 0, 0);
  (void)::chmod(places.update_folder.c_str(), 0777);

  KORVAN_TRY(write_unit(places.system_units / update::kUpdaterUnit, updater_service(install_folder)));
  KORVAN_TRY(write_unit(places.system_units / kUpdaterTimer, updater_timer()));
  if (auto rule = write_unit(places.polkit_rules / kRuleFile, polkit_rule()); !rule) err << rule.error() << "\n";
  const fs::path app = install_folder / kAppProgram;
  if (fs::exists(app, ec)) {
    KORVAN_TRY(write_unit(places.user_units / kStartUnit, start_service(install_folder)));
  } else {
    remove_file(places.user_units / kStartUnit);
  }

  KORVAN_TRY(systemctl(places, "daemon-reload", {"daemon-reload"}));
  KORVAN_TRY(systemctl(places, kUpdaterTimer, {"enable", "--now", std::string(kUpdaterTimer)}));
  if (auto w = files::write_atomic(places.update_folder / update::file::installed,
                                   std::to_string(clock.unix_seconds()));
      !w)
    return unexpected(os_text(w.error().code));
  return {};
}

void remove(const UnitPlaces& places) {
  (void)run_program({places.systemctl, "disable", "--now", std::string(kUpdaterTimer)});
  remove_file(places.system_units / update::kUpdaterUnit);
  remove_file(places.system_units / kUpdaterTimer);
  remove_file(places.polkit_rules / kRuleFile);
  remove_file(places.user_units / kStartUnit);
  (void)run_program({places.systemctl, "daemon-reload"});
  // remove_all takes a link away without entering it.
  std::error_code ec;
  fs::remove_all(places.update_folder, ec);
  fs::remove_all(places.updates_folder, ec);
}

}  // namespace korvan::updater
