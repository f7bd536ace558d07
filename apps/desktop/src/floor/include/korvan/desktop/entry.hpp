#pragma once
// The program's entry: the process-wide set-up every mode relies on, then the
// choice of mode from the arguments.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::desktop {

// The program's version, as the start line and the user agent give it.
std::string_view version();

// "start <version> pid <pid> args [...]": the three switches as they are,
// anything starting (ASCII case-folded) with "korvan:" as "<invite link>",
// everything else as "<other>".
std::string start_line(std::span<const std::string> args, long pid);

// The process's own arguments (without the program path), kept by the entry.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();
bool has_arg(std::string_view exact);
bool has_resume_arg();
// The first argument of at least 9 bytes that begins with "korvan://".
std::optional<std::string> find_open_link();

// This program's file as it was when the process started (desktop_main
// takes it first): once dpkg has replaced the file, /proc/self/exe names
// "<path> (deleted)", which nothing can start. Empty when it cannot be read.
const std::filesystem::path& own_program();

// The client folder every program shares (paths::client_data_dir).
std::filesystem::path desktop_data_dir();
// The hosted server's folder beside it (paths::hosted_server_dir).
std::filesystem::path host_data_dir();
// The XDG documents folder, else HOME/Documents, else ./Documents. Path only.
std::filesystem::path documents_dir();

// "window" when the Boss Room window shows, else "tray"; failures ignored.
void write_bossroom_marker(const std::filesystem::path& path, bool window_showing);

// What the entry hands each mode; the program's own main fills them, the tests
// put their own in.
struct EntryModes {
  // The client window; a failure text when the window could not be made.
  std::function<std::optional<std::string>()> run_app;
  // The Boss Room, given the tray flag; a failure text when its window could
  // not be made.
  std::function<std::optional<std::string>(bool tray)> run_boss_room;
  // A modal message box with the start failure.
  std::function<void(const std::string&)> show_start_error;
  // Called after each numbered start-up step (1 to 5) with its number.
  std::function<void(int)> after_step;
};

// The start-up steps and the choice of mode; returns the exit status (0).
int desktop_main(int argc, char** argv, const EntryModes& modes);

}  // namespace korvan::desktop
