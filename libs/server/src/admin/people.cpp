// The people connected and the bans: list, move, kick, admit, ban, lift.
// Every change goes through the sessions' own operations.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "groups.hpp"
#include "korvan/server/admin/lists.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/records/answers.hpp"
#include "korvan/server/session/session.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

using server::State;

// Trimmed before it is cut, so that leading blanks do not use up the 200 characters.
std::string shortened(std::string_view reason) { return truncate_chars(trim_white_space(reason), 200); }

std::uint64_t seconds_since(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then) {
  // A moment not yet reached counts as zero; a negative difference would turn into a huge unsigned
  // number. Otherwise part seconds are dropped, so 2.9 s gives 2.
  if (now <= then) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// Only the copying of rows happens under the State lock. Sorting by session and making the JSON
// work on the copies.
Result users(Server& s) {
  auto rows = s.with_state([](State& st) { return person_rows(st); });
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.person.session < b.person.session; });
  auto out = json::Value::array();
  for (auto& r : rows) out.push(person_json(std::move(r)));
  return out;
}

// An end time of 0 means the ban has no end, and a ban whose end equals `now` is already over.
std::vector<store::BanRecord> bans_in_force(const store::Store& st, std::int64_t now) {
  std::vector<store::BanRecord> out;
  for (auto& b : st.bans)
    if (b.until_ms == 0 || b.until_ms > now) out.push_back(b);
  // Newest first; being stable, the sort keeps bans made in the same millisecond in the store's
  // order.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.created_ms > b.created_ms; });
  return out;
}

json::Value ban_list(const std::vector<store::BanRecord>& bans) {
  std::vector<server::records::BanRecord> rows;
  for (auto& b : bans)
    rows.push_back({b.id, b.fingerprint, b.name, b.reason, {}, b.ip, b.until_ms, b.created_ms});
  return server::records::BanRecord::list_to_json(rows);
}

}  // namespace

// The fingerprint (a point check and a hash) is made after the State lock.
json::Value person_json(PersonRow row) {
  // Without a key of the right length there is nothing to hash, and the fingerprint stays as it
  // was.
  if (row.key_present) row.person.fingerprint = store::key_fingerprint(row.key);
  return row.person.to_json();
}

Result on(Ctx& ctx, const Command::Users&) { return users(ctx.server); }

Result on(Ctx& ctx, const Command::UserMove& a) {
  auto& s = ctx.server;
  // The checks and the move share one with_state call, so neither the channel nor the session can
  // vanish between them.
  auto moved = s.with_state([&](State& st) -> expected<std::string, AdminError> {
    if (!st.channels().contains(a.channel)) return fail(Code::not_found, "channel does not exist");
    const auto* e = st.sessions().find(a.session);
    if (!e) return fail(Code::not_found, "user is not connected");
    // Copied because the name is needed for the log and the record after the state is released,
    // when the entry may be gone.
    std::string name = e->user.display_name;
    state::move_person(st, a.session, a.channel);
    return name;
  });
  if (!moved) return unexpected(moved.error());
  SPDLOG_INFO("user moved by admin session={} name={} channel={}", a.session, *moved, a.channel);
  record_change(ctx, server::records::PersonChange{.name = *moved, .channel = a.channel}.to_json());
  return empty_object();
}

Result on(Ctx& ctx, const Command::UserKick& a) {
  auto& s = ctx.server;
  auto reason = shortened(a.reason);
  auto name = s.with_state([&](State& st) {
    // Noted before the kick and in the same hold of the state. It runs even for an unknown
    // session; only the result of kick tells whether someone was there.
    state::note_kicked(st, a.session);
    return session::kick(st, a.session, reason);
  });
  if (!name) return fail(Code::not_found, "user is not connected");
  SPDLOG_INFO("user kicked by admin session={} name={} reason={}", a.session, *name, reason);
  record_change(ctx, server::records::PersonChange{.name = *name, .reason = reason}.to_json());
  return empty_object();
}

Result on(Ctx& ctx, const Command::UserAdmit& a) {
  auto& s = ctx.server;
  // Checked before admit, so that a role outside the range lets nobody in.
  if (auto bad = rank_fault(a.role)) return unexpected(*bad);
  std::optional<server::Error> failure;
  // Two separate results: no name means nobody was waiting, while `failure` reports a save that
  // failed after the person was let in. The second case is still recorded.
  auto name = session::admit(s, a.session, a.role, &failure);
  if (!name) return fail(Code::not_found, "nobody is waiting with this session");
  return recorded(ctx, server::records::PersonChange{.name = *name, .role = a.role}.to_json(), failure);
}

Result on(Ctx& ctx, const Command::UserBan& a) {
  auto& s = ctx.server;
  auto reason = shortened(a.reason);
  // Filled when the ban took hold but could not be saved; `recorded` then writes the line and
  // answers with the failure.
  std::optional<server::Error> failure;
  auto banned = session::ban(s, a.session, reason, a.until_unix, a.by_ip, &failure);
  if (!banned) return fail(Code::not_found, "user is not connected");
  const server::records::PersonChange change{
      .name = banned->name, .reason = reason, .until_unix = a.until_unix, .by_ip = a.by_ip};
  return recorded(ctx, change.to_json(), failure);
}

Result on(Ctx& ctx, const Command::Bans&) {
  auto& s = ctx.server;
  auto now = s.clock->unix_ms();
  // The list is built inside the store call, from the same `now` for every ban.
  return s.with_store([&](store::Store& st) -> Result { return ban_list(bans_in_force(st, now)); });
}

Result on(Ctx& ctx, const Command::BanRemove& a) {
  auto& s = ctx.server;
  auto now = s.clock->unix_ms();
  // The name must be read before the removal, as the ban is gone afterwards. Only bans in force
  // are searched, while remove_ban goes by id alone, so the record may carry no name.
  auto name = s.with_store([&](store::Store& st) -> std::optional<std::string> {
    for (auto& b : bans_in_force(st, now))
      if (b.id == a.id) return b.name;
    return std::nullopt;
  });
  auto removed = s.with_store([&](store::Store& st) { return store::remove_ban(st, a.id); });
  if (!removed) return unexpected(AdminError::store(removed.error()));
  if (!*removed) return fail(Code::not_found, "no such ban");
  record_change(ctx, server::records::BanRemoved{a.id, name}.to_json());
  return empty_object();
}


// Call it while holding the state, as it reads the live sessions. The rows own their text and key,
// so they can be used after the state is released; the costly fingerprint is left to person_json.
std::vector<PersonRow> person_rows(const server::State& st) {
  auto now = st.clock().now();
  std::map<std::uint32_t, std::string> paths;
  std::vector<PersonRow> out;
  out.reserve(st.sessions().size());
  for (auto& [id, e] : st.sessions().all()) {
    // Each channel's path is worked out once: thirty people in one channel need a single
    // channel_path call.
    auto [path, fresh] = paths.try_emplace(e.user.channel);
    if (fresh) path->second = state::channel_path(st, e.user.channel);
    const auto& u = e.user;
    PersonRow r;
    // The row's key has a fixed size, so only an identity key of exactly that length is copied;
    // the flag tells person_json whether there is one.
    r.key_present = u.identity_key.size() == r.key.size();
    if (r.key_present) std::copy(u.identity_key.begin(), u.identity_key.end(), r.key.begin());
    auto& p = r.person;
    p.session = id;
    p.name = u.display_name;
    p.channel = u.channel;
    p.channel_name = path->second;
    p.role = u.role;
    p.custom_roles = u.custom_roles;
    p.medals.reserve(u.medals.size());
    for (auto& m : u.medals) p.medals.push_back({m.id, m.title, m.icon, m.event, m.date, m.given_by});
    p.waiting = u.waiting;
    p.muted = u.self_mute;
    p.deafened = u.self_deaf;
    // Someone without a link is not counted as a browser; with one, any kind other than Quic is.
    p.browser = e.link && e.link.kind() != Link::Kind::Quic;
    p.bot = u.bot;
    p.ip = e.ip;
    p.relay = e.via_relay;
    p.ping_ms = e.quality.rtt_ms;
    p.loss_permille = e.quality.loss_permille;
    p.connected_s = seconds_since(now, e.connected_at);
    // Counted from the last voice that arrived, or from the connection if none has. Connected for
    // 600 s with the last voice 20 s ago gives 20; never having spoken gives 600.
    p.idle_s = seconds_since(now, e.counters.voice_arrived_at.value_or(e.connected_at));
    p.seat = u.seat;
    p.talking = e.talking(now);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvan::admin
