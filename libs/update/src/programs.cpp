// The programs' side of the update folder.
#include "korvan/update/programs.hpp"

#include "korvan/platform/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace korvan::update {

namespace fs = std::filesystem;

namespace {

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

json::Value status_json(const Status& s) {
  auto out = json::Value::object();
  out.push("state", state_text(s.state));
  out.push("version", optional_text(s.version));
  out.push("detail", s.detail);
  out.push("at", s.at);
  out.push("last_check", s.last_check);
  out.push("done", s.done);
  out.push("total", s.total);
  return out;
}

json::Value settings_json(const Settings& s) {
  auto out = json::Value::object();
  out.push("auto_app", s.auto_app);
  out.push("auto_server", s.auto_server);
  return out;
}

// A choice other than keep or on switches the setting off.
bool pick(Choice c, bool current) { return c == Choice::keep ? current : c == Choice::on; }

}  // namespace

expected<void, Error> in_call_mark(const fs::path& folder, const Clock& clock) {
  const auto place = own_place(folder);
  if (!place) return unexpected(place.error());
  return write_json(*place, file::in_call, InCall{clock.unix_seconds()});
}

expected<void, Error> in_call_mark(const fs::path& folder) { return in_call_mark(folder, *system_clock()); }

// Asking own_place may create this user's folder even when there is no mark to clear. Errors are
// ignored, as a mark left behind stops counting by its age in in_call.
void in_call_clear(const fs::path& folder) {
  // Unlinking a planted link removes the link, never its target.
  if (const auto place = own_place(folder)) (void)::unlink((*place / file::in_call).c_str());
}

// The entry's existence is the whole test; its type, owner and content are not looked at.
bool updater_installed(const fs::path& folder) {
  struct stat st {};
  return ::lstat((folder / file::installed).c_str(), &st) == 0;
}

// With --no-block systemctl returns once the job is queued, and --no-ask-password keeps it from
// prompting. True therefore means that the start was accepted, not that the updater has run.
bool start_updater_task() {
  // An argv, never a shell: nothing here is ever parsed as a command line.
  auto ran = platform::run_program({"systemctl", "--no-ask-password", "--no-block", "start", std::string(kUpdaterUnit)},
                                   platform::Output::discard);
  return ran && ran->code == 0;
}

expected<bool, Error> request_update(bool force, const Clock& clock) {
  const fs::path folder = update_dir();
  if (!updater_installed(folder)) return unexpected(Error{Error::Kind::refused, std::string(kCannotUpdate)});
  // The request has to be on disk before the unit starts, or the run could find none. A failed
  // start gives false and not an error, and the written request stays in the folder.
  if (auto written = write_request(folder, force, clock); !written) return unexpected(written.error());
  return start_updater_task();
}

expected<bool, Error> request_update(bool force) { return request_update(force, *system_clock()); }

json::Value read_update_state(std::string_view current, const Clock& clock) {
  const fs::path folder = update_dir();
  const Status status = read_status(folder);
  const std::uint64_t now = clock.unix_seconds();
  auto out = json::Value::object();
  out.push("current", current);
  out.push("installed", updater_installed(folder));
  out.push("pending", request_pending(folder));
  out.push("settings", settings_json(read_update_settings(folder, file::settings).value_or(Settings{})));
  out.push("status", status_json(status));
  // Zero means no check so far and becomes null. A time in the future is held at 0 to avoid an
  // unsigned wrap: with now 1000, a last_check of 900 gives 100 and one of 1100 gives 0.
  out.push("last_check_ago_s", status.last_check == 0   ? json::Value(nullptr)
                               : status.last_check > now ? json::Value(std::uint64_t{0})
                                                         : json::Value(now - status.last_check));
  out.push("in_call", in_call(folder, clock));
  return out;
}

json::Value read_update_state(std::string_view current) { return read_update_state(current, *system_clock()); }

json::Value check_feed(std::string_view current, const Seams& seams) {
  const auto outcome = fetch_feed(current, seams);
  auto out = json::Value::object();
  out.push("current", current);
  // outcome.release is read in the release branch alone. An answer with "error" carries no
  // "latest" or "newer", so a reader has to look for "error" first.
  switch (outcome.kind) {
    case FeedOutcome::Kind::release:
      out.push("latest", outcome.release->version);
      out.push("newer", version_newer(outcome.release->version, current));
      break;
    case FeedOutcome::Kind::no_source:
      out.push("latest", nullptr);
      out.push("newer", false);
      out.push("note", "no_source");
      break;
    case FeedOutcome::Kind::offline:
    case FeedOutcome::Kind::bad_answer:
      out.push("error", outcome.kind == FeedOutcome::Kind::offline ? "offline" : "bad_answer");
      out.push("detail", outcome.detail);
      break;
  }
  return out;
}

expected<Settings, Error> set_update_settings(Choice auto_app, Choice auto_server) {
  const fs::path folder = update_dir();
  // The starting point is the record read_update_settings picks, which may be root's or another
  // user's. Both switches are written out, so the new record is complete and, as the latest one,
  // becomes the one in force.
  const Settings stored = read_update_settings(folder, file::settings).value_or(Settings{});
  const Settings now{pick(auto_app, stored.auto_app), pick(auto_server, stored.auto_server)};
  const auto place = own_place(folder);
  if (!place) return unexpected(place.error());
  if (auto written = write_json(*place, file::settings, now); !written) return unexpected(written.error());
  return now;
}

}  // namespace korvan::update
