#pragma once
// A thin SQLite layer: one connection, prepared statements with bound
// parameters only. Errors carry the database's own text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/server/records/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korvan::db {

using server::Error;

using Value = std::variant<std::monostate, std::int64_t, std::string, Bytes>;
using Row = std::vector<Value>;

class Connection {
 public:
  // Opens (creating) `server.db` in WAL mode with a 5000 ms busy timeout.
  static expected<std::shared_ptr<Connection>, Error> open(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a batch of fixed statements (no parameters).
  expected<void, Error> exec(std::string_view sql);
  // Runs one statement with bound parameters; returns every row.
  expected<std::vector<Row>, Error> query(std::string_view sql, const std::vector<Value>& params = {});
  std::int64_t last_insert_rowid() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  std::string error() const;
  sqlite3* db_;
};

// Column readers that fail on a value of the wrong kind.
expected<Bytes, Error> as_blob(const Value& v, std::string_view column);
expected<std::string, Error> as_text(const Value& v, std::string_view column);
expected<std::int64_t, Error> as_int(const Value& v, std::string_view column);
expected<std::uint32_t, Error> as_u32(const Value& v, std::string_view column);

}  // namespace korvan::db
