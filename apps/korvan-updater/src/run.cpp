// The task run and the update run.
#include "run.hpp"

#include <system_error>

#include "korvan/update/release.hpp"

namespace korvan::updater {

namespace fs = std::filesystem;
using update::Status;

namespace {

// A pending request is due at once, whatever the switches or the time. Otherwise one automatic
// switch must be on and 21600 seconds must have passed: with a last check at 1000000, 1021599 is
// too early and 1021600 is due.
bool due(Platform& platform) {
  const fs::path folder = update::update_dir();
  if (update::request_pending(folder)) return true;
  const auto settings = update::read_update_settings(folder, update::file::settings).value_or(update::Settings{});
  if (!settings.auto_app && !settings.auto_server) return false;
  const std::uint64_t now = platform.clock()->unix_seconds();
  const std::uint64_t last = update::read_status(folder).last_check;
  // The subtraction is unsigned, so a last check in the future, after the clock was set back, must
  // count as age 0 instead of wrapping to a huge age.
  const std::uint64_t age = last > now ? 0 : now - last;
  return now > 0 && age >= kCheckEverySeconds;
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// One update run's record and where it goes.
struct Run {
  Platform& platform;
  fs::path folder;
  Status status;

  // Only these four fields change; last_check, done and total stay as the run left them. Leaving
  // out the detail clears the one of the step before.
  void set(update::RunState state, std::optional<std::string> version, std::string detail = {}) {
    status.state = state;
    status.version = std::move(version);
    status.detail = std::move(detail);
    status.at = platform.clock()->unix_seconds();
    // Shown where it can be; a failed write does not stop the run.
    (void)platform.write_status(folder, status);
  }
};

}  // namespace

expected<void, std::string> updater_run(Platform& platform) {
  auto own = platform.own_path();
  if (!own) return unexpected(own.error());
  // The staged copy runs from another folder and could not work this out from its own path, so it
  // is handed over as an argument.
  const fs::path install_folder = own->parent_path();
  if (install_folder.empty()) return unexpected(std::string("no folder"));
  update::clear_taken_names(update::update_dir());
  if (!due(platform)) return {};
  return platform.start_staged(install_folder);
}

bool confirm_status(const fs::path& folder, const Status& status, Platform& platform) {
  for (int attempt = 1; attempt <= kConfirmAttempts; ++attempt) {
    // A write counts only once the file reads back, and only the state is compared, not version or
    // detail.
    if (platform.write_status(folder, status) && update::read_status(folder).state == status.state) return true;
    // No pause follows the last attempt, so ten failures cost nine pauses, 1.8 seconds.
    if (attempt < kConfirmAttempts) platform.sleep(kConfirmPause);
  }
  return false;
}

void run_staged(std::string_view running_version, const fs::path& install_folder, Platform& platform) {
  // Held until the function returns, so a second staged copy leaves here without touching the
  // request or the status.
  auto lock = update::lock_run(update::updates_dir());
  if (!lock) return;
  const auto clock = platform.clock();
  Run run{platform, update::update_dir(), {}};
  // Taking the request uses it up; a later step that stops the run but still owes the update has
  // to queue it again.
  const auto request = update::take_request(run.folder);
  const auto settings = update::read_update_settings(run.folder, update::file::settings);
  run.status = update::read_status(run.folder);
  // Stamped before the feed is asked, so an offline or bad answer also counts as a check and the
  // next automatic one waits its full interval.
  run.status.last_check = clock->unix_seconds();
  run.status.done = 0;
  run.status.total = 0;

  run.set(update::RunState::checking, std::nullopt);
  auto seams = platform.seams();
  if (!seams.clock) seams.clock = clock;
  seams.write_status = [&](const Status& s) { return platform.write_status(run.folder, s); };
  auto feed = update::fetch_feed(running_version, seams);
  switch (feed.kind) {
    case update::FeedOutcome::Kind::offline: return run.set(update::RunState::offline, std::nullopt, feed.detail);
    case update::FeedOutcome::Kind::bad_answer: return run.set(update::RunState::bad_answer, std::nullopt, feed.detail);
    case update::FeedOutcome::Kind::no_source: return run.set(update::RunState::no_source, std::nullopt, feed.detail);
    case update::FeedOutcome::Kind::release: break;
  }
  const update::Release& release = *feed.release;
  const std::string& version = release.version;
  if (!update::is_newer(version, running_version)) return run.set(update::RunState::up_to_date, version);

  const fs::path app = install_folder / kAppProgram;
  const fs::path server = install_folder / kServerProgram;
  // A request passes over both switches. Without one, a switch that is off for an installed
  // program holds back the whole update, since one package serves both.
  if (!request) {
    const bool app_off = file_exists(app) && !settings.value_or(update::Settings{}).auto_app;
    const bool server_off = file_exists(server) && settings && !settings->auto_server;
    if (app_off || server_off) return run.set(update::RunState::available, version);
  }
  // A user's force passes over that user's own call only.
  if (update::in_call(run.folder, *clock, request ? std::span(request->forced_by) : std::span<const std::uint32_t>{})) {
    // A request that came in meanwhile keeps its own force.
    (void)update::requeue_request(run.folder, false, *clock);
    return run.set(update::RunState::waiting, version);
  }

  run.set(update::RunState::downloading, version);
  auto download = update::download_installer(release, run.status, run.folder, seams);
  // Nothing but a verified download gets past this line, which the installation below relies on.
  if (download.kind != update::DownloadOutcome::Kind::verified)
    return run.set(download.state(), version, download.detail);
  run.set(update::RunState::verified, version);

  if (file_exists(server) && platform.server_service_running()) {
    if (const auto people = platform.count_users(server); people > 0) {
      platform.announce(server, version);
      run.set(update::RunState::announced, version, std::to_string(people));
      platform.sleep(kAnnounceLead);
    }
  }

  // Remembered before the program closes, because afterwards nobody is found running it and
  // restart_app would have no accounts.
  const auto users = platform.app_users(app);
  if (!users.empty()) {
    run.set(update::RunState::closing, version);
    const TimePoint start = clock->now();
    bool closed = false;
    for (;;) {
      // Sampled before the time check, so a program that ended during the last pause still counts
      // as closed at the 30 second limit.
      const bool running = !platform.app_users(app).empty();
      if (clock->now() - start >= kCloseWait) {
        closed = !running;
        break;
      }
      if (!running) {
        closed = true;
        break;
      }
      platform.sleep(kClosePoll);
    }
    if (!closed) {
      std::error_code ec;
      fs::remove(download.installer, ec);
      // Left as root's request: a user's force held for this run only.
      if (request) (void)update::requeue_request(run.folder, request->root_forced(), *clock);
      return run.set(update::RunState::app_open, version);
    }
  }

  run.set(update::RunState::installing, version);
  auto installed = platform.install_package(download.installer);
  run.set(installed.state, version, std::move(installed.detail));
  // The record is confirmed before the restart, so that the program does not start beside an older
  // state; set ignores a failed write.
  if (!users.empty()) {
    (void)confirm_status(run.folder, run.status, platform);
    platform.restart_app(users);
  }
}

}  // namespace korvan::updater
