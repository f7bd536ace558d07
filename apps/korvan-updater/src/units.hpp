#pragma once
// Setting the updater up on a PC and taking it down: a timer that runs
// "korvan-updater run" as root every five minutes, a polkit rule that lets
// every local user at the console start it at once, a user unit that starts
// the desktop program again after an update, and updater.ok.
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/update/folder.hpp"

namespace korvan::updater {

inline constexpr std::string_view kUpdaterTimer = "korvan-updater.timer";
inline constexpr std::string_view kRuleFile = "50-korvan-updater.rules";

// Where the units go and what controls them.
struct UnitPlaces {
  std::filesystem::path system_units = "/etc/systemd/system";
  std::filesystem::path user_units = "/etc/systemd/user";
  std::filesystem::path polkit_rules = "/etc/polkit-1/rules.d";
  std::string systemctl = "systemctl";
  std::filesystem::path update_folder = update::update_dir();
  std::filesystem::path updates_folder = update::updates_dir();
};

// A path as one word of a unit line: quoted, "%" and "\" doubled.
std::string unit_word(std::string_view text);

std::string updater_service(const std::filesystem::path& install_folder);
std::string updater_timer();
std::string start_service(const std::filesystem::path& install_folder);
std::string polkit_rule();

// Sets everything up for `install_folder`; the text of the first step that
// failed. A failed rule write goes to `err` and the rest goes on.
expected<void, std::string> install(const std::filesystem::path& install_folder, const UnitPlaces& places,
                                    const Clock& clock, std::ostream& err);
// Takes down what install set up and both folders; never fails.
void remove(const UnitPlaces& places);

}  // namespace korvan::updater
