// "access.list": every permanent channel with who may enter it and why, for
// a connected person, someone known by fingerprint, or nobody. Three
// snapshots one after the other: the person, the custom roles, the channels.
#include "korvan/server/store/store.hpp"
#include <algorithm>

#include "groups.hpp"
#include "korvan/server/records/admin.hpp"

namespace korvan::admin {
namespace {

// Tested against a subject's combined rights. Both bits lie inside the store's kStoredRightsMask
// (0x6ffff).
constexpr std::uint64_t kEnterLocked = 1u << 6;
constexpr std::uint64_t kSkipPassword = 1u << 7;

// Holds copies, so it stays usable after the state or store callback that filled it has returned.
struct Subject {
  std::string name;
  std::uint32_t rank = 0;
  std::vector<std::uint32_t> roles;
  std::uint64_t rights = 0;
};

// Three outcomes: an error when the named person can't be found, an empty optional when the
// command names nobody, else the filled subject. A session wins over a fingerprint when both are
// given.
expected<std::optional<Subject>, AdminError> subject(Server& s, const Command::Access& a) {
  if (a.session) {
    auto found = s.with_state([&](server::State& st) -> std::optional<Subject> {
      auto* e = st.sessions().find(*a.session);
      if (!e) return std::nullopt;
      // These are the rights the session entry holds at this moment; the fingerprint branch works
      // them out from the store instead.
      return Subject{e->user.display_name, e->user.role, e->user.custom_roles, e->rights};
    });
    if (!found) return unexpected(AdminError::of(Code::not_found, "user is not connected"));
    return found;
  }
  if (!a.fingerprint) return std::nullopt;
  auto found = s.with_store([&](store::Store& st) -> std::optional<Subject> {
    auto key = store::key_for_fingerprint(st, *a.fingerprint);
    if (!key) return std::nullopt;
    Subject p;
    auto member = st.members.find(*key);
    auto held = st.member_roles.find(*key);
    // An empty member name falls through to the name kept with the custom roles; with neither, the
    // name stays empty.
    if (member != st.members.end() && !member->second.name.empty())
      p.name = member->second.name;
    else if (held != st.member_roles.end())
      p.name = held->second.name;
    // The owner key counts as rank 3 whatever rank the member row holds.
    if (s.owner_key && *s.owner_key == *key) {
      p.rank = 3;
    } else if (member != st.members.end()) {
      p.rank = member->second.rank;
    } else {
      auto config = s.config();
      // Without a member row the person is rated like a newcomer: a configured role of 2 gives 2,
      // none configured gives 1 on a server with a password and 0 on one without.
      p.rank = config->newcomer_role ? *config->newcomer_role : (config->password_hash ? 1 : 0);
    }
    p.roles = store::custom_roles_of(st, *key);
    p.rights = store::rights_for(st, p.rank, p.roles);
    return p;
  });
  if (!found) return unexpected(AdminError::of(Code::not_found, "no rank or role for this key"));
  return found;
}

server::records::AccessEntry entry(const Subject& p, const proto::Channel& c) {
  static constexpr const char* kReasons[] = {"enter_locked", "role", "open", "rank_too_low", "no_role"};
  // The code doubles as the index into kReasons, so that array must keep the order of the check's
  // codes; 0 to 2 let the person in.
  auto outcome = access::check(p.rights, p.rank, p.roles, c.min_role, c.allowed_roles);
  bool allowed = outcome.code <= 2;
  bool via_role = (outcome.code == 0 || outcome.code == 1) && !outcome.matching.empty();
  server::records::AccessEntry out;
  out.allowed = allowed;
  // A matching role replaces the password: code 1 with matching {5} gives false, while code 2 on a
  // channel with a password gives true unless the person holds kSkipPassword.
  out.password = allowed && c.has_password && !(p.rights & kSkipPassword) && !via_role;
  out.why.reason = kReasons[outcome.code];
  if (outcome.code <= 1) out.why.via = outcome.matching;
  return out;
}

}  // namespace

Result on(Ctx& ctx, const Command::Access& a) {
  auto& s = ctx.server;
  auto person = subject(s, a);
  if (!person) return unexpected(std::move(person.error()));

  server::records::AccessAnswer out;
  s.with_store([&](store::Store& st) {
    for (auto& r : st.custom_roles) out.custom.push_back({r.id, r.name, r.color});
  });

  s.with_state([&](server::State& st) {
    // The pointers refer to entries of the live state, so the list is sorted and used up inside
    // this callback.
    std::vector<const server::ChannelEntry*> list;
    for (auto& [id, e] : st.channels().all())
      if (!e.info.temporary) list.push_back(&e);
    // One flat sort over the whole server, not per parent; channels of equal order keep the
    // sequence they had in the state.
    std::stable_sort(list.begin(), list.end(), [](auto* x, auto* y) { return x->info.order < y->info.order; });
    for (auto* e : list) {
      const auto& info = e->info;
      server::records::AccessChannel ch{info.id,
                                        info.parent,
                                        info.name,
                                        state::channel_path(st, info.id),
                                        info.min_role > 0 || !info.allowed_roles.empty(),
                                        info.min_role,
                                        info.has_password,
                                        info.allowed_roles,
                                        std::nullopt};
      // With no person asked about, the entry stays empty and the channel shows just its own
      // rules.
      if (*person) ch.entry = entry(**person, info);
      out.channels.push_back(std::move(ch));
    }
  });

  if (*person) {
    const auto& p = **person;
    out.person = server::records::AccessPerson{p.name, p.rank, p.roles, (p.rights & kEnterLocked) != 0};
  }
  return out.to_json();
}

}  // namespace korvan::admin
