#pragma once
// Invites: whoever makes one sees its random code once; the server keeps only
// the code's hash and its first four characters. All rows live in memory too,
// and every change is written through at once. The caller holds the invites
// lock for each call.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/base/clock.hpp"
#include "korvan/server/records/error.hpp"
#include "korvan/server/records/answers.hpp"

namespace korvan::db {
class Connection;
}

namespace korvan::invites {

using server::records::InviteRecord;
using Hash = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxInvites = 500;

struct NewInvite {
  std::uint32_t rank = 0;
  std::vector<std::uint32_t> custom_roles{};
  std::uint32_t channel = 0;
  std::int64_t expires_ms = 0;  // 0: never
  std::uint32_t max_uses = 0;   // 0: no limit
  std::string created_by{};
  std::string note{};
};

struct InviteStore {
  std::vector<InviteRecord> records;  // ascending id
  std::int64_t next_id = 1;           // used only without a database
  std::shared_ptr<db::Connection> db;
  std::shared_ptr<korvan::Clock> clock = korvan::system_clock();
  // Uses held by logins still running, by invite id; they count against
  // `max_uses` until committed or released.
  std::map<std::int64_t, std::uint32_t> reserved;
};

struct Created {
  std::string code;  // shown once, stored nowhere
  InviteRecord record;
};

// Without a folder the invites live in memory only.
expected<InviteStore, server::Error> open(const std::optional<std::filesystem::path>& folder,
                                          std::shared_ptr<korvan::Clock> clock = korvan::system_clock());
expected<Created, server::Error> create(InviteStore& s, NewInvite invite);
// The live invite the code opens, its use already counted; nothing for a wrong or dead code.
std::optional<InviteRecord> use(InviteStore& s, std::string_view code);
// A use held for a login that has not been admitted yet: the invite is
// counted as used by it until `commit` (admitted) or `release` (refused).
std::optional<InviteRecord> reserve(InviteStore& s, std::string_view code);
void commit(InviteStore& s, std::int64_t id);
void release(InviteStore& s, std::int64_t id);
// Whether an invite was removed.
expected<bool, server::Error> revoke(InviteStore& s, std::int64_t id);

Hash code_hash(std::string_view code);
bool is_live(const InviteRecord& r, std::int64_t now_ms);
// Decimal ids separated by ","; pieces that are no u32 are dropped.
std::vector<std::uint32_t> roles_from_text(std::string_view text);

// Invites that land in one of these removed channels land in the Lobby
// instead, so that a later channel with a reused id inherits none of them.
void channels_removed(InviteStore& s, const std::vector<std::uint32_t>& ids);

}  // namespace korvan::invites
