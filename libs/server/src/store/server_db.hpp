#pragma once
// The stores of invites, medals and the floor plan each keep a connection of
// their own to server.db.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/server/store/db.hpp"

namespace korvan::db {

// Opens server.db in the folder and keeps the file private to this user.
inline expected<std::shared_ptr<Connection>, Error> open_server_db(const std::filesystem::path& folder) {
  auto file = folder / "server.db";
  auto c = Connection::open(file);
  if (!c) return c;
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return c;
}

struct Opened {
  std::shared_ptr<Connection> db;
  std::vector<Row> rows;
};

// Opens server.db, creates the store's tables (every open) and reads its rows.
inline expected<Opened, Error> open_store(const std::filesystem::path& folder, std::string_view schema,
                                          std::string_view load) {
  auto c = open_server_db(folder);
  KORVAN_TRY(c);
  KORVAN_TRY((*c)->exec(schema));
  auto rows = (*c)->query(load);
  KORVAN_TRY(rows);
  return Opened{std::move(*c), std::move(*rows)};
}

}  // namespace korvan::db
