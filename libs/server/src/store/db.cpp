/*
 * Wraps one SQLite connection: open creates the file if needed and switches it to WAL, exec runs
 * SQL without handing back rows, and query binds parameters and gathers the whole result in
 * memory. Cells come back as variants, which the as_ functions turn into one definite type or an
 * error naming the column. SQLite failures travel as database errors carrying its message text.
 */
#include "korvan/server/store/db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/format.h>

#include "korvan/base/files.hpp"

namespace korvan::db {

expected<std::shared_ptr<Connection>, Error> Connection::open(const std::filesystem::path& file) {
  // Made here rather than by SQLite, so that it can take its folder's owner;
  // SQLite gives its WAL and shared-memory files the owner of the database.
  if (int made = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); made >= 0) {
    // O_EXCL lets only a newly made file get here, so an existing database keeps its owner. Other
    // failures are left for sqlite3_open_v2 to report.
    files::adopt_folder_owner(made, file.parent_path());
    ::close(made);
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. SQLite can return a
    // handle even when opening fails, and it must be closed too.
    std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return unexpected(Error::database(text));
  }
  std::shared_ptr<Connection> c(new Connection(raw));
  sqlite3_busy_timeout(raw, 5000);
  KORVAN_TRY(c->exec("PRAGMA journal_mode=WAL;"));
  return c;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

std::string Connection::error() const { return sqlite3_errmsg(db_); }

expected<void, Error> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string e = message ? message : error();
    // SQLite allocates this message and the caller must free it; e already holds a copy.
    sqlite3_free(message);
    return unexpected(Error::database(e));
  }
  return {};
}

// Runs the first statement in sql. One that yields no rows, such as an INSERT, returns an empty
// vector.
expected<std::vector<Row>, Error> Connection::query(std::string_view sql, const std::vector<Value>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return unexpected(Error::database(error()));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] fills ?1.
    int idx = static_cast<int>(i + 1), rc = SQLITE_OK;
    const auto& p = params[i];
    if (std::holds_alternative<std::monostate>(p)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* s = std::get_if<std::string>(&p)) {
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Bytes>(p);
      rc = sqlite3_bind_blob64(stmt, idx, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return unexpected(Error::database(error()));
  }
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return unexpected(Error::database(error()));
    Row row;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL: row.emplace_back(std::monostate{}); break;
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, c))); break;
        case SQLITE_BLOB: {
          auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
          // For an empty blob SQLite gives a null pointer and size 0, which makes an empty range.
          row.emplace_back(Bytes(p, p + sqlite3_column_bytes(stmt, c)));
          break;
        }
        case SQLITE_TEXT: {
          auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          // The length comes from SQLite, so text with zero bytes inside is not cut short.
          row.emplace_back(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
          break;
        }
        default:  // REAL: no column of ours holds one
          return unexpected(Error::database(fmt::format("column {} holds a real number", c)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

expected<Bytes, Error> as_blob(const Value& v, std::string_view column) {
  if (auto* b = std::get_if<Bytes>(&v)) return *b;
  return unexpected(Error::database(fmt::format("{}: not a blob", column)));
}
expected<std::string, Error> as_text(const Value& v, std::string_view column) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return unexpected(Error::database(fmt::format("{}: not text", column)));
}
expected<std::int64_t, Error> as_int(const Value& v, std::string_view column) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return unexpected(Error::database(fmt::format("{}: not an integer", column)));
}
// SQLite integers are signed and 64 bits wide, so the range is checked before narrowing:
// 4294967295 passes, while -1 and 4294967296 are refused.
expected<std::uint32_t, Error> as_u32(const Value& v, std::string_view column) {
  auto n = as_int(v, column);
  KORVAN_TRY(n);
  if (*n < 0 || *n > 0xffffffffLL) return unexpected(Error::database(fmt::format("{}: out of range", column)));
  return static_cast<std::uint32_t>(*n);
}

}  // namespace korvan::db
