#pragma once
// korvan-server as the systemd service korvan-server.service.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "korvan/base/expected.hpp"
#include "korvan/platform/keystore.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/records/error.hpp"

namespace korvan::server {
class Server;
}

namespace korvan::service {

struct Setup {
  // --data-dir
  std::optional<std::filesystem::path> data_dir;
  // The folder without --data-dir, and the machine's master key that the
  // service uses on it (the sandbox keeps root's home out of reach).
  std::filesystem::path default_dir = paths::service_data_dir();
  std::filesystem::path machine_key = keystore::kMachineKey;
  // Told of the running server before the wait begins.
  std::function<void(std::shared_ptr<server::Server>)> started;
};

// The file in the data folder that keeps the text of the last failed run.
inline constexpr const char* kLastErrorFile = "last-error.txt";

// Runs the server until the service manager stops it (SIGTERM) or its
// administration does, reporting READY and STOPPING to the service manager.
// Gives the process's exit code: 0 after a stop, 1 after a failure whose
// text is left in last-error.txt, 75 after a restart. Fails without starting
// anything when the service manager did not start this process.
expected<int, server::Error> run(const Setup& setup);

}  // namespace korvan::service
