#pragma once
// The desktop program's part while the updater installs: the notice that
// keeps a mode from starting, and the watcher that ends a running one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvan/base/clock.hpp"
#include "korvan/update/folder.hpp"

namespace korvan::desktop {

inline constexpr std::int64_t kBusyFreshSeconds = 900;
inline constexpr auto kResumeWait = std::chrono::seconds(60);

// What the tests replace; empty members mean the system's own.
struct UpdateSeams {
  std::shared_ptr<Clock> clock;
  std::function<void(std::chrono::seconds)> sleep;
  std::optional<std::filesystem::path> folder;  // update_dir()
  // The notice box, shown until the user closes it.
  std::function<void(const std::string&)> show;
  std::function<void(std::string_view)> log;  // app_log
  std::optional<bool> resume;                 // has_resume_arg()
};

// "installing" or "closing" and younger than kBusyFreshSeconds (one from the
// future counts as new, and so does any status while the clock reads before
// 1970).
bool update_busy(const update::Status& status, const Clock& clock);
// "closing" and fresh as above.
bool closing_for_update(const update::Status& status, const Clock& clock);
std::string_view notice_text(std::string_view language);

// True when an update is being installed and the user was told: the mode
// must not start. Before any window exists.
bool update_notice(std::string_view language, const UpdateSeams& seams = {});

// The body of a mode's watcher thread: polls once a second and calls
// `post_closed` once, when the updater starts closing the programs. Ends at
// once when no updater is installed.
void update_watcher(const std::function<void()>& post_closed, const UpdateSeams& seams = {});

}  // namespace korvan::desktop
