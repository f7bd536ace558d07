/*
 * Answers the AI's questions about a running server and passes its commands and log entries on.
 * Apart from run_command, which hands server_ on, each method locks server_ and holds the result
 * for the length of the call; once the server is gone, lookups give an empty answer or false and
 * record does nothing. Sessions and channels are read through with_state, custom roles through
 * with_store, and entries found there are used inside the callback only.
 */
#include "korvan/server/ai/host.hpp"

#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/store/store.hpp"

namespace korvan::ai {
namespace {

// Folds only A to Z, so "Lobby" equals "LOBBY" while bytes outside ASCII must match exactly. The
// sizes are compared first because std::equal gets no end for b and would read past a shorter one.
bool same_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

std::optional<Person> AiHost::person(std::uint32_t session, ByteSpan identity_key) const {
  auto s = server_.lock();
  if (!s) return std::nullopt;
  return s->with_state([&](server::State& st) -> std::optional<Person> {
    const auto* e = st.sessions().find(session);
    // The session number alone is not enough: the entry must also carry the caller's key, so a
    // number that now belongs to somebody else gives nullopt, not that person's name and rights.
    if (!e || !std::ranges::equal(e->user.identity_key, identity_key)) return std::nullopt;
    return Person{e->user.display_name, e->rights, session, e->user.role};
  });
}

std::optional<RankOf> AiHost::rank_of(std::uint32_t session) const {
  auto s = server_.lock();
  if (!s) return std::nullopt;
  return s->with_state([&](server::State& st) -> std::optional<RankOf> {
    const auto* e = st.sessions().find(session);
    if (!e) return std::nullopt;
    // Being the owner depends on the key, not on the role; with no owner_key set, nobody is the
    // owner.
    return RankOf{e->user.role, s->owner_key && *s->owner_key == e->user.identity_key};
  });
}

bool AiHost::kicked_recently(std::uint32_t session) const {
  auto s = server_.lock();
  return s && s->with_state([&](server::State& st) { return state::was_kicked_recently(st, session); });
}

admin::Result AiHost::run_command(std::string_view actor, const json::Value& command) const {
  return admin::ServerAccess(server_).run_command(actor, command);
}

void AiHost::record(std::string_view who, std::string action, json::Value detail) const {
  if (auto s = server_.lock()) admin::record_change(*s, who, std::move(action), std::move(detail));
}

std::vector<PersonView> AiHost::people() const {
  auto s = server_.lock();
  if (!s) return {};
  return s->with_state([&](server::State& st) {
    const auto now = st.clock().now();
    std::vector<PersonView> out;
    for (const auto& [id, e] : st.sessions().all()) {
      const auto& u = e.user;
      const auto last = e.counters.last_active;
      // A last_active of zero or one ahead of now counts as 0 seconds idle, which also keeps a
      // negative difference out of the unsigned cast.
      const std::uint64_t idle =
          last.time_since_epoch().count() != 0 && now > last
              ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - last).count())
              : 0;
      out.push_back({u.identity_key, u.display_name, idle, id, u.channel, u.waiting, u.self_mute || u.self_deaf, u.bot});
    }
    std::sort(out.begin(), out.end(), [](const PersonView& a, const PersonView& b) { return a.session < b.session; });
    return out;
  });
}

std::optional<std::uint32_t> AiHost::channel_by_name(std::string_view text) const {
  auto s = server_.lock();
  if (!s) return std::nullopt;
  const std::string_view wanted = trim_white_space(text);
  return s->with_state([&](server::State& st) -> std::optional<std::uint32_t> {
    for (const auto& [id, e] : st.channels().all())
      if (same_ascii_case(state::channel_path(st, id), wanted)) return id;
    return std::nullopt;
  });
}

std::optional<std::uint64_t> AiHost::role_rights(std::uint32_t role) const {
  auto s = server_.lock();
  if (!s) return std::nullopt;
  return s->with_store([&](store::Store& st) -> std::optional<std::uint64_t> {
    // An id that is not among the custom roles gives nullopt, which differs from a custom role
    // whose rights are 0.
    for (const auto& r : st.custom_roles)
      if (r.id == role) return r.rights;
    return std::nullopt;
  });
}

}  // namespace korvan::ai
