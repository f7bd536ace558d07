// The service's run: the server of a console run without its console, with
// the service manager told of its states and its stop request.
#include "korvan/server/host/service.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <ostream>

#include "korvan/base/files.hpp"
#include "korvan/platform/service.hpp"
#include "korvan/server/core/log_tail.hpp"
#include "korvan/server/host/run.hpp"
#include "korvan/server/core/secure.hpp"
#include "korvan/server/core/server.hpp"

namespace korvan::service {
namespace {

// The stop request, delivered once: to the running server, or to the server
// that is about to run when it comes early.
class StopChannel {
 public:
  void request() {
    std::shared_ptr<server::Server> target;
    {
      std::lock_guard lock(m_);
      if (used_) return;
      used_ = true;
      target = server_;
    }
    if (target) target->stop_signal.raise();
  }
  void attach(std::shared_ptr<server::Server> s) {
    bool raise = false;
    {
      std::lock_guard lock(m_);
      server_ = s;
      raise = used_;
    }
    if (raise) s->stop_signal.raise();
  }

 private:
  std::mutex m_;
  bool used_ = false;
  std::shared_ptr<server::Server> server_;
};

// The service logs only into the server's in-memory log; a log set up before
// stays as it is.
void install_log() {
  if (spdlog::get("korvan")) return;
  auto logger = std::make_shared<spdlog::logger>("korvan");
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  spdlog::set_level(spdlog::level::info);
  log_tail::feed_from_log();
}

server::RunResult run_server(const std::filesystem::path& folder, StopChannel& stop,
                             const std::function<void(std::shared_ptr<server::Server>)>& started) {
  if (auto d = files::private_dir(folder); !d) return {d.error().text()};
  auto lock = paths::lock_data_dir(folder);
  if (!lock) return {lock.error().text()};
  // Like a console run with nothing on its command line.
  server::RunOptions options;
  if (const char* password = std::getenv("KORVAN_PASSWORD")) options.password = password;
  std::ostream no_console(nullptr);
  options.out = &no_console;
  options.started = [&](std::shared_ptr<server::Server> s) {
    stop.attach(s);
    if (started) started(s);
  };
  auto result = server::run(options, folder);
  spdlog::default_logger()->flush();
  return result;
}

}  // namespace

expected<int, server::Error> run(const Setup& setup) {
  if (auto started = platform::service::check_started(); !started)
    return unexpected(server::Error::refused(started.error().text()));
  // systemd restarts the unit after a failed end (Restart=on-failure), so the
  // restart's exit code brings the server back.
  server::mark_can_restart();
  install_log();

  StopChannel stop;
  auto folder = setup.data_dir.value_or(setup.default_dir);
  if (!setup.data_dir) keystore::use_machine_key(setup.machine_key);
  // systemd gives the folder to root at every start (StateDirectory=).
  if (auto back = main::restore_owner(folder); !back) SPDLOG_WARN("{}", back.error().text());
  server::RunResult result;
  {
    platform::service::StopRequests requests([&] {
      platform::service::notify("STOPPING=1");
      stop.request();
    });
    platform::service::notify("READY=1");
    result = run_server(folder, stop, setup.started);
  }
  // A restart reports nothing more: its exit code makes systemd start us again.
  if (!result.error) return result.exit_code;
  (void)files::write_atomic(folder / kLastErrorFile, *result.error, 0644);
  return 1;
}

}  // namespace korvan::service
