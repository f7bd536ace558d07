// "server.stop" and "server.restart": record, then raise the stop signal;
// the program that runs the server does the rest.
#include <spdlog/spdlog.h>

#include "groups.hpp"
#include "korvan/server/core/restart.hpp"

namespace korvan::admin {

Result stop(Server& s, const Command& c, std::string_view actor) {
  bool restart = c.index() == 66;
  if (restart && !server::can_restart())
    return fail(Code::refused, "this server cannot restart itself; stop it and start it again");
  SPDLOG_INFO(restart ? "restart requested by admin" : "stop requested by admin");
  record_change(s, actor, restart ? "server.restart" : "server.stop", empty_object());
  s.request_stop(restart);
  return empty_object();
}

}  // namespace korvan::admin
