/*
 * Tells where the admin side can be reached, copied from the AdminContext while it lives, or
 * nothing once it is gone.
 */
#include "korvan/server/admin/context.hpp"

namespace korvan::server {

std::optional<AdminReach> admin_reach(const Server& server) {
  auto admin = server.admin.with([](const std::weak_ptr<AdminContext>& w) { return w.lock(); });
  if (!admin) return std::nullopt;
  return AdminReach{admin->public_address.with([](const std::optional<std::string>& h) { return h; }),
                    admin->quic_port, admin->web_port};
}

}  // namespace korvan::server
