// Hosting is not part of this build: the host calls answer as if no server
// had ever been started here.
#include "calls.hpp"
#include "korvan/bridge/records.hpp"
#include "korvan/desktop/this_pc.hpp"

namespace korvan::backend {

namespace {

json::Value stopped_host(const app::Backend& b) {
  host::HostStatus status;
  status.error = b.last_host_error;
  return bridge::host_status_json(status);
}

}  // namespace

Answer host_start(app::Backend& b, const req::HostStart&) { return stopped_host(b); }

Answer host_stop(app::Backend& b, const req::HostStop&) {
  b.last_host_error.reset();
  return stopped_host(b);
}

Answer host_port(app::Backend& b, const req::HostPort& r) {
  if (r.port < 1024) return unexpected(std::string("port"));
  return stopped_host(b);
}

// The main window must not hang on the network: 2 s, then null like any failure.
Answer service_server(app::Backend&, const req::ServiceServer&) {
  return desktop::this_pc_summary(std::chrono::milliseconds(2000));
}
Answer host_password(app::Backend&, const req::HostPassword&) { return unexpected(std::string("host")); }
Answer host_reach(app::Backend&, const req::HostReach&) { return unexpected(std::string("not_running")); }
Answer party_count(app::Backend&, const req::PartyCount&) { return json::Value(nullptr); }

}  // namespace korvan::backend
