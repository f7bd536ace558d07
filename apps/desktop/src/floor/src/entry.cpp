#include "korvan/desktop/entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <glib.h>

#include "korvan/client/session.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/desktop/fault.hpp"
#include "korvan/desktop/log.hpp"
#include "korvan/platform/folders.hpp"
#include "korvan/server/core/log_tail.hpp"

namespace korvan::desktop {

namespace {

std::vector<std::string>& args_store() {
  static std::vector<std::string> args;
  return args;
}

bool starts_with_folded(std::string_view s, std::string_view lower_prefix) {
  if (s.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// The Boss Room copy after an update; its outcome is not looked at. GLib's
// spawn goes through a short-lived middle child it waits for itself, so the
// copy never stays behind as a zombie of this process.
void start_boss_room_copy() {
  const auto& exe = own_program();
  if (exe.empty()) return;
  app_log("resume: starting the Boss Room");
  const std::string path = exe.string();
  std::string file = path;
  char a0[] = "Korvan", a1[] = "--boss-room", a2[] = "--tray", a3[] = "--resume";
  char* argv[] = {file.data(), a0, a1, a2, a3, nullptr};
  GError* error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_FILE_AND_ARGV_ZERO | G_SPAWN_CHILD_INHERITS_STDIN),
                     nullptr, nullptr, nullptr, &error))
    g_clear_error(&error);
}

}  // namespace

std::string_view version() { return client::kClientVersion; }

std::string start_line(std::span<const std::string> args, long pid) {
  std::string out = "start ";
  out += version();
  out += " pid ";
  out += std::to_string(pid);
  out += " args [";
  bool first = true;
  for (const auto& a : args) {
    if (!first) out += ' ';
    first = false;
    if (a == "--resume" || a == "--boss-room" || a == "--tray")
      out += a;
    else if (starts_with_folded(a, "korvan:"))
      out += "<invite link>";
    else
      out += "<other>";
  }
  out += ']';
  return out;
}

void set_process_args(std::vector<std::string> args) { args_store() = std::move(args); }
const std::vector<std::string>& process_args() { return args_store(); }

bool has_arg(std::string_view exact) {
  for (const auto& a : args_store())
    if (a == exact) return true;
  return false;
}

bool has_resume_arg() { return has_arg("--resume"); }

std::optional<std::string> find_open_link() {
  for (const auto& a : args_store())
    if (a.size() >= 9 && a.starts_with("korvan://")) return a;
  return std::nullopt;
}

const std::filesystem::path& own_program() {
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
  }();
  return path;
}

std::filesystem::path desktop_data_dir() { return paths::client_data_dir(); }

std::filesystem::path host_data_dir() { return paths::hosted_server_dir(); }

std::filesystem::path documents_dir() {
  if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && *docs) return docs;
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / "Documents";
  return std::filesystem::path(".") / "Documents";
}

void write_bossroom_marker(const std::filesystem::path& path, bool window_showing) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f << (window_showing ? "window" : "tray");
}

int desktop_main(int argc, char** argv, const EntryModes& modes) {
  const auto step = [&](int n) {
    if (modes.after_step) modes.after_step(n);
  };
  // 1. Info, warnings and errors of the process's log feed the log ring, so
  //    that a server hosted here has its log.
  log_tail::feed_from_log();
  step(1);
  // 2.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  set_process_args(args);
  (void)own_program();
  step(2);
  // 3. The folder is made by the first line.
  set_log_path(desktop_data_dir() / "app.log");
  step(3);
  // 4.
  app_log(start_line(args, static_cast<long>(::getpid())));
  step(4);
  // 5.
  install_fault_hook();
  step(5);
  // 6.
  if (has_arg("--boss-room")) {
    const auto failure =
        modes.run_boss_room ? modes.run_boss_room(has_arg("--tray")) : std::optional<std::string>("not available in this build");
    if (failure) {
      app_log("exit: Boss Room could not start: " + *failure);
      if (modes.show_start_error)
        modes.show_start_error("The Boss Room could not start.\n\n" + *failure +
                               "\n\nIs the WebKitGTK 4.1 web view installed?");
    }
    return 0;
  }
  if (has_resume_arg()) start_boss_room_copy();
  const auto failure = modes.run_app ? modes.run_app() : std::nullopt;
  // 7.
  if (failure) {
    app_log("exit: could not start: " + *failure);
    if (modes.show_start_error)
      modes.show_start_error("Korvan could not start.\n\n" + *failure +
                             "\n\nIs the WebKitGTK 4.1 web view installed?");
  }
  return 0;
}

}  // namespace korvan::desktop
