#pragma once
// The Linux side of the update run: programs started from PATH by an argv
// (never a shell), systemd for the server's state and the desktop program's
// restart, /proc for the running desktop program and dpkg for the package.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/platform/process.hpp"
#include "run.hpp"

namespace korvan::updater {

inline constexpr std::string_view kStartUnit = "korvan-start.service";
inline constexpr std::string_view kServerUnit = "korvan-server.service";

using platform::Env;
using platform::Ran;

// Runs the program to its end, its standard input empty and its output
// collected; the errno text when it could not be started.
expected<Ran, std::string> run_program(const std::vector<std::string>& argv, const Env& env = {});
// Starts the program in a session of its own with its standard streams on
// /dev/null, and does not wait for it.
expected<void, std::string> start_detached(const std::vector<std::string>& argv);

// The people in the text of `korvan-server users --json`: the length of the
// object's "data" array, 0 for anything else.
std::uint64_t count_people(std::string_view text);

// Copies `program` to "korvan-updater" (0700) in `updates` through a
// temporary of its own, so that a copy that runs keeps its file; the path.
expected<std::filesystem::path, std::string> stage_copy(const std::filesystem::path& program,
                                                        const std::filesystem::path& updates);

// `dpkg` (its program and leading arguments) with "-i" and the package,
// non-interactive: "done" on exit code 0, else "failed" with "dpkg N" or the
// text of why it did not start. The package is deleted in every case.
Installed install_with(const std::vector<std::string>& dpkg, const std::filesystem::path& package);

// The accounts whose process runs the file `program` (/proc/<pid>/exe).
std::vector<std::string> users_running(const std::filesystem::path& program);

class SystemPlatform final : public Platform {
 public:
  std::shared_ptr<Clock> clock() override;
  void sleep(std::chrono::milliseconds d) override;
  expected<std::filesystem::path, std::string> own_path() override;
  expected<void, std::string> start_staged(const std::filesystem::path& install_folder) override;
  bool server_service_running() override;
  std::uint64_t count_users(const std::filesystem::path& server) override;
  void announce(const std::filesystem::path& server, std::string_view version) override;
  std::vector<std::string> app_users(const std::filesystem::path& app) override;
  Installed install_package(const std::filesystem::path& package) override;
  void restart_app(const std::vector<std::string>& users) override;
  update::Seams seams() override { return {}; }
};

}  // namespace korvan::updater
