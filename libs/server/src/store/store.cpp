/*
 * Holds members, ranks, custom roles, bans and direct keys in a Store in memory, backed by
 * server.db when a folder is given. open migrates the schema and then loads the tables through
 * Table descriptions, where one list of columns yields the SELECT, the row reader and the UPSERT.
 * Later changes go to both the database and memory; without a database, run reports success and
 * only memory changes. Lookups such as rights_for and bans::find_active read memory alone.
 * Identity keys are kept as raw bytes, and fingerprints are worked out from them.
 */
#include "korvan/server/store/store.hpp"

#include <algorithm>
#include <span>
#include <string_view>

#include "korvan/crypto/identity.hpp"

namespace korvan::store {
namespace {

// --- schema ------------------------------------------------------------------

// Version 1: the core tables. A database made before versions were recorded
// is at version 0 yet may already hold any later step, so every step checks
// before it changes anything.
constexpr const char* kCoreTables = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS members (identity_key BLOB PRIMARY KEY, name TEXT NOT NULL, role INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS role_names (role INTEGER PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS bans (id INTEGER PRIMARY KEY AUTOINCREMENT, identity_key BLOB NOT NULL, ip TEXT,
  name TEXT NOT NULL, reason TEXT NOT NULL, until_ms INTEGER NOT NULL, created_ms INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS custom_roles (id INTEGER PRIMARY KEY, name TEXT NOT NULL, color TEXT NOT NULL,
  priority_speaker INTEGER NOT NULL, images INTEGER NOT NULL, move_in_channels INTEGER NOT NULL,
  bot INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS rank_rights (role INTEGER PRIMARY KEY, rights INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS member_roles (identity_key BLOB NOT NULL, role INTEGER NOT NULL, name TEXT NOT NULL,
  PRIMARY KEY (identity_key, role));
CREATE TABLE IF NOT EXISTS direct_keys (identity_key BLOB PRIMARY KEY, created_ms INTEGER NOT NULL);
INSERT OR IGNORE INTO meta (key, value) VALUES ('schema', '1');
)sql";

// Each statement uses IF NOT EXISTS or OR IGNORE, so tables and rows that are already there stay
// as they are.
expected<void, Error> create_core_tables(db::Connection& c) { return c.exec(kCoreTables); }

// Custom roles keep their whole rights word; older rows have only the four flags.
expected<void, Error> add_custom_role_rights(db::Connection& c) {
  // SQLite's ADD COLUMN has no IF NOT EXISTS form and fails on a column that exists, so the table
  // is asked first.
  auto has = c.query("SELECT name FROM pragma_table_info('custom_roles') WHERE name = 'rights'");
  KORVAN_TRY(has);
  if (!has->empty()) return {};
  // The column has no default, so existing rows read as NULL; from_row takes that as the sign to
  // build the rights from the flags.
  return c.exec("ALTER TABLE custom_roles ADD COLUMN rights INTEGER");
}

// Members keep the address they last logged in from, so that a crowd after a
// restart still finds them known.
expected<void, Error> add_member_last_address(db::Connection& c) {
  auto has = c.query("SELECT name FROM pragma_table_info('members') WHERE name = 'last_address'");
  KORVAN_TRY(has);
  if (!has->empty()) return {};
  // Existing rows get NULL here, which load turns into an empty address.
  return c.exec("ALTER TABLE members ADD COLUMN last_address TEXT");
}

// migrate wraps run in a transaction, so a step must not begin or commit one itself.
struct Migration {
  expected<void, Error> (*run)(db::Connection&);
};

// Step i brings the schema from version i to i + 1; append, never reorder.
constexpr Migration kMigrations[] = {
    {&create_core_tables},
    {&add_custom_role_rights},
    {&add_member_last_address},
};

// --- rows ----------------------------------------------------------------------

expected<void, Error> read_cell(const db::Value& v, std::string_view column, Bytes& out) {
  // The read_cell overloads are picked by the type of the row member, so that type decides how a
  // column is checked. Each sets out only after the value has been accepted.
  auto r = db::as_blob(v, column);
  KORVAN_TRY(r);
  out = std::move(*r);
  return {};
}
expected<void, Error> read_cell(const db::Value& v, std::string_view column, std::string& out) {
  auto r = db::as_text(v, column);
  KORVAN_TRY(r);
  out = std::move(*r);
  return {};
}
expected<void, Error> read_cell(const db::Value& v, std::string_view column, std::int64_t& out) {
  auto r = db::as_int(v, column);
  KORVAN_TRY(r);
  out = *r;
  return {};
}
expected<void, Error> read_cell(const db::Value& v, std::string_view column, std::uint32_t& out) {
  auto r = db::as_u32(v, column);
  KORVAN_TRY(r);
  out = *r;
  return {};
}
template <class T>
expected<void, Error> read_cell(const db::Value& v, std::string_view column, std::optional<T>& out) {
  // NULL is a valid value for an optional member and empties it; anything else goes through the
  // overload for the plain type, with the same checks.
  if (std::holds_alternative<std::monostate>(v)) {
    out.reset();
    return {};
  }
  T x{};
  KORVAN_TRY(read_cell(v, column, x));
  out = std::move(x);
  return {};
}

db::Value cell(const Bytes& b) { return b; }
db::Value cell(const std::string& s) { return s; }
db::Value cell(std::int64_t n) { return n; }
// Integers are bound as signed 64-bit values, which hold the full 32-bit unsigned range without
// loss.
db::Value cell(std::uint32_t n) { return static_cast<std::int64_t>(n); }
template <class T>
db::Value cell(const std::optional<T>& x) {
  // An empty optional becomes a default Value, the counterpart of the NULL handled in read_cell.
  return x ? cell(*x) : db::Value{};
}

// Takes a pointer-to-member type apart: from std::string MemberRow::* it yields MemberRow, so
// column can work out its row struct from the member alone.
template <class M>
struct member_of;
template <class R, class M>
struct member_of<M R::*> {
  using row = R;
};

// One column of a table and the member of the row struct it holds.
template <class R>
struct Column {
  // read and write are plain function pointers, so columns of different member types fit in one
  // constexpr array.
  std::string_view name;
  expected<void, Error> (*read)(const db::Value&, std::string_view, R&);
  db::Value (*write)(const R&);
};

template <auto Ptr>
constexpr auto column(std::string_view name) {
  using R = typename member_of<decltype(Ptr)>::row;
  // Ptr is a template argument, so the lambdas capture nothing; a capturing lambda would not
  // convert to the function pointers in Column.
  return Column<R>{name, [](const db::Value& v, std::string_view n, R& r) { return read_cell(v, n, r.*Ptr); },
                   [](const R& r) { return cell(r.*Ptr); }};
}

// A table: its columns with the key first. The SELECT, the row reader and
// the UPSERT all come from this description.
template <class R>
struct Table {
  std::string_view name;
  std::span<const Column<R>> columns;
  // This many leading columns form the key, so they must match the table's PRIMARY KEY: ON
  // CONFLICT names exactly these.
  std::size_t key_columns = 1;
  bool generated_key = false;  // the key is the rowid SQLite hands out; inserts leave it to SQLite
  std::string_view order = {};  // ORDER BY of the load, if any

  // Columns are selected in the order of the list, and load pairs cells with columns by that same
  // index.
  std::string select_sql() const {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < columns.size(); ++i) sql += std::string(i ? ", " : "") + std::string(columns[i].name);
    sql += " FROM " + std::string(name);
    if (!order.empty()) sql += " ORDER BY " + std::string(order);
    return sql;
  }

  // INSERT, and for a table whose key is given, an update of the other columns on conflict.
  std::string upsert_sql() const {
    // A generated key is left out and the numbering still starts at 1, so for bans identity_key is
    // ?1.
    const std::size_t first = generated_key ? key_columns : 0;
    std::string names, values, updates, keys;
    for (std::size_t i = first; i < columns.size(); ++i) {
      const auto n = std::string(columns[i].name);
      // The update part reuses the number from VALUES, so each value is bound once and serves
      // both.
      const auto p = "?" + std::to_string(i - first + 1);
      names += (i > first ? ", " : "") + n;
      values += (i > first ? ", " : "") + p;
      if (i < key_columns)
        keys += (keys.empty() ? "" : ", ") + n;
      else
        updates += (updates.empty() ? "" : ", ") + n + " = " + p;
    }
    std::string sql = "INSERT INTO " + std::string(name) + " (" + names + ") VALUES (" + values + ")";
    // For role_names this gives INSERT INTO role_names (role, name, color) VALUES (?1, ?2, ?3) ON
    // CONFLICT(role) DO UPDATE SET name = ?2, color = ?3. A table with a given key needs at least
    // one column outside it, or nothing would follow SET.
    if (!generated_key) sql += " ON CONFLICT(" + keys + ") DO UPDATE SET " + updates;
    return sql;
  }

  // Must skip the same columns as upsert_sql, or the values would no longer line up with their
  // numbers.
  std::vector<db::Value> params(const R& row) const {
    std::vector<db::Value> out;
    for (std::size_t i = generated_key ? key_columns : 0; i < columns.size(); ++i) out.push_back(columns[i].write(row));
    return out;
  }

  // Reads every row; `take` gets each one.
  template <class F>
  expected<void, Error> load(db::Connection& c, F&& take) const {
    // The query finishes before the first take. A bad cell stops the load with an error, though
    // rows before it have already been handed over.
    auto rows = c.query(select_sql());
    KORVAN_TRY(rows);
    for (auto& cells : *rows) {
      R row{};
      for (std::size_t i = 0; i < columns.size(); ++i)
        KORVAN_TRY(columns[i].read(cells[i], columns[i].name, row));
      take(std::move(row));
    }
    return {};
  }
};

struct MemberRow {
  Bytes identity_key;
  std::string name;
  std::uint32_t role = 0;
  // upsert_member sets this; remember_address leaves it alone, and load does not carry it into
  // Member.
  std::int64_t updated_ms = 0;
  std::optional<std::string> last_address;
};
constexpr Column<MemberRow> kMemberColumns[] = {
    column<&MemberRow::identity_key>("identity_key"), column<&MemberRow::name>("name"),
    column<&MemberRow::role>("role"), column<&MemberRow::updated_ms>("updated_ms"),
    column<&MemberRow::last_address>("last_address")};
constexpr Table<MemberRow> kMembers{"members", kMemberColumns};

struct RoleNameRow {
  std::int64_t role = 0;
  std::string name;
  std::string color;
};
constexpr Column<RoleNameRow> kRoleNameColumns[] = {
    column<&RoleNameRow::role>("role"), column<&RoleNameRow::name>("name"), column<&RoleNameRow::color>("color")};
constexpr Table<RoleNameRow> kRoleNames{"role_names", kRoleNameColumns};

struct BanRow {
  std::int64_t id = 0;
  Bytes identity_key;
  // None for a ban that applies to the key only.
  std::optional<std::string> ip;
  std::string name;
  std::string reason;
  // Zero means the ban has no end; see bans::find_active.
  std::int64_t until_ms = 0;
  std::int64_t created_ms = 0;
};
constexpr Column<BanRow> kBanColumns[] = {
    column<&BanRow::id>("id"),         column<&BanRow::identity_key>("identity_key"),
    column<&BanRow::ip>("ip"),         column<&BanRow::name>("name"),
    column<&BanRow::reason>("reason"), column<&BanRow::until_ms>("until_ms"),
    column<&BanRow::created_ms>("created_ms")};
// id is read on load but left out of inserts, so whatever id a BanRow carries when it is written
// is ignored.
constexpr Table<BanRow> kBans{"bans", kBanColumns, 1, true};

struct CustomRoleRow {
  std::uint32_t id = 0;
  std::string name;
  std::string color;
  std::int64_t priority_speaker = 0;
  std::int64_t images = 0;
  std::int64_t move_in_channels = 0;
  std::int64_t bot = 0;
  // When present this outranks the four flag columns above.
  std::optional<std::int64_t> rights;  // none in rows from before the rights column
};
constexpr Column<CustomRoleRow> kCustomRoleColumns[] = {
    column<&CustomRoleRow::id>("id"),
    column<&CustomRoleRow::name>("name"),
    column<&CustomRoleRow::color>("color"),
    column<&CustomRoleRow::priority_speaker>("priority_speaker"),
    column<&CustomRoleRow::images>("images"),
    column<&CustomRoleRow::move_in_channels>("move_in_channels"),
    column<&CustomRoleRow::bot>("bot"),
    column<&CustomRoleRow::rights>("rights")};
// Loading by id gives the same order that create_custom_role builds by appending ever larger ids.
constexpr Table<CustomRoleRow> kCustomRoles{"custom_roles", kCustomRoleColumns, 1, false, "id"};

struct RankRightsRow {
  std::int64_t role = 0;
  std::int64_t rights = 0;
};
constexpr Column<RankRightsRow> kRankRightsColumns[] = {column<&RankRightsRow::role>("role"),
                                                        column<&RankRightsRow::rights>("rights")};
constexpr Table<RankRightsRow> kRankRights{"rank_rights", kRankRightsColumns};

struct MemberRoleRow {
  Bytes identity_key;
  std::uint32_t role = 0;
  std::string name;
};
constexpr Column<MemberRoleRow> kMemberRoleColumns[] = {column<&MemberRoleRow::identity_key>("identity_key"),
                                                        column<&MemberRoleRow::role>("role"),
                                                        column<&MemberRoleRow::name>("name")};
// Both the member and the role form the key, so a member has one row per role, and saving the same
// pair again only updates the name.
constexpr Table<MemberRoleRow> kMemberRoles{"member_roles", kMemberRoleColumns, 2};

struct DirectKeyRow {
  Bytes identity_key;
  std::int64_t created_ms = 0;
};
constexpr Column<DirectKeyRow> kDirectKeyColumns[] = {column<&DirectKeyRow::identity_key>("identity_key"),
                                                      column<&DirectKeyRow::created_ms>("created_ms")};
constexpr Table<DirectKeyRow> kDirectKeys{"direct_keys", kDirectKeyColumns};

// The bits of the rights word that custom_roles also keeps as flag columns of their own.
constexpr std::uint64_t kPriority = 1u << 5, kImages = 1u << 2, kMoveInOwn = 1u << 14, kBot = 1u << 15;

// Without a database this succeeds and does nothing, so callers can go on to change memory without
// asking which mode they are in.
expected<void, Error> run(Store& s, std::string_view sql, std::vector<db::Value> params) {
  if (!s.db) return {};
  auto r = s.db->query(sql, params);
  KORVAN_TRY(r);
  return {};
}

template <class R>
expected<void, Error> upsert(Store& s, const Table<R>& t, const R& row) {
  return run(s, t.upsert_sql(), t.params(row));
}

// Stores the rights twice, as the whole word and as flags: rights 0x24 sets priority_speaker and
// images to 1 and the other two to 0.
CustomRoleRow role_row(const CustomRole& r) {
  auto flag = [&](std::uint64_t bit) -> std::int64_t { return (r.rights & bit) ? 1 : 0; };
  return {r.id,          r.name,           r.color,    flag(kPriority),
          flag(kImages), flag(kMoveInOwn), flag(kBot), static_cast<std::int64_t>(r.rights)};
}

// The whole word decides if there is one. Otherwise the flags are added up: images and bot set
// give 0x8004. The mask comes last so that it covers both paths.
CustomRole from_row(const CustomRoleRow& row) {
  CustomRole r{row.id, row.name, row.color, 0};
  if (row.rights) {
    r.rights = static_cast<std::uint64_t>(*row.rights);
  } else {
    if (row.priority_speaker != 0) r.rights |= kPriority;
    if (row.images != 0) r.rights |= kImages;
    if (row.move_in_channels != 0) r.rights |= kMoveInOwn;
    if (row.bot != 0) r.rights |= kBot;
  }
  r.rights &= kStoredRightsMask;
  return r;
}

expected<void, Error> load(Store& s) {
  auto& c = *s.db;
  // Must run before the loads, because their SELECTs name last_address and rights, which an older
  // database lacks.
  KORVAN_TRY(migrate(c));
  KORVAN_TRY(kMembers.load(c, [&](MemberRow&& m) {
    // The stored role is capped at 3, the highest rank, and a NULL address becomes an empty one.
    s.members[m.identity_key] =
        Member{std::move(m.name), std::min<std::uint32_t>(m.role, 3), std::move(m.last_address).value_or("")};
  }));
  KORVAN_TRY(kBans.load(c, [&](BanRow&& row) {
    // Braced initialisers are evaluated left to right, so the fingerprint is computed before
    // identity_key is moved out further along. Reordering the fields of BanRecord could break
    // this.
    BanRecord b{row.id, key_fingerprint(row.identity_key), std::move(row.name), std::move(row.reason),
                std::move(row.identity_key), std::move(row.ip), row.until_ms, row.created_ms};
    s.next_ban_id = std::max(s.next_ban_id, b.id + 1);
    s.bans.push_back(std::move(b));
  }));
  KORVAN_TRY(kRoleNames.load(c, [&](RoleNameRow&& row) {
    // s.ranks has four entries, so a row outside 0 to 3 is skipped rather than used as an index.
    // Other rows replace the defaults.
    if (row.role < 0 || row.role > 3) return;
    s.ranks[row.role].name = std::move(row.name);
    s.ranks[row.role].color = std::move(row.color);
  }));
  KORVAN_TRY(kCustomRoles.load(c, [&](CustomRoleRow&& row) { s.custom_roles.push_back(from_row(row)); }));
  KORVAN_TRY(kRankRights.load(c, [&](RankRightsRow&& row) {
    // A row for rank 3 is ignored, so that rank keeps the full rights from default_ranks.
    if (row.role >= 0 && row.role <= 2)
      s.ranks[row.role].rights = static_cast<std::uint64_t>(row.rights) & kStoredRightsMask;
  }));
  KORVAN_TRY(kMemberRoles.load(c, [&](MemberRoleRow&& row) {
    // A member's rows are gathered into one entry; if their names differ, the row read last wins.
    auto& entry = s.member_roles[row.identity_key];
    entry.name = std::move(row.name);
    entry.roles.insert(row.role);
  }));
  return kDirectKeys.load(c, [&](DirectKeyRow&& row) { s.direct_keys.insert(std::move(row.identity_key)); });
}

}  // namespace

std::size_t schema_version() { return std::size(kMigrations); }

// Runs the steps that the database has not had yet and returns how many ran. With three steps, a
// database at version 1 runs two and ends at 3; one at 3 or above runs none.
expected<std::size_t, Error> migrate(db::Connection& c) {
  auto version = c.query("PRAGMA user_version");
  KORVAN_TRY(version);
  auto at = db::as_int(version->at(0).at(0), "user_version");
  KORVAN_TRY(at);
  std::size_t ran = 0;
  for (auto v = static_cast<std::size_t>(std::max<std::int64_t>(*at, 0)); v < std::size(kMigrations); ++v) {
    // The step and its version mark commit together or not at all.
    KORVAN_TRY(c.exec("BEGIN IMMEDIATE"));
    auto r = kMigrations[v].run(c);
    if (r) r = c.exec("PRAGMA user_version = " + std::to_string(v + 1));
    if (r) r = c.exec("COMMIT");
    if (!r) {
      (void)c.exec("ROLLBACK");
      // Steps that committed earlier in the loop stay, so the next open resumes at the one that
      // failed.
      return unexpected(r.error());
    }
    ++ran;
  }
  return ran;
}

// Each id must equal its position, because s.ranks is indexed by rank elsewhere.
std::vector<RankRole> default_ranks() {
  return {{0, "Spectator", "#9F9BA8", 0x18},
          {1, "Player", "#4FC3F7", 0x1f},
          {2, "Game Master", "#FFB000", 0x67fdf},
          {3, "Final Boss", "#FF3EA5", kAllRights}};
}

// Returns an empty string, not an error, for bytes that do not parse as a public key.
std::string key_fingerprint(ByteSpan key) {
  auto parsed = identity::parse_public_key(key);
  if (!parsed) return {};
  return identity::fingerprint(parsed->bytes());
}

expected<Store, Error> open(const std::optional<std::filesystem::path>& folder, std::shared_ptr<korvan::Clock> clock) {
  Store s;
  // The defaults go in before load, which overwrites only the ranks that have rows. A store
  // without a folder starts with them as they are.
  s.ranks = default_ranks();
  s.clock = std::move(clock);
  if (!folder) return s;
  auto c = db::Connection::open(*folder / "server.db");
  KORVAN_TRY(c);
  // Who holds which rank and who is banned is nobody else's business on this PC.
  std::error_code ec;
  std::filesystem::permissions(*folder / "server.db", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  // load dereferences s.db, so it has to be set by now.
  s.db = *c;
  KORVAN_TRY(load(s));
  return s;
}

expected<void, Error> upsert_member(Store& s, const Bytes& key, const std::string& name, std::uint32_t rank) {
  rank = std::min<std::uint32_t>(rank, 3);
  std::string address;
  // The UPSERT overwrites each column outside the key, so the known address is carried along;
  // otherwise saving a name or rank would reset last_address to NULL.
  if (auto it = s.members.find(key); it != s.members.end()) address = it->second.last_address;
  KORVAN_TRY(upsert(s, kMembers,
                    MemberRow{key, name, rank, s.clock->unix_ms(),
                              address.empty() ? std::nullopt : std::optional<std::string>(address)}));
  s.members[key] = Member{name, rank, std::move(address)};
  return {};
}

// Returns false for an unknown member and does not create one. An unchanged address returns early,
// which spares a write on repeated logins from the same place.
expected<bool, Error> remember_address(Store& s, const Bytes& key, const std::string& address) {
  auto it = s.members.find(key);
  if (it == s.members.end()) return false;
  if (it->second.last_address == address) return true;
  KORVAN_TRY(run(s, "UPDATE members SET last_address = ?1 WHERE identity_key = ?2", {address, key}));
  it->second.last_address = address;
  return true;
}

// Switching on saves the name with the role; switching off deletes the one row. Memory changes
// only after the query has succeeded.
expected<void, Error> set_member_role(Store& s, const Bytes& key, std::uint32_t role, const std::string& name,
                                      bool on) {
  auto r = on ? upsert(s, kMemberRoles, MemberRoleRow{key, role, name})
              : run(s, "DELETE FROM member_roles WHERE identity_key = ?1 AND role = ?2", {cell(key), cell(role)});
  KORVAN_TRY(r);
  auto& entry = s.member_roles[key];
  entry.name = name;
  if (on)
    entry.roles.insert(role);
  else
    entry.roles.erase(role);
  // The lookup above creates an entry if there was none, so this also clears the one made by
  // switching off a role for a member who held none.
  if (entry.roles.empty()) s.member_roles.erase(key);
  return {};
}

expected<CustomRole, Error> create_custom_role(Store& s, CustomRole role) {
  role.rights &= kStoredRightsMask;
  std::uint32_t largest = 0;
  for (auto& r : s.custom_roles) largest = std::max(largest, r.id);
  // One past the largest id present: 1, 2 and 5 give 6, and an empty list gives 1. Once role 5 is
  // deleted, the next role gets 3.
  role.id = largest + 1;
  KORVAN_TRY(upsert(s, kCustomRoles, role_row(role)));
  s.custom_roles.push_back(role);
  return role;
}

// An unknown id returns false and creates nothing, although the UPSERT by itself would insert it.
expected<bool, Error> update_custom_role(Store& s, CustomRole role) {
  role.rights &= kStoredRightsMask;
  auto it = std::find_if(s.custom_roles.begin(), s.custom_roles.end(), [&](auto& r) { return r.id == role.id; });
  if (it == s.custom_roles.end()) return false;
  it->name = role.name;
  it->color = role.color;
  it->rights = role.rights;
  KORVAN_TRY(upsert(s, kCustomRoles, role_row(*it)));
  return true;
}

expected<bool, Error> delete_custom_role(Store& s, std::uint32_t id) {
  KORVAN_TRY(run(s, "DELETE FROM custom_roles WHERE id = ?1", {cell(id)}));
  // create_custom_role can hand out a deleted id again, and a row left here would give its holder
  // the new role.
  KORVAN_TRY(run(s, "DELETE FROM member_roles WHERE role = ?1", {cell(id)}));
  for (auto it = s.member_roles.begin(); it != s.member_roles.end();) {
    it->second.roles.erase(id);
    // erase returns the next iterator, as the erased one can no longer be advanced. Members left
    // without roles lose their entry, as in set_member_role.
    it = it->second.roles.empty() ? s.member_roles.erase(it) : std::next(it);
  }
  auto removed = std::erase_if(s.custom_roles, [&](auto& r) { return r.id == id; });
  return removed > 0;
}

expected<bool, Error> set_rank_rights(Store& s, std::uint32_t rank, std::uint64_t rights) {
  // Rank 3 has all rights, as rights_for shows, so they cannot be set; false tells the caller so.
  if (rank >= 3) return false;
  rights &= kStoredRightsMask;
  KORVAN_TRY(upsert(s, kRankRights, RankRightsRow{rank, static_cast<std::int64_t>(rights)}));
  s.ranks[rank].rights = rights;
  return true;
}

expected<void, Error> set_role_name(Store& s, std::uint32_t rank, std::optional<std::string> name,
                                    std::optional<std::string> color) {
  if (rank >= 4) return {};
  auto& r = s.ranks[rank];
  if (name) r.name = *name;
  if (color) r.color = *color;
  // Both columns are written even if only one was given, so the other comes from the current rank.
  return upsert(s, kRoleNames, RoleNameRow{rank, r.name, r.color});
}

expected<void, Error> edit_rank(Store& s, std::uint32_t rank, std::optional<std::string> name,
                                std::optional<std::string> color, std::optional<std::uint64_t> rights) {
  if (rank >= 4) return {};
  // Works on a copy, so leaving early on an error keeps s.ranks unchanged.
  auto r = s.ranks[rank];
  if (name) r.name = *name;
  if (color) r.color = *color;
  // Rights passed for rank 3 are ignored, while its name and color still change.
  bool write_rights = rights && rank < 3;
  if (write_rights) r.rights = *rights & kStoredRightsMask;
  if (s.db) {
    // The name and the rights live in two tables, and the transaction makes them change together.
    // IMMEDIATE takes the write lock at the start rather than at the first write.
    KORVAN_TRY(s.db->exec("BEGIN IMMEDIATE"));
    // The lambda is called on the spot so that KORVAN_TRY returns from it and not from edit_rank,
    // which lets a failure reach the ROLLBACK below.
    auto written = [&]() -> expected<void, Error> {
      KORVAN_TRY(upsert(s, kRoleNames, RoleNameRow{rank, r.name, r.color}));
      if (write_rights) KORVAN_TRY(upsert(s, kRankRights, RankRightsRow{rank, static_cast<std::int64_t>(r.rights)}));
      return s.db->exec("COMMIT");
    }();
    if (!written) {
      (void)s.db->exec("ROLLBACK");
      return written;
    }
  }
  // Memory follows only a committed write, so the two never disagree.
  s.ranks[rank] = r;
  return {};
}

expected<BanRecord, Error> add_ban(Store& s, const Bytes& key, std::optional<std::string> ip, const std::string& name,
                                   const std::string& reason, std::int64_t until_ms) {
  BanRecord b{0, {}, name, reason, key, ip, until_ms, s.clock->unix_ms()};
  if (s.db) {
    KORVAN_TRY(upsert(s, kBans, BanRow{0, key, ip, name, reason, until_ms, b.created_ms}));
    // Must be read before anything else is inserted on this connection.
    b.id = s.db->last_insert_rowid();
  } else {
    b.id = s.next_ban_id;
  }
  s.next_ban_id = b.id + 1;
  b.fingerprint = key_fingerprint(key);
  s.bans.push_back(b);
  // A banned key also loses its direct key entry, in memory and in the database.
  KORVAN_TRY(remove_direct_key(s, key));
  return b;
}

expected<bool, Error> remove_ban(Store& s, std::int64_t id) {
  KORVAN_TRY(run(s, "DELETE FROM bans WHERE id = ?1", {cell(id)}));
  return std::erase_if(s.bans, [&](auto& b) { return b.id == id; }) > 0;
}

expected<void, Error> add_direct_key(Store& s, const Bytes& key) {
  // insert reports whether the key is new; a known one returns without a write and so keeps its
  // first created_ms.
  if (!s.direct_keys.insert(key).second) return {};
  return upsert(s, kDirectKeys, DirectKeyRow{key, s.clock->unix_ms()});
}

expected<void, Error> remove_direct_key(Store& s, const Bytes& key) {
  // A key that is not in the set needs no query.
  if (s.direct_keys.erase(key) == 0) return {};
  return run(s, "DELETE FROM direct_keys WHERE identity_key = ?1", {cell(key)});
}

expected<void, Error> clear_direct_keys(Store& s) {
  s.direct_keys.clear();
  return run(s, "DELETE FROM direct_keys", {});
}

// Joins the rights of the rank with those of the custom roles held: 0x18 and a role with 0x4 give
// 0x1c. Ids in held that match no role add nothing.
std::uint64_t rights_for(const Store& s, std::uint32_t rank, const std::vector<std::uint32_t>& held) {
  // Also keeps a rank above 3 from being used as an index into s.ranks.
  if (rank >= 3) return kAllRights;
  std::uint64_t rights = s.ranks[rank].rights;
  for (auto& r : s.custom_roles)
    if (std::find(held.begin(), held.end(), r.id) != held.end()) rights |= r.rights;
  return rights;
}

proto::RoleTable role_table(const Store& s, const std::string& ai_color) {
  proto::RoleTable t;
  // Rank 3 is reported with all rights whatever its entry holds, in line with rights_for.
  for (auto& r : s.ranks) t.roles.push_back({r.id, r.name, r.color, r.id == 3 ? kAllRights : r.rights});
  for (auto& r : s.custom_roles)
    t.custom.push_back({r.id, r.name, r.color, (r.rights & kPriority) != 0, (r.rights & kImages) != 0,
                        (r.rights & kMoveInOwn) != 0, (r.rights & kBot) != 0, r.rights});
  t.ai_color = ai_color;
  return t;
}

std::vector<MemberRecord> list_members(const Store& s) {
  std::vector<MemberRecord> rows;
  for (auto& [key, m] : s.members) rows.push_back({key_fingerprint(key), m.name, m.rank});
  // Highest rank first, then by name. std::string compares by bytes, so "Zed" comes before "adam".
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) {
    if (a.role != b.role) return a.role > b.role;
    return a.name < b.name;
  });
  return rows;
}

std::vector<MemberRoles> list_member_roles(const Store& s) {
  std::vector<MemberRoles> rows;
  for (auto& [key, h] : s.member_roles)
    rows.push_back({key_fingerprint(key), h.name, std::vector<std::uint32_t>(h.roles.begin(), h.roles.end())});
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return rows;
}

// A member without an entry simply holds no custom roles, so the result is empty.
std::vector<std::uint32_t> custom_roles_of(const Store& s, const Bytes& key) {
  auto it = s.member_roles.find(key);
  if (it == s.member_roles.end()) return {};
  return {it->second.roles.begin(), it->second.roles.end()};
}

// Fingerprints are not indexed, so each key is hashed in turn until one matches. member_roles is
// searched too, because set_member_role accepts a key that has no member entry.
std::optional<Bytes> key_for_fingerprint(const Store& s, const std::string& fingerprint) {
  for (auto& [key, m] : s.members)
    if (key_fingerprint(key) == fingerprint) return key;
  for (auto& [key, h] : s.member_roles)
    if (key_fingerprint(key) == fingerprint) return key;
  return std::nullopt;
}

}  // namespace korvan::store

namespace korvan::bans {

// Returns the first ban in list order that is still running and matches the key or the address. A
// ban without an ip can match by key only.
std::optional<store::BanRecord> find_active(const store::Store& s, const Bytes& key, const std::string& address) {
  auto now = s.clock->unix_ms();
  for (auto& b : s.bans) {
    // The end is exclusive: a ban until 5000 is over at 5000. Expired bans are passed over here
    // but stay in the list.
    if (b.until_ms != 0 && b.until_ms <= now) continue;
    if (b.identity_key == key || (b.ip && *b.ip == address)) return b;
  }
  return std::nullopt;
}

}  // namespace korvan::bans
