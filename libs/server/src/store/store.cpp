#include "korvan/server/store/store.hpp"

#include <algorithm>

#include "korvan/crypto/identity.hpp"

namespace korvan::store {
namespace {

constexpr const char* kSchema = R"sql(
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

constexpr std::uint64_t kPriority = 1u << 5, kImages = 1u << 2, kMoveInOwn = 1u << 14, kBot = 1u << 15;

db::Value blob(const Bytes& b) { return b; }
db::Value integer(std::int64_t n) { return n; }
db::Value text(const std::string& s) { return s; }

expected<void, Error> run(Store& s, std::string_view sql, std::vector<db::Value> params) {
  if (!s.db) return {};
  auto r = s.db->query(sql, params);
  KORVAN_TRY(r);
  return {};
}

expected<void, Error> upsert_role(Store& s, const CustomRole& r) {
  return run(s,
             "INSERT INTO custom_roles (id, name, color, priority_speaker, images, move_in_channels, bot, rights) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET name = ?2, color = ?3, "
             "priority_speaker = ?4, images = ?5, move_in_channels = ?6, bot = ?7, rights = ?8",
             {integer(r.id), text(r.name), text(r.color), integer((r.rights & kPriority) ? 1 : 0),
              integer((r.rights & kImages) ? 1 : 0), integer((r.rights & kMoveInOwn) ? 1 : 0),
              integer((r.rights & kBot) ? 1 : 0), integer(static_cast<std::int64_t>(r.rights))});
}

expected<void, Error> load(Store& s) {
  auto& c = *s.db;
  KORVAN_TRY(c.exec(kSchema));
  auto has = c.query("SELECT name FROM pragma_table_info('custom_roles') WHERE name = 'rights'");
  KORVAN_TRY(has);
  if (has->empty()) KORVAN_TRY(c.exec("ALTER TABLE custom_roles ADD COLUMN rights INTEGER"));

  auto members = c.query("SELECT identity_key, name, role FROM members");
  KORVAN_TRY(members);
  for (auto& row : *members) {
    auto key = db::as_blob(row[0], "identity_key");
    auto name = db::as_text(row[1], "name");
    auto role = db::as_u32(row[2], "role");
    KORVAN_TRY(key);
    KORVAN_TRY(name);
    KORVAN_TRY(role);
    s.members[*key] = Member{*name, std::min<std::uint32_t>(*role, 3)};
  }

  auto bans = c.query("SELECT id, identity_key, ip, name, reason, until_ms, created_ms FROM bans");
  KORVAN_TRY(bans);
  for (auto& row : *bans) {
    BanRecord b;
    auto id = db::as_int(row[0], "id");
    auto key = db::as_blob(row[1], "identity_key");
    KORVAN_TRY(id);
    KORVAN_TRY(key);
    b.id = *id;
    b.identity_key = *key;
    if (!std::holds_alternative<std::monostate>(row[2])) {
      auto ip = db::as_text(row[2], "ip");
      KORVAN_TRY(ip);
      b.ip = *ip;
    }
    auto name = db::as_text(row[3], "name");
    auto reason = db::as_text(row[4], "reason");
    auto until = db::as_int(row[5], "until_ms");
    auto created = db::as_int(row[6], "created_ms");
    KORVAN_TRY(name);
    KORVAN_TRY(reason);
    KORVAN_TRY(until);
    KORVAN_TRY(created);
    b.name = *name;
    b.reason = *reason;
    b.until_ms = *until;
    b.created_ms = *created;
    b.fingerprint = key_fingerprint(b.identity_key);
    s.next_ban_id = std::max(s.next_ban_id, b.id + 1);
    s.bans.push_back(std::move(b));
  }

  auto names = c.query("SELECT role, name, color FROM role_names");
  KORVAN_TRY(names);
  for (auto& row : *names) {
    auto role = db::as_int(row[0], "role");
    auto name = db::as_text(row[1], "name");
    auto color = db::as_text(row[2], "color");
    KORVAN_TRY(role);
    KORVAN_TRY(name);
    KORVAN_TRY(color);
    if (*role >= 0 && *role <= 3) {
      s.ranks[*role].name = *name;
      s.ranks[*role].color = *color;
    }
  }

  auto roles = c.query(
      "SELECT id, name, color, priority_speaker, images, move_in_channels, bot, rights FROM custom_roles ORDER BY id");
  KORVAN_TRY(roles);
  for (auto& row : *roles) {
    CustomRole r;
    auto id = db::as_u32(row[0], "id");
    auto name = db::as_text(row[1], "name");
    auto color = db::as_text(row[2], "color");
    KORVAN_TRY(id);
    KORVAN_TRY(name);
    KORVAN_TRY(color);
    r.id = *id;
    r.name = *name;
    r.color = *color;
    if (std::holds_alternative<std::monostate>(row[7])) {
      static constexpr std::pair<int, std::uint64_t> flags[] = {
          {3, kPriority}, {4, kImages}, {5, kMoveInOwn}, {6, kBot}};
      for (auto [col, bit] : flags) {
        auto v = db::as_int(row[col], "flag");
        KORVAN_TRY(v);
        if (*v != 0) r.rights |= bit;
      }
    } else {
      auto v = db::as_int(row[7], "rights");
      KORVAN_TRY(v);
      r.rights = static_cast<std::uint64_t>(*v);
    }
    r.rights &= kStoredRightsMask;
    s.custom_roles.push_back(std::move(r));
  }

  auto rank_rights = c.query("SELECT role, rights FROM rank_rights");
  KORVAN_TRY(rank_rights);
  for (auto& row : *rank_rights) {
    auto role = db::as_int(row[0], "role");
    auto rights = db::as_int(row[1], "rights");
    KORVAN_TRY(role);
    KORVAN_TRY(rights);
    if (*role >= 0 && *role <= 2) s.ranks[*role].rights = static_cast<std::uint64_t>(*rights) & kStoredRightsMask;
  }

  auto held = c.query("SELECT identity_key, role, name FROM member_roles");
  KORVAN_TRY(held);
  for (auto& row : *held) {
    auto key = db::as_blob(row[0], "identity_key");
    auto role = db::as_u32(row[1], "role");
    auto name = db::as_text(row[2], "name");
    KORVAN_TRY(key);
    KORVAN_TRY(role);
    KORVAN_TRY(name);
    auto& entry = s.member_roles[*key];
    entry.name = *name;
    entry.roles.insert(*role);
  }

  auto direct = c.query("SELECT identity_key FROM direct_keys");
  KORVAN_TRY(direct);
  for (auto& row : *direct) {
    auto key = db::as_blob(row[0], "identity_key");
    KORVAN_TRY(key);
    s.direct_keys.insert(*key);
  }
  return {};
}

}  // namespace

std::vector<RankRole> default_ranks() {
  return {{0, "Spectator", "#9F9BA8", 0x18},
          {1, "Player", "#4FC3F7", 0x1f},
          {2, "Game Master", "#FFB000", 0x67fdf},
          {3, "Final Boss", "#FF3EA5", kAllRights}};
}

std::string key_fingerprint(ByteSpan key) {
  auto parsed = identity::parse_public_key(key);
  if (!parsed) return {};
  return identity::fingerprint(parsed->bytes());
}

expected<Store, Error> open(const std::optional<std::filesystem::path>& folder, std::shared_ptr<server::Clock> clock) {
  Store s;
  s.ranks = default_ranks();
  s.clock = std::move(clock);
  if (!folder) return s;
  auto c = db::Connection::open(*folder / "server.db");
  KORVAN_TRY(c);
  // Who holds which rank and who is banned is nobody else's business on this PC.
  std::error_code ec;
  std::filesystem::permissions(*folder / "server.db", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  s.db = *c;
  KORVAN_TRY(load(s));
  return s;
}

expected<void, Error> upsert_member(Store& s, const Bytes& key, const std::string& name, std::uint32_t rank) {
  rank = std::min<std::uint32_t>(rank, 3);
  if (auto r = run(s,
                   "INSERT INTO members (identity_key, name, role, updated_ms) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(identity_key) DO UPDATE SET name = ?2, role = ?3, updated_ms = ?4",
                   {blob(key), text(name), integer(rank), integer(s.clock->unix_ms())});
      !r)
    return r;
  s.members[key] = Member{name, rank};
  return {};
}

expected<void, Error> set_member_role(Store& s, const Bytes& key, std::uint32_t role, const std::string& name,
                                      bool on) {
  auto r = on ? run(s,
                    "INSERT INTO member_roles (identity_key, role, name) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(identity_key, role) DO UPDATE SET name = ?3",
                    {blob(key), integer(role), text(name)})
              : run(s, "DELETE FROM member_roles WHERE identity_key = ?1 AND role = ?2", {blob(key), integer(role)});
  if (!r) return r;
  auto& entry = s.member_roles[key];
  entry.name = name;
  if (on)
    entry.roles.insert(role);
  else
    entry.roles.erase(role);
  if (entry.roles.empty()) s.member_roles.erase(key);
  return {};
}

expected<CustomRole, Error> create_custom_role(Store& s, CustomRole role) {
  role.rights &= kStoredRightsMask;
  std::uint32_t largest = 0;
  for (auto& r : s.custom_roles) largest = std::max(largest, r.id);
  role.id = largest + 1;
  KORVAN_TRY(upsert_role(s, role));
  s.custom_roles.push_back(role);
  return role;
}

expected<bool, Error> update_custom_role(Store& s, CustomRole role) {
  role.rights &= kStoredRightsMask;
  auto it = std::find_if(s.custom_roles.begin(), s.custom_roles.end(), [&](auto& r) { return r.id == role.id; });
  if (it == s.custom_roles.end()) return false;
  it->name = role.name;
  it->color = role.color;
  it->rights = role.rights;
  KORVAN_TRY(upsert_role(s, *it));
  return true;
}

expected<bool, Error> delete_custom_role(Store& s, std::uint32_t id) {
  KORVAN_TRY(run(s, "DELETE FROM custom_roles WHERE id = ?1", {integer(id)}));
  KORVAN_TRY(run(s, "DELETE FROM member_roles WHERE role = ?1", {integer(id)}));
  for (auto it = s.member_roles.begin(); it != s.member_roles.end();) {
    it->second.roles.erase(id);
    it = it->second.roles.empty() ? s.member_roles.erase(it) : std::next(it);
  }
  auto removed = std::erase_if(s.custom_roles, [&](auto& r) { return r.id == id; });
  return removed > 0;
}

expected<bool, Error> set_rank_rights(Store& s, std::uint32_t rank, std::uint64_t rights) {
  if (rank >= 3) return false;
  rights &= kStoredRightsMask;
  KORVAN_TRY(run(s,
                 "INSERT INTO rank_rights (role, rights) VALUES (?1, ?2) ON CONFLICT(role) DO UPDATE SET rights = ?2",
                 {integer(rank), integer(static_cast<std::int64_t>(rights))}));
  s.ranks[rank].rights = rights;
  return true;
}

expected<void, Error> set_role_name(Store& s, std::uint32_t rank, std::optional<std::string> name,
                                    std::optional<std::string> color) {
  if (rank >= 4) return {};
  auto& r = s.ranks[rank];
  if (name) r.name = *name;
  if (color) r.color = *color;
  return run(s,
             "INSERT INTO role_names (role, name, color) VALUES (?1, ?2, ?3) "
             "ON CONFLICT(role) DO UPDATE SET name = ?2, color = ?3",
             {integer(rank), text(r.name), text(r.color)});
}

expected<BanRecord, Error> add_ban(Store& s, const Bytes& key, std::optional<std::string> ip, const std::string& name,
                                   const std::string& reason, std::int64_t until_ms) {
  BanRecord b{0, {}, name, reason, key, ip, until_ms, s.clock->unix_ms()};
  if (s.db) {
    KORVAN_TRY(run(
        s,
        "INSERT INTO bans (identity_key, ip, name, reason, until_ms, created_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {blob(key), ip ? text(*ip) : db::Value{}, text(name), text(reason), integer(until_ms), integer(b.created_ms)}));
    b.id = s.db->last_insert_rowid();
  } else {
    b.id = s.next_ban_id;
  }
  s.next_ban_id = b.id + 1;
  b.fingerprint = key_fingerprint(key);
  s.bans.push_back(b);
  KORVAN_TRY(remove_direct_key(s, key));
  return b;
}

expected<bool, Error> remove_ban(Store& s, std::int64_t id) {
  KORVAN_TRY(run(s, "DELETE FROM bans WHERE id = ?1", {integer(id)}));
  return std::erase_if(s.bans, [&](auto& b) { return b.id == id; }) > 0;
}

expected<void, Error> add_direct_key(Store& s, const Bytes& key) {
  if (!s.direct_keys.insert(key).second) return {};
  return run(s, "INSERT OR REPLACE INTO direct_keys (identity_key, created_ms) VALUES (?1, ?2)",
             {blob(key), integer(s.clock->unix_ms())});
}

expected<void, Error> remove_direct_key(Store& s, const Bytes& key) {
  if (s.direct_keys.erase(key) == 0) return {};
  return run(s, "DELETE FROM direct_keys WHERE identity_key = ?1", {blob(key)});
}

expected<void, Error> clear_direct_keys(Store& s) {
  s.direct_keys.clear();
  return run(s, "DELETE FROM direct_keys", {});
}

std::uint64_t rights_for(const Store& s, std::uint32_t rank, const std::vector<std::uint32_t>& held) {
  if (rank >= 3) return kAllRights;
  std::uint64_t rights = s.ranks[rank].rights;
  for (auto& r : s.custom_roles)
    if (std::find(held.begin(), held.end(), r.id) != held.end()) rights |= r.rights;
  return rights;
}

proto::RoleTable role_table(const Store& s, const std::string& ai_color) {
  proto::RoleTable t;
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

std::vector<std::uint32_t> custom_roles_of(const Store& s, const Bytes& key) {
  auto it = s.member_roles.find(key);
  if (it == s.member_roles.end()) return {};
  return {it->second.roles.begin(), it->second.roles.end()};
}

std::optional<Bytes> key_for_fingerprint(const Store& s, const std::string& fingerprint) {
  for (auto& [key, m] : s.members)
    if (key_fingerprint(key) == fingerprint) return key;
  for (auto& [key, h] : s.member_roles)
    if (key_fingerprint(key) == fingerprint) return key;
  return std::nullopt;
}

}  // namespace korvan::store

namespace korvan::bans {

std::optional<store::BanRecord> find_active(const store::Store& s, const Bytes& key, const std::string& address) {
  auto now = s.clock->unix_ms();
  for (auto& b : s.bans) {
    if (b.until_ms != 0 && b.until_ms <= now) continue;
    if (b.identity_key == key || (b.ip && *b.ip == address)) return b;
  }
  return std::nullopt;
}

}  // namespace korvan::bans
