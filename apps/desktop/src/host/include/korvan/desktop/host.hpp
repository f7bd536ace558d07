#pragma once
// The whole server run inside the desktop process on a loop of its own, with
// the user's identity as its host and no parts of the standalone program
// around it (admin API, relay, listing, address watcher, start-error.json).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/files.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/client/settings.hpp"
#include "korvan/desktop/error.hpp"
#include "korvan/desktop/router.hpp"
#include "korvan/server/host/start.hpp"

namespace korvan::desktop {

// What tests move: where the router is asked and on which clock it renews.
struct HostOptions {
  RouterThread::Options router;
};

struct HostStart {
  client::HostSettings settings;
  std::optional<std::string> password;
  std::filesystem::path client_dir, server_dir;
  // Posts the event that the host status changed; called from the router thread.
  std::function<void()> notify;
  HostOptions options;
};

class Host {
 public:
  // Without stop(), the server and its loop are dropped without the stop sequence.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The router thread first (mappings removed), then the server's stop
  // sequence until every connection is closed, then the loop.
  void stop();

  // "password: ..." when hashing fails; none removes the password.
  expected<void, Error> set_password(const std::optional<std::string>& password);
  // The "people" of the admin "status" answer; 0 when it cannot be read.
  std::uint64_t people();
  // The QUIC port, then the browser endpoint's.
  std::vector<std::uint16_t> ports() const;

  // The status fixed at start and what the page's requests store in it.
  host::HostStatus& stored() { return status_; }
  const host::HostStatus& stored() const { return status_; }
  const std::string& hostname() const { return hostname_; }
  const RouterThread* router() const { return router_.get(); }
  server::ServerHandle& handle() { return handle_; }
  const server::ServerHandle& handle() const { return handle_; }

 private:
  friend expected<std::unique_ptr<Host>, Error> start_host(const HostStart& start);
  Host() = default;

  // The server folder's lock, as a standalone server holds it: the Boss Room
  // sees by it that this program hosts there. Released last.
  std::optional<files::Lock> folder_lock_;
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  server::ServerHandle handle_;
  std::unique_ptr<RouterThread> router_;
  host::HostStatus status_;
  std::string hostname_;
  bool stopped_ = false;
};

// The start options the settings give: trimmed name and channels ("General"
// when none is left), the browser port after the QUIC port.
server::StartConfig host_config(const client::HostSettings& settings, const std::optional<std::string>& password,
                                const std::filesystem::path& server_dir);

// Starts the server; the error is what the page shows as the last host error
// ("port_in_use:P:S", "port_in_use:P", the start's or the system's text).
expected<std::unique_ptr<Host>, Error> start_host(const HostStart& start);

}  // namespace korvan::desktop
