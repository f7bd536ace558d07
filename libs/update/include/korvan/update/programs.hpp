#pragma once
// The side of the update folder that the programs people run (the desktop
// program and the server) take: the call mark, a request for an update, the
// state for a page or an administrator, the two automatic-update switches and
// a feed check on demand. Every call reads the folder afresh.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/base/json.hpp"
#include "korvan/update/download.hpp"
#include "korvan/update/error.hpp"
#include "korvan/update/folder.hpp"

namespace korvan::update {

// request_update's refusal where no updater was installed.
inline constexpr std::string_view kCannotUpdate =
    "this installation cannot update by itself; install the new version once with the Debian package";
// The unit that the installation's polkit rule lets every local user start.
inline constexpr std::string_view kUpdaterUnit = "korvan-updater.service";

// A new value of one automatic-update switch.
enum class Choice : std::uint8_t { off = 0, on = 1, keep = 2 };

// Records the current time in "in-call.json" of this user's own place in
// `folder` (own_place).
expected<void, Error> in_call_mark(const std::filesystem::path& folder, const Clock& clock);
expected<void, Error> in_call_mark(const std::filesystem::path& folder);
// Removes this user's "in-call.json"; a file already gone is no failure.
void in_call_clear(const std::filesystem::path& folder);
// Whether "updater.ok" is in `folder`.
bool updater_installed(const std::filesystem::path& folder);

// Starts the updater's unit without waiting for it: `systemctl
// --no-ask-password --no-block start korvan-updater.service` from PATH, its
// output discarded. True when it ran and exited with 0.
bool start_updater_task();

// Refuses with Kind::refused and kCannotUpdate without updater.ok; else
// writes request.json and starts the updater. Whether it started: when not,
// the request stays for the updater's own schedule.
expected<bool, Error> request_update(bool force, const Clock& clock);
expected<bool, Error> request_update(bool force);

// {"current", "installed", "pending", "settings", "status",
// "last_check_ago_s", "in_call"} of update_dir(), in that order.
json::Value read_update_state(std::string_view current, const Clock& clock);
json::Value read_update_state(std::string_view current);

// Asks the feed now: {"current", "latest", "newer"}; {"current", "latest":
// null, "newer": false, "note": "no_source"} on 404; {"current", "error"
// ("offline" or "bad_answer"), "detail"} otherwise.
json::Value check_feed(std::string_view current, const Seams& seams = {});

// Applies the choices to the stored switches (both on when unreadable) and
// writes both; the two now stored.
expected<Settings, Error> set_update_settings(Choice auto_app, Choice auto_server);

}  // namespace korvan::update
