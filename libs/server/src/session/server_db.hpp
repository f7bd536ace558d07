#pragma once
// The stores of invites, medals and the floor plan each keep a connection of
// their own to server.db.
#include <filesystem>
#include <memory>
#include <string>

#include "korvan/base/expected.hpp"
#include "korvan/server/core/db.hpp"

namespace korvan::db {

// Opens server.db in the folder and keeps the file private to this user.
inline expected<std::shared_ptr<Connection>, std::string> open_server_db(const std::filesystem::path& folder) {
  auto file = folder / "server.db";
  auto c = Connection::open(file);
  if (!c) return c;
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return c;
}

}  // namespace korvan::db
