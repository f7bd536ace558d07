#pragma once
// The two processes of an update. The task run decides whether an update is
// due and starts a staged copy of the updater; the update run, in that copy,
// checks the feed, downloads and verifies the package, warns the server's
// people, closes the desktop program, installs and starts the program again,
// writing each step to status.json. Everything they do to the system goes
// through Platform.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/clock.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/update/download.hpp"
#include "korvan/update/folder.hpp"

namespace korvan::updater {

inline constexpr std::uint64_t kCheckEverySeconds = 21600;
inline constexpr auto kAnnounceLead = std::chrono::seconds(60);
inline constexpr auto kCloseWait = std::chrono::seconds(30);
inline constexpr auto kClosePoll = std::chrono::milliseconds(500);
inline constexpr int kConfirmAttempts = 10;
inline constexpr auto kConfirmPause = std::chrono::milliseconds(200);

// The programs of an installation, by their file names in the install folder.
inline constexpr std::string_view kAppProgram = "Korvan";
inline constexpr std::string_view kServerProgram = "korvan-server";
inline constexpr std::string_view kUpdaterProgram = "korvan-updater";

// How the package installation ended: done or failed with its detail.
struct Installed {
  update::RunState state;
  std::string detail;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::shared_ptr<Clock> clock() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // The running program's own path.
  virtual expected<std::filesystem::path, std::string> own_path() = 0;
  // Copies the running program into the updates folder and starts the copy
  // with "run-staged" and `install_folder`, without waiting for it.
  virtual expected<void, std::string> start_staged(const std::filesystem::path& install_folder) = 0;
  virtual bool server_service_running() = 0;
  // People on the running server; 0 on any failure.
  virtual std::uint64_t count_users(const std::filesystem::path& server) = 0;
  // Tells them of the update; its outcome is not used.
  virtual void announce(const std::filesystem::path& server, std::string_view version) = 0;
  // The accounts that run `app`; none when nobody does.
  virtual std::vector<std::string> app_users(const std::filesystem::path& app) = 0;
  // Installs the verified package and deletes it, whatever happened.
  virtual Installed install_package(const std::filesystem::path& package) = 0;
  // Starts the desktop program again for each of these accounts; the outcome is ignored.
  virtual void restart_app(const std::vector<std::string>& users) = 0;
  // The network's and the release key's seams of the download.
  virtual update::Seams seams() = 0;
  virtual expected<void, update::Error> write_status(const std::filesystem::path& folder,
                                                     const update::Status& status) {
    return update::write_status(folder, status);
  }
};

// The action of "run": success, or the text of what failed.
expected<void, std::string> updater_run(Platform& platform);
// The action of "run-staged": its outcome is only in status.json.
void run_staged(std::string_view running_version, const std::filesystem::path& install_folder, Platform& platform);

// Writes status.json until it reads back with the record's state, at most
// kConfirmAttempts times; whether it did.
bool confirm_status(const std::filesystem::path& folder, const update::Status& status, Platform& platform);

}  // namespace korvan::updater
