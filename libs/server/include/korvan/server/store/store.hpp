#pragma once
// The core store: ranks, custom roles and who holds them, bans and direct-link
// keys, in `server.db` and mirrored whole in memory. Callers hold the store's
// lock; writes run off the State lock.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvan/base/bytes.hpp"
#include "korvan/base/expected.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/store/db.hpp"

namespace korvan::store {

inline constexpr std::uint64_t kStoredRightsMask = 0x6ffff;
inline constexpr std::uint64_t kAllRights = 0x7ffff;

struct RankRole {
  std::uint32_t id = 0;
  std::string name;
  std::string color;
  std::uint64_t rights = 0;
  bool operator==(const RankRole&) const = default;
};

struct BanRecord {
  std::int64_t id = 0;
  std::string fingerprint;
  std::string name;
  std::string reason;
  Bytes identity_key;
  std::optional<std::string> ip;
  std::int64_t until_ms = 0;
  std::int64_t created_ms = 0;
  bool operator==(const BanRecord&) const = default;
};

struct CustomRole {
  std::uint32_t id = 0;
  std::string name;
  std::string color;
  std::uint64_t rights = 0;
  bool operator==(const CustomRole&) const = default;
};

struct Member {
  std::string name;
  std::uint32_t rank = 0;
  std::string last_address;  // the IP address of the last login; empty when none is known
};

struct HeldRoles {
  std::string name;
  std::set<std::uint32_t> roles;
};

struct MemberRecord {
  std::string fingerprint;
  std::string name;
  std::uint32_t role = 0;
  bool operator==(const MemberRecord&) const = default;
};

struct MemberRoles {
  std::string fingerprint;
  std::string name;
  std::vector<std::uint32_t> roles;
  bool operator==(const MemberRoles&) const = default;
};

struct Store {
  std::vector<RankRole> ranks;
  std::vector<BanRecord> bans;
  std::vector<CustomRole> custom_roles;
  std::map<Bytes, Member> members;
  std::map<Bytes, HeldRoles> member_roles;
  std::set<Bytes> direct_keys;
  std::int64_t next_ban_id = 1;
  std::shared_ptr<db::Connection> db;
  std::shared_ptr<korvan::Clock> clock = korvan::system_clock();
};

using server::Error;

std::vector<RankRole> default_ranks();
// The schema version a store brings its database to (SQLite's user_version).
std::size_t schema_version();
// Runs, in order, the schema steps the database has not had yet, each marked
// by its version; returns how many ran. open() calls it.
expected<std::size_t, Error> migrate(db::Connection& c);
// Folder absent: memory only.
expected<Store, Error> open(const std::optional<std::filesystem::path>& folder,
                            std::shared_ptr<korvan::Clock> clock = korvan::system_clock());
// The fingerprint of stored key bytes, or empty text when they are no valid key.
std::string key_fingerprint(ByteSpan key);

expected<void, Error> upsert_member(Store& s, const Bytes& key, const std::string& name, std::uint32_t rank);
// Keeps `address` as a stored member's last address; false when the key is
// no member.
expected<bool, Error> remember_address(Store& s, const Bytes& key, const std::string& address);
expected<void, Error> set_member_role(Store& s, const Bytes& key, std::uint32_t role, const std::string& name,
                                      bool on);
expected<CustomRole, Error> create_custom_role(Store& s, CustomRole role);
expected<bool, Error> update_custom_role(Store& s, CustomRole role);
expected<bool, Error> delete_custom_role(Store& s, std::uint32_t id);
expected<bool, Error> set_rank_rights(Store& s, std::uint32_t rank, std::uint64_t rights);
expected<void, Error> set_role_name(Store& s, std::uint32_t rank, std::optional<std::string> name,
                                    std::optional<std::string> color);
// A rank's name, colour and rights in one transaction; the parts not given
// stay. Rights of the Final Boss are never stored.
expected<void, Error> edit_rank(Store& s, std::uint32_t rank, std::optional<std::string> name,
                                std::optional<std::string> color, std::optional<std::uint64_t> rights);
expected<BanRecord, Error> add_ban(Store& s, const Bytes& key, std::optional<std::string> ip, const std::string& name,
                                   const std::string& reason, std::int64_t until_ms);
expected<bool, Error> remove_ban(Store& s, std::int64_t id);
expected<void, Error> add_direct_key(Store& s, const Bytes& key);
expected<void, Error> remove_direct_key(Store& s, const Bytes& key);
expected<void, Error> clear_direct_keys(Store& s);

// Reads.
std::uint64_t rights_for(const Store& s, std::uint32_t rank, const std::vector<std::uint32_t>& held);
proto::RoleTable role_table(const Store& s, const std::string& ai_color);
std::vector<MemberRecord> list_members(const Store& s);
std::vector<MemberRoles> list_member_roles(const Store& s);
std::vector<std::uint32_t> custom_roles_of(const Store& s, const Bytes& key);
std::optional<Bytes> key_for_fingerprint(const Store& s, const std::string& fingerprint);

}  // namespace korvan::store

namespace korvan::bans {
// The first ban in force that matches the key, or the address when it has one.
std::optional<store::BanRecord> find_active(const store::Store& s, const Bytes& key, const std::string& address);
}  // namespace korvan::bans
