// "server.stop" and "server.restart": record, then raise the stop signal;
// the program that runs the server does the rest.
#include <spdlog/spdlog.h>

#include "groups.hpp"
#include "korvan/server/core/restart.hpp"

namespace korvan::admin {

namespace {

Result stop(Ctx& ctx, bool restart) {
  if (restart && !server::can_restart())
    return fail(Code::refused, "this server cannot restart itself; stop it and start it again");
  SPDLOG_INFO(restart ? "restart requested by admin" : "stop requested by admin");
  record_change(ctx, empty_object());
  ctx.server.request_stop(restart);
  return empty_object();
}

}  // namespace

Result on(Ctx& ctx, const Command::Stop&) { return stop(ctx, false); }
Result on(Ctx& ctx, const Command::Restart&) { return stop(ctx, true); }

}  // namespace korvan::admin
