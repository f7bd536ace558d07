// A person's rank and custom roles, and the rights that follow from them.
#include <algorithm>

#include "korvan/server/store/store.hpp"
#include "state_access.hpp"

namespace korvan::state {

using server::StateAccess;

// Changes the rank and keeps the custom roles. Rights depend on both, so they are worked out again
// and stored in the same change_entry call as the rank.
std::optional<proto::UserState> set_rank(State& s, std::uint32_t session, std::uint32_t rank,
                                         const store::Store& table) {
  auto& sessions = StateAccess::sessions(s);
  const auto* e = sessions.find(session);
  if (!e) return std::nullopt;
  const auto rights = store::rights_for(table, rank, e->user.custom_roles);
  sessions.change_entry(session, [&](server::SessionEntry& x) {
    x.user.role = rank;
    x.rights = rights;
  });
  auto user = sessions.find(session)->user;
  broadcast(s, user);
  return user;
}

std::optional<proto::UserState> set_custom_roles(State& s, std::uint32_t session, std::vector<std::uint32_t> held,
                                                 const store::Store& table) {
  auto& sessions = StateAccess::sessions(s);
  const auto* e = sessions.find(session);
  if (!e) return std::nullopt;
  // Must come before the change below, which moves held into the entry and leaves nothing
  // dependable to compute from.
  const auto rights = store::rights_for(table, e->user.role, held);
  sessions.change_entry(session, [&](server::SessionEntry& x) {
    x.user.custom_roles = std::move(held);
    x.rights = rights;
  });
  auto user = sessions.find(session)->user;
  broadcast(s, user);
  return user;
}

// Lets a waiting person in. It returns nothing for an unknown session or one that is not waiting,
// so a second call for the same person has no effect.
std::optional<proto::UserState> admit(State& s, std::uint32_t session, std::uint32_t rank, const store::Store& table,
                                      const proto::RoleTable& roles) {
  auto& sessions = StateAccess::sessions(s);
  const auto* e = sessions.find(session);
  if (!e || !e->user.waiting) return std::nullopt;
  const auto rights = store::rights_for(table, rank, e->user.custom_roles);
  sessions.change_entry(session, [&](server::SessionEntry& x) {
    x.user.waiting = false;
    x.user.role = rank;
    x.user.channel = server::kLobby;
    x.rights = rights;
  });
  auto user = sessions.find(session)->user;
  send(s, session, 0, proto::AuthResult{session, rank, server::kLobby, false, ""});
  send(s, session, 0, roles);
  // Built after the entry was changed, so the tree already shows the person as admitted and in the
  // lobby.
  send(s, session, 0, channel_tree(s));
  broadcast(s, user, true, session);
  group::request(s, session, server::kLobby);
  // The lobby may be the target of a whisper, which the newcomer must now receive.
  refresh_whisper_routes(s);
  return user;
}

void drop_custom_role(State& s, std::uint32_t role) {
  auto& sessions = StateAccess::sessions(s);
  auto ids = sessions.ids();
  // Sorted so that the updates go out in ascending session order.
  std::sort(ids.begin(), ids.end());
  for (auto id : ids) {
    const auto& held = sessions.find(id)->user.custom_roles;
    if (std::find(held.begin(), held.end(), role) == held.end()) continue;
    // Takes the role off the list and leaves the stored rights as they are; refresh_rights is what
    // recomputes those for everybody.
    sessions.change_entry(id, [&](server::SessionEntry& e) { std::erase(e.user.custom_roles, role); });
    broadcast(s, sessions.find(id)->user);
  }
}

void refresh_rights(State& s, const store::Store& table, std::uint64_t ai) {
  auto& sessions = StateAccess::sessions(s);
  for (auto id : sessions.ids())
    sessions.change_entry(id, [&](server::SessionEntry& e) {
      // Bots get the ai bits on top of what their roles give: rights 0100 with ai 0011 make 0111.
      // For people the result comes from rank and custom roles alone.
      e.rights = store::rights_for(table, e.user.role, e.user.custom_roles) | (e.user.bot ? ai : 0);
    });
}

}  // namespace korvan::state
