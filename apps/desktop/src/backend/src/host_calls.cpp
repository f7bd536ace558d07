// The host calls: the server hosted in this process, started, restarted on
// another port, given another password, counted and tested from outside; and
// the summary of the server service on this PC.
#include <chrono>
#include <optional>
#include <string>

#include "calls.hpp"
#include "korvan/backend/outside.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/client/secrets.hpp"
#include "korvan/desktop/status.hpp"
#include "korvan/desktop/this_pc.hpp"
#include "korvan/desktop/update_check.hpp"

namespace korvan::backend {

namespace {

json::Value status_of(const app::Backend& b) {
  return bridge::host_status_json(desktop::current_host_status(b.host.get(), b.last_host_error));
}

// The server is stopped before its object goes; without a server this does nothing.
void stop_running(app::Backend& b) {
  if (!b.host) return;
  b.host->stop();
  b.host.reset();
}

std::optional<std::string> none_if_empty(std::optional<std::string> p) {
  if (p && p->empty()) return std::nullopt;
  return p;
}

// Saves the settings and starts; a failure stays as the last host error.
void run_host(app::Backend& b, const client::HostSettings& settings, const std::optional<std::string>& password) {
  // Saved before the start, so the chosen settings stay even when the server fails to start.
  b.settings.host = settings;
  (void)b.settings.save(b.data_dir);
  desktop::HostStart start;
  start.settings = settings;
  start.password = password;
  start.client_dir = b.data_dir;
  start.server_dir = b.server_dir;
  // The callback holds a copy of the sink instead of referring to the backend.
  start.notify = [sink = b.sink] {
    if (sink) sink(app::be::HostChanged{});
  };
  start.options = b.host_options;
  auto host = desktop::start_host(start);
  // The callers have stopped the old server, so a failure leaves none. password_in_use then keeps
  // its old value, which host_port reads only while a server runs.
  if (!host) {
    b.last_host_error = std::move(host.error().detail);
    return;
  }
  b.host = std::move(*host);
  b.password_in_use = password;
  b.last_host_error.reset();
}

}  // namespace

// A typed password is used either way but stored only with remember set; otherwise the stored one
// is cleared. An empty one with remember uses the stored password; without it the store is cleared
// and the server starts without a password.
Answer host_start(app::Backend& b, const req::HostStart& r) {
  stop_running(b);
  std::optional<std::string> password;
  if (!r.password.empty()) {
    password = r.password;
    (void)client::host_password_store(b.data_dir, r.remember ? password : std::nullopt);
  } else if (r.remember) {
    password = none_if_empty(client::host_password_load(b.data_dir));
    if (password) (void)client::host_password_store(b.data_dir, password);
  } else {
    (void)client::host_password_store(b.data_dir, std::nullopt);
  }
  run_host(b, r.host, password);
  return status_of(b);
}

Answer host_stop(app::Backend& b, const req::HostStop&) {
  stop_running(b);
  b.last_host_error.reset();
  return status_of(b);
}

Answer host_port(app::Backend& b, const req::HostPort& r) {
  if (r.port < 1024) return unexpected(desktop::Error::refused("port"));
  // Must come before stop_running, which empties b.host. A running server keeps the password it
  // uses, which may not have been stored; otherwise the stored one applies.
  const auto password = b.host ? b.password_in_use : none_if_empty(client::host_password_load(b.data_dir));
  stop_running(b);
  auto settings = b.settings.host;
  settings.port = r.port;
  run_host(b, settings, password);
  return status_of(b);
}

Answer host_password(app::Backend& b, const req::HostPassword& r) {
  if (!b.host) return unexpected(desktop::Error::refused("host"));
  const auto password = none_if_empty(r.password);
  // A failure returns here and leaves the stored password and password_in_use as they were.
  if (auto set = b.host->set_password(password); !set) return unexpected(std::move(set.error()));
  (void)client::host_password_store(b.data_dir, r.remember ? password : std::nullopt);
  b.password_in_use = password;
  return status_of(b);
}

Answer host_reach(app::Backend& b, const req::HostReach&) {
  if (!b.host) return unexpected(desktop::Error::refused("not_running"));
  // Set before the worker starts, so the answer already shows the check as running. The worker
  // gets copies of the ports and the sink and reports its result as an event.
  b.host->stored().internet.checking = true;
  const bool started = start_worker([ports = b.host->ports(), sink = b.sink] {
    desktop::reach_worker(ports, [&sink](host::ReachResult r) { sink(app::be::Reach{std::move(r)}); });
  });
  // No result will come to clear it.
  if (!started) b.host->stored().internet.checking = false;
  return status_of(b);
}

// The main window must not hang on the network: 2 s, then null like any failure.
constexpr std::chrono::milliseconds kSummaryDeadline{2000};

Answer service_server(app::Backend&, const req::ServiceServer&) { return desktop::this_pc_summary(kSummaryDeadline); }

Answer party_count(app::Backend& b, const req::PartyCount&) {
  // A server running here is counted without the network. Otherwise a summary that is no object,
  // or has no "people", gives null.
  if (b.host) return json::Value(b.host->people());
  const auto summary = desktop::this_pc_summary(kSummaryDeadline);
  const json::Value* people = summary.is_object() ? summary.find("people") : nullptr;
  return people ? *people : json::Value(nullptr);
}

}  // namespace korvan::backend
