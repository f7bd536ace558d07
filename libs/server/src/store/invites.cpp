/*
 * Keeps invite records in memory and mirrors them to the invites table of server.db when a folder
 * is given. The store holds a hash of each code and its first four characters as a hint, so the
 * full code leaves only once, in the result of create. A login takes a place with reserve and then
 * ends the hold with commit, which counts the use, or with release, which gives the place back;
 * use reserves and commits in one go. Whether an invite is live is judged by the store's clock at
 * the time of the call.
 */
#include "korvan/server/store/invites.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>

#include "korvan/base/encoding.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/primitives.hpp"
#include "server_db.hpp"

namespace korvan::invites {
namespace {

// AUTOINCREMENT keeps SQLite from giving the id of a deleted invite to a later one, and UNIQUE
// makes a second row with the same hash fail to insert.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS invites (id INTEGER PRIMARY KEY AUTOINCREMENT, hash BLOB NOT NULL UNIQUE, "
    "hint TEXT NOT NULL, rank INTEGER NOT NULL, custom_roles TEXT NOT NULL, channel INTEGER NOT NULL, "
    "expires_ms INTEGER NOT NULL, max_uses INTEGER NOT NULL, uses INTEGER NOT NULL, created_by TEXT NOT NULL, "
    "created_ms INTEGER NOT NULL, note TEXT NOT NULL)";
// read_row takes the cells by position, 0 to 11, so a change to this column order must be made
// there too.
constexpr std::string_view kLoad =
    "SELECT id, hash, hint, rank, custom_roles, channel, expires_ms, max_uses, uses, "
    "created_by, created_ms, note FROM invites ORDER BY id";
// uses starts as the literal 0 and takes no parameter, so ?7 is max_uses and ?8 is already
// created_by.
constexpr std::string_view kCreate =
    "INSERT INTO invites (hash, hint, rank, custom_roles, channel, expires_ms, "
    "max_uses, uses, created_by, created_ms, note) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9, ?10)";
// Writes the whole count from memory instead of adding one, so a use that failed to save is made
// good by the next write that succeeds.
constexpr std::string_view kUse = "UPDATE invites SET uses = ?2 WHERE id = ?1";
constexpr std::string_view kRevoke = "DELETE FROM invites WHERE id = ?1";
constexpr std::string_view kSetChannel = "UPDATE invites SET channel = ?2 WHERE id = ?1";

// {3, 12} becomes "3,12" and an empty list becomes an empty text; roles_from_text reads both back.
std::string roles_to_text(const std::vector<std::uint32_t>& roles) {
  std::string out;
  for (auto r : roles) {
    if (!out.empty()) out += ',';
    out += std::to_string(r);
  }
  return out;
}

expected<InviteRecord, server::Error> read_row(const db::Row& row) {
  InviteRecord r;
  auto id = db::as_int(row[0], "id");
  KORVAN_TRY(id);
  auto hash = db::as_blob(row[1], "hash");
  KORVAN_TRY(hash);
  // std::copy below writes as many bytes as the blob has into the fixed-size r.hash, so the length
  // must be checked first.
  if (hash->size() != r.hash.size()) return unexpected(server::Error::database("hash: not 32 bytes"));
  auto hint = db::as_text(row[2], "hint");
  KORVAN_TRY(hint);
  auto rank = db::as_u32(row[3], "rank");
  KORVAN_TRY(rank);
  auto roles = db::as_text(row[4], "custom_roles");
  KORVAN_TRY(roles);
  auto channel = db::as_u32(row[5], "channel");
  KORVAN_TRY(channel);
  auto expires = db::as_int(row[6], "expires_ms");
  KORVAN_TRY(expires);
  auto max_uses = db::as_u32(row[7], "max_uses");
  KORVAN_TRY(max_uses);
  auto uses = db::as_u32(row[8], "uses");
  KORVAN_TRY(uses);
  auto by = db::as_text(row[9], "created_by");
  KORVAN_TRY(by);
  auto created = db::as_int(row[10], "created_ms");
  KORVAN_TRY(created);
  auto note = db::as_text(row[11], "note");
  KORVAN_TRY(note);
  r.id = *id;
  std::copy(hash->begin(), hash->end(), r.hash.begin());
  r.hint = std::move(*hint);
  r.rank = *rank;
  r.custom_roles = roles_from_text(*roles);
  r.channel = *channel;
  r.expires_ms = *expires;
  r.max_uses = *max_uses;
  r.uses = *uses;
  r.created_by = std::move(*by);
  r.created_ms = *created;
  r.note = std::move(*note);
  return r;
}

// 16 random bytes in lower-case Base32: 26 characters of a-z and 2-7.
std::string make_code() {
  auto raw = crypto::random_bytes(16);
  std::string code = to_base32(raw, false);
  std::transform(code.begin(), code.end(), code.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return code;
}

}  // namespace

// Zero means no limit in both fields. Limits are exclusive: with expires_ms 5000 an invite is live
// at 4999 and dead at 5000, and with max_uses 3 it is dead once uses is 3.
bool is_live(const InviteRecord& r, std::int64_t now_ms) {
  return (r.expires_ms == 0 || now_ms < r.expires_ms) && (r.max_uses == 0 || r.uses < r.max_uses);
}

// Pieces that are empty, not all digits or too large for 32 bits are dropped without an error;
// order and duplicates are kept. " 3,+7,x,,4294967296" gives {3, 7}.
std::vector<std::uint32_t> roles_from_text(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (;;) {
    auto comma = text.find(',');
    auto piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    std::uint32_t v = 0;
    bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (ec == std::errc{} && end == piece.data() + piece.size()) out.push_back(v);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Spaces around the code and the case of A to Z do not matter, because both are normalised before
// hashing. Any change to this folding or to the label makes the stored hashes unreachable.
Hash code_hash(std::string_view code) {
  std::string folded(trim_white_space(code));
  for (auto& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return crypto::sha256({as_bytes(identity::label::invite), as_bytes(folded)});
}

expected<InviteStore, server::Error> open(const std::optional<std::filesystem::path>& folder,
                                          std::shared_ptr<korvan::Clock> clock) {
  InviteStore s;
  s.clock = std::move(clock);
  // Without a folder db stays null, and the later calls then work on memory alone.
  if (!folder) return s;
  auto opened = db::open_store(*folder, kSchema, kLoad);
  KORVAN_TRY(opened);
  for (auto& row : opened->rows) {
    auto r = read_row(row);
    KORVAN_TRY(r);
    s.next_id = std::max(s.next_id, r->id + 1);
    s.records.push_back(std::move(*r));
  }
  s.db = std::move(opened->db);
  return s;
}

expected<Created, server::Error> create(InviteStore& s, NewInvite in) {
  auto now = s.clock->unix_ms();
  // The ids are gathered first because revoke erases from s.records, which would invalidate the
  // iterators of the loop above. Pruning comes before the limit check so that dead invites do not
  // count toward kMaxInvites.
  std::vector<std::int64_t> dead;
  for (auto& r : s.records)
    if (!is_live(r, now)) dead.push_back(r.id);
  for (auto id : dead) (void)revoke(s, id);  // a failed prune leaves that invite for the next create
  if (s.records.size() >= kMaxInvites) return unexpected(server::Error::refused("too many invites; revoke some first"));

  Created out;
  out.code = make_code();
  auto& r = out.record;
  r.hash = code_hash(out.code);
  r.hint = out.code.substr(0, 4);
  r.rank = in.rank;
  r.custom_roles = std::move(in.custom_roles);
  r.channel = in.channel;
  r.expires_ms = in.expires_ms;
  r.max_uses = in.max_uses;
  r.uses = 0;
  r.created_by = std::move(in.created_by);
  r.created_ms = s.clock->unix_ms();
  r.note = std::move(in.note);
  // The row is inserted before the record joins s.records, so a failed insert adds nothing to
  // memory.
  if (s.db) {
    auto q = s.db->query(kCreate, {Bytes(r.hash.begin(), r.hash.end()), r.hint, std::int64_t{r.rank},
                                   roles_to_text(r.custom_roles), std::int64_t{r.channel}, r.expires_ms,
                                   std::int64_t{r.max_uses}, r.created_by, r.created_ms, r.note});
    KORVAN_TRY(q);
    r.id = s.db->last_insert_rowid();
  } else {
    r.id = s.next_id;
  }
  s.next_id = r.id + 1;
  s.records.push_back(r);
  return out;
}

// Holds one place for a login under way. Holds live in s.reserved only, so they are gone after a
// restart.
std::optional<InviteRecord> reserve(InviteStore& s, std::string_view code) {
  auto hash = code_hash(code);
  auto now = s.clock->unix_ms();
  auto it = std::find_if(s.records.begin(), s.records.end(), [&](const InviteRecord& r) {
    if (r.hash != hash || !is_live(r, now)) return false;
    auto held = s.reserved.find(r.id);
    // Counted uses and held places together must stay below the limit: with max_uses 5 and uses 3,
    // one hold still lets another in (4 < 5), two do not. The 64-bit sum cannot wrap as a 32-bit
    // one could.
    return r.max_uses == 0 || held == s.reserved.end() || std::uint64_t{r.uses} + held->second < r.max_uses;
  });
  if (it == s.records.end()) return std::nullopt;
  ++s.reserved[it->id];
  return *it;
}

// An id without a hold is ignored, and an entry that reaches zero is erased.
void release(InviteStore& s, std::int64_t id) {
  auto held = s.reserved.find(id);
  if (held == s.reserved.end()) return;
  if (--held->second == 0) s.reserved.erase(held);
}

void commit(InviteStore& s, std::int64_t id) {
  // The hold ends as the use is counted; keeping it would charge one login for two places.
  release(s, id);
  auto it = std::find_if(s.records.begin(), s.records.end(), [&](const InviteRecord& r) { return r.id == id; });
  // Revoked while the login ran: nothing is left to count.
  if (it == s.records.end()) return;
  ++it->uses;
  if (s.db) {
    if (auto q = s.db->query(kUse, {it->id, std::int64_t{it->uses}}); !q)
      SPDLOG_WARN("saving invite use failed: {}", q.error().text());
  }
}

std::optional<InviteRecord> use(InviteStore& s, std::string_view code) {
  auto r = reserve(s, code);
  if (!r) return std::nullopt;
  commit(s, r->id);
  // reserve returned a copy made before commit, so its count is raised here to match the stored
  // record.
  ++r->uses;
  return r;
}

// The row goes first, so a failed delete leaves the record in memory. False means that no record
// had this id.
expected<bool, server::Error> revoke(InviteStore& s, std::int64_t id) {
  if (s.db) {
    KORVAN_TRY(s.db->query(kRevoke, {id}));
  }
  return std::erase_if(s.records, [&](const InviteRecord& r) { return r.id == id; }) > 0;
}

void channels_removed(InviteStore& s, const std::vector<std::uint32_t>& ids) {
  for (auto& r : s.records) {
    // Invites already in the lobby are skipped even if ids lists it, which avoids a pointless
    // write.
    if (r.channel == server::kLobby || std::find(ids.begin(), ids.end(), r.channel) == ids.end()) continue;
    r.channel = server::kLobby;
    if (s.db) {
      if (auto q = s.db->query(kSetChannel, {r.id, std::int64_t{r.channel}}); !q)
        SPDLOG_WARN("saving invite channel failed: {}", q.error().text());
    }
  }
}

}  // namespace korvan::invites
