// The updater's systemd units, its polkit rule and updater.ok.
#include "units.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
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
    // systemd reads "%%" as a plain percent sign, so "a%b" is written as "a%%b".
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// systemd runs no program whose path holds a control character, a quote or
// a backslash; a line end would also start a unit line of its own.
bool unit_safe(std::string_view text) {
  // Read as unsigned, so the bytes of UTF-8 letters, 0x80 and up, do not turn negative and fall
  // under the control character test.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'') return false;
  return true;
}

// The result carries its own quotes and escapes, so it serves as a string literal in the polkit
// script and as a quoted path in a message.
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
  // The program's own error text goes into the message, as in "systemctl daemon-reload: " and what
  // it printed.
  if (ran->code != 0) return unexpected(fmt::format("systemctl {}: {}", what, trim_white_space(ran->err)));
  return {};
}

// A file that is not there is no error, and a failed removal goes unreported.
void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The update folder root's alone (0755), the users' folders in its "users"
// (root's, 1777). What anyone could write into an older installation's 0777
// folder is kept only as far as root may say it: the switches and a request,
// unforced, rewritten as root's; a call mark is dropped, as it lapses anyway.
expected<void, std::string> prepare_update_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return unexpected(os_text(ec.value()));
  // Outcome ignored, as the folder may be elsewhere; from here on no user
  // can change what is in it.
  (void)::chown(folder.c_str(), 0, 0);
  (void)::chmod(folder.c_str(), 0755);
  const fs::path users = folder / update::file::users;
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is seen as a link and moved aside, even if
  // it leads to a folder of root's.
  if (::lstat(users.c_str(), &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != 0)) {
    // Something a user planted under that name stays, beside it.
    const std::string aside = users.string() + ".bad-" + std::to_string(st.st_ino);
    if (::rename(users.c_str(), aside.c_str()) != 0) return unexpected(os_text(errno));
  }
  // An existing folder is fine, as on a second install. The umask can take bits from the mode
  // given here, so chmod sets it again below. The sticky bit lets every user add entries but not
  // remove those of others.
  if (::mkdir(users.c_str(), 01777) != 0 && errno != EEXIST) return unexpected(os_text(errno));
  (void)::chown(users.c_str(), 0, 0);
  (void)::chmod(users.c_str(), 01777);

  // Foreign means present and not owned by root. A missing file is not foreign, and root's own
  // files are left untouched by the steps below.
  const auto foreign = [&](std::string_view name) {
    struct stat f {};
    return ::lstat((folder / name).c_str(), &f) == 0 && f.st_uid != 0;
  };
  if (foreign(update::file::settings)) {
    // Read before the removal, which would lose the contents. The write then makes a new file
    // instead of reusing the user's; settings that cannot be read are dropped.
    const auto settings = update::read_json<update::Settings>(folder, update::file::settings);
    remove_file(folder / update::file::settings);
    if (settings) (void)update::write_json(folder, update::file::settings, *settings);
  }
  if (foreign(update::file::request)) {
    const auto request = update::read_json<update::Request>(folder, update::file::request);
    remove_file(folder / update::file::request);
    // The false drops any force the old file claimed, while the time of the request is kept.
    if (request) (void)update::write_json(folder, update::file::request, update::Request{false, request->at});
  }
  if (foreign(update::file::in_call)) remove_file(folder / update::file::in_call);
  return {};
}

}  // namespace

// Quotes keep a path with spaces one word. Percent is doubled and backslash and quote get a
// backslash, so /opt/a%b c becomes "/opt/a%%b c" with its quotes.
std::string unit_word(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '%' || c == '\\' || c == '"') out += c == '%' ? '%' : '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The host stands in free text and needs only its percent signs doubled, while the program path is
// a command word and needs unit_word's quoting.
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

// Five minutes is how often the task run looks, not how often the feed is asked: with
// kCheckEverySeconds at 21600, an automatic check comes about every 72nd tick, while a request is
// picked up at the next one.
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

// ExecStart is split into words and takes the quoted form; WorkingDirectory is a single path to
// the end of the line, so only its percent signs are doubled.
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

// Doubled braces are fmt's way to write one brace. For any other unit, verb or subject the
// function returns nothing, which leaves the decision to the other polkit rules.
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
  // Checked before anything is written, so a refused folder leaves the system as it was.
  if (!unit_safe(install_folder.string()))
    return unexpected(fmt::format("systemd cannot run a program in {}", json_text(install_folder.string())));
  KORVAN_TRY(prepare_update_folder(places.update_folder));

  KORVAN_TRY(write_unit(places.system_units / update::kUpdaterUnit, updater_service(install_folder)));
  KORVAN_TRY(write_unit(places.system_units / kUpdaterTimer, updater_timer()));
  // A missing rule only keeps console users from starting the updater themselves; the timer works
  // without it, so the failure is printed and the install goes on.
  if (auto rule = write_unit(places.polkit_rules / kRuleFile, polkit_rule()); !rule) err << rule.error() << "\n";
  const fs::path app = install_folder / kAppProgram;
  std::error_code ec;
  if (fs::exists(app, ec)) {
    KORVAN_TRY(write_unit(places.user_units / kStartUnit, start_service(install_folder)));
  } else {
    // Takes away the unit of an earlier install that still had the desktop program.
    remove_file(places.user_units / kStartUnit);
  }

  // systemd has to read the new unit files before the timer can be enabled from them.
  KORVAN_TRY(systemctl(places, "daemon-reload", {"daemon-reload"}));
  KORVAN_TRY(systemctl(places, kUpdaterTimer, {"enable", "--now", std::string(kUpdaterTimer)}));
  // Written last, so a new time appears here only after the units are in place and the timer runs.
  if (auto w = files::write_atomic(places.update_folder / update::file::installed,
                                   std::to_string(clock.unix_seconds()));
      !w)
    return unexpected(os_text(w.error().code));
  return {};
}

// The timer is disabled while its unit file still exists, because systemctl needs the file to undo
// the enabling. The reload after the removals makes systemd forget the units. Failures are
// ignored, so one missing piece does not keep the others from being removed.
void remove(const UnitPlaces& places) {
  (void)run_program({places.systemctl, "disable", "--now", std::string(kUpdaterTimer)});
  remove_file(places.system_units / update::kUpdaterUnit);
  remove_file(places.system_units / kUpdaterTimer);
  remove_file(places.polkit_rules / kRuleFile);
  remove_file(places.user_units / kStartUnit);
  (void)run_program({places.systemctl, "daemon-reload"});
  // remove_all takes a link away without entering it.
  std::error_code ec;
  // Settings, status and waiting requests go with this folder, so a later install starts without
  // them.
  fs::remove_all(places.update_folder, ec);
  fs::remove_all(places.updates_folder, ec);
}

}  // namespace korvan::updater
