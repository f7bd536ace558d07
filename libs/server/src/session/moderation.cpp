// The operations by which one person acts on another, shared by the
// requests and the administration. They check no rights.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>

#include "common.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::session {

// Must be called with the State held, as it takes State& and looks the session up itself. An
// unknown target yields nullopt and nothing is sent. Otherwise the returned display name is the
// copy taken before the person is sent away, so callers can still put it in their records.
std::optional<std::string> kick(State& s, std::uint32_t target, std::string_view reason) {
  const auto* e = s.sessions().find(target);
  if (!e) return std::nullopt;
  std::string name = e->user.display_name;
  // The link and the close text are copied into the deferred step, because the session entry may
  // be gone by the time that step runs. The Kick message is sent first and the closing is left to
  // later, so the person can still be told the reason. With reason "spam" the close text is
  // "kicked: spam"; with an empty reason it is just "kicked".
  Link link = e->link;
  std::string close_text = reason.empty() ? std::string("kicked") : "kicked: " + std::string(reason);
  state::send(s, target, 0, proto::Kick{target, std::string(reason), false});
  if (link) s.later([link, close_text] { link::close(link, 4, close_text); });
  return name;
}

// Works in three steps: copy what is needed under the State, write the ban with the State
// released, then take the State again to kick. It therefore must not be called by code that
// already holds the State. The result is nullopt only when the target was not connected at the
// start; a failed save is reported through store_failure, which may be null.
std::optional<Banned> ban(Server& server, std::uint32_t target, std::string_view reason, std::uint64_t until_unix,
                          bool by_ip, std::optional<server::Error>* store_failure) {
  struct Person {
    Banned banned;
    Bytes key;
    std::optional<std::string> ip;
  };
  auto person = server.with_state([&](State& s) -> std::optional<Person> {
    const auto* e = s.sessions().find(target);
    if (!e) return std::nullopt;
    // The ban covers the address only if that was asked for, the person is not connected through a
    // relay and the address is known. The returned by_ip tells what was done, which can differ
    // from what was requested.
    Person p{{e->user.display_name, by_ip && !e->via_relay && !e->ip.empty()}, e->user.identity_key, std::nullopt};
    if (p.banned.by_ip) p.ip = e->ip;
    return p;
  });
  if (!person) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Seconds become milliseconds, and the limit is tested before multiplying so that the product
  // cannot overflow. 1700000000 becomes 1700000000000, while anything above 9223372036854775 is
  // held at the largest int64.
  std::int64_t until_ms =
      until_unix > static_cast<std::uint64_t>(kMax) / 1000 ? kMax : static_cast<std::int64_t>(until_unix * 1000);
  // Written with the State lock released: server.db may be slow.
  auto saved = server.with_store([&](store::Store& st) {
    return store::add_ban(st, person->key, person->ip, person->banned.name, std::string(reason), until_ms);
  });
  // An unsaved ban still sends the person away.
  if (!saved) {
    SPDLOG_WARN("saving ban failed: {}", saved.error().text());
    if (store_failure) *store_failure = saved.error();
  }
  std::string text = reason.empty() ? std::string("banned") : "banned: " + std::string(reason);
  server.with_state([&](State& s) {
    const auto* e = s.sessions().find(target);
    // The State was released during the save, so the session is looked up again and its identity
    // key compared. Without this, a session that ended meanwhile, or an id now held by somebody
    // else, could lead to the wrong person being kicked.
    if (e && e->user.identity_key == person->key) kick(s, target, text);
  });
  SPDLOG_INFO("banned session={} name={} by_ip={}", target, person->banned.name, person->banned.by_ip);
  return person->banned;
}

namespace {

// The ranks and custom roles that rights are computed from, copied under the
// store lock alone, so that no State lock waits for a store held across a
// database write.
store::Store rights_table(Server& server) {
  return server.with_store([](store::Store& st) {
    // Only these two lists are filled in; the rest of the Store keeps its defaults, so the copy
    // serves for working out rights and nothing else.
    store::Store t;
    t.ranks = st.ranks;
    t.custom_roles = st.custom_roles;
    return t;
  });
}

// Runs after the live change has been made. A failed write is logged and handed to store_failure,
// but the live change stays.
template <class Write>
void save_member(Server& server, Write&& write, std::optional<server::Error>* store_failure) {
  auto w = server.with_store(std::forward<Write>(write));
  if (w) return;
  SPDLOG_WARN("saving role failed: {}", w.error().text());
  if (store_failure) *store_failure = w.error();
}

}  // namespace

std::optional<std::string> admit(Server& server, std::uint32_t target, std::uint32_t rank,
                                 std::optional<server::Error>* store_failure) {
  // Held across both the live change and the store write, so that two role changes for one person
  // reach the store in the order in which they took effect.
  std::lock_guard order(server.member_save);
  auto table = rights_table(server);
  auto roles = store::role_table(table, server.config()->ai_role_color);
  auto user = server.with_state([&](State& s) { return state::admit(s, target, rank, table, roles); });
  if (!user) return std::nullopt;
  save_member(
      server, [&](store::Store& st) { return store::upsert_member(st, user->identity_key, user->display_name, rank); },
      store_failure);
  SPDLOG_INFO("admitted session={} role={}", target, rank);
  return user->display_name;
}

std::optional<std::string> set_role(Server& server, std::uint32_t target, std::uint32_t rank,
                                    std::optional<server::Error>* store_failure) {
  std::lock_guard order(server.member_save);
  auto table = rights_table(server);
  auto user = server.with_state([&](State& s) { return state::set_rank(s, target, rank, table); });
  if (!user) return std::nullopt;
  save_member(
      server, [&](store::Store& st) { return store::upsert_member(st, user->identity_key, user->display_name, rank); },
      store_failure);
  return user->display_name;
}

std::optional<std::string> set_custom_role(Server& server, std::uint32_t target, std::uint32_t role, bool on,
                                           std::optional<server::Error>* store_failure) {
  std::lock_guard order(server.member_save);
  auto table = rights_table(server);
  auto user = server.with_state([&](State& s) -> std::optional<proto::UserState> {
    const auto* e = s.sessions().find(target);
    if (!e) return std::nullopt;
    auto held = e->user.custom_roles;
    // Erasing first keeps the list free of duplicates when a role already held is switched on.
    // From {2, 5, 9}, role 5 on gives {2, 9}, then {2, 9, 5}, then sorted {2, 5, 9}; role 5 off
    // leaves {2, 9}.
    std::erase(held, role);
    if (on) held.push_back(role);
    std::sort(held.begin(), held.end());
    return state::set_custom_roles(s, target, std::move(held), table);
  });
  if (!user) return std::nullopt;
  save_member(
      server,
      [&](store::Store& st) { return store::set_member_role(st, user->identity_key, role, user->display_name, on); },
      store_failure);
  return user->display_name;
}

}  // namespace korvan::session
