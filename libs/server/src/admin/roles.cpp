// Ranks' names, colours and rights, custom roles, and who holds them. Every
// change ends with the new role table to everybody and fresh rights.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "groups.hpp"
#include "korvan/base/unicode.hpp"
#include "korvan/server/core/ai_rights.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/records/answers.hpp"
#include "korvan/server/records/common.hpp"
#include "korvan/server/records/roles.hpp"
#include "korvan/server/session/session.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

using server::State;
namespace rec = server::records;

using roles::kMaxCustomRoles;
// normalized falls back to this when the given colour is empty after trimming.
constexpr std::string_view kDefaultColor = "#7EE787";

// Takes the store's lock only for the search, so the answer describes that moment; the callers
// take the lock again for their own work.
bool role_exists(Server& s, std::uint32_t id) {
  return s.with_store([&](store::Store& st) {
    return std::any_of(st.custom_roles.begin(), st.custom_roles.end(), [&](auto& r) { return r.id == id; });
  });
}

// Trimmed name, upper-case colour ("#7EE787" when none), or the refusal.
expected<rec::CustomRole, AdminError> normalized(rec::CustomRole r) {
  r.name = std::string(trim_white_space(r.name));
  r.color = text::upper(trim_white_space(r.color));
  if (r.color.empty()) r.color = kDefaultColor;
  // The check comes after the trimming and the default, so a name of spaces only is judged as an
  // empty one, and a missing colour is judged as the default.
  if (!text::valid_channel_name(r.name) || !roles::valid_color(r.color))
    return fail(Code::invalid, "invalid name or colour");
  return r;
}

// The on flag tells a role given from a role taken away; the command for connected people and the
// one by fingerprint share this form.
json::Value name_role_on(const std::string& name, std::uint32_t role, bool on) {
  return rec::PersonChange{.name = name, .role = role, .on = on}.to_json();
}

// Ranks, custom roles, holders and members are read under one store lock, so the four lists agree
// with each other. The newcomers' rank and the admit flag come from the config snapshot taken just
// before it.
Result list(Server& s) {
  auto config = s.config();
  return s.with_store([&](store::Store& st) -> Result {
    std::vector<rec::RankRole> ranks;
    for (auto& r : st.ranks) ranks.push_back({r.id, r.name, r.color, proto::Rights{r.rights}});
    std::vector<rec::CustomRole> custom;
    for (auto& r : st.custom_roles) custom.push_back({r.id, r.name, r.color, proto::Rights{r.rights}});
    std::vector<rec::MemberRoles> tagged;
    for (auto& m : store::list_member_roles(st)) tagged.push_back({m.fingerprint, m.name, m.roles});
    std::vector<rec::MemberRecord> members;
    for (auto& m : store::list_members(st)) members.push_back({m.fingerprint, m.name, m.role});
    return rec::RolesAnswer{std::move(ranks),          std::move(custom),       std::move(tagged),
                            std::move(members),        config->newcomer_role, config->admit_required}
        .to_json();
  });
}

// Name, colour and rights are each optional, and one left out reaches the store as nullopt.
// Everything is checked before the store is touched, so a refusal changes nothing.
Result edit(Ctx& ctx, const Command::RoleEdit& a) {
  auto& s = ctx.server;
  std::optional<proto::Rights> rights;
  if (a.rights) {
    auto r = rec::rights::from_names(*a.rights);
    if (!r) return fail(Code::invalid, r.error().text());
    // Rank 3 may still get a new name or colour, since this refusal applies only when rights are
    // given. Role 3 with just a colour goes on to the store; role 3 with a list of rights stops
    // here.
    if (a.role >= 3) return fail(Code::invalid, "the Final Boss always has every right");
    rights = *r;
  }
  std::optional<std::string> name;
  if (a.name) name = std::string(trim_white_space(*a.name));
  // Ranks run from 0 to 3, so 4 is refused. The name is checked in its trimmed form, the same one
  // that is stored and recorded.
  if (a.role > 3 || (name && !text::valid_channel_name(*name)) || (a.color && !roles::valid_color(*a.color)))
    return fail(Code::invalid, "invalid role, name or colour");
  auto w = s.with_store([&](store::Store& st) {
    return store::edit_rank(st, a.role, name, a.color,
                            rights ? std::optional<std::uint64_t>(rights->bits) : std::nullopt);
  });
  if (!w) return unexpected(AdminError::store(w.error()));
  publish_roles(s);
  record_change(ctx, rec::RoleEdit{a.role, name, a.color, rights}.to_json());
  return empty_object();
}

Result create(Ctx& ctx, const rec::CustomRole& given) {
  auto& s = ctx.server;
  auto r = normalized(given);
  if (!r) return unexpected(r.error());
  auto made = s.with_store([&](store::Store& st) -> expected<store::CustomRole, AdminError> {
    // Counted under the same lock as the insert, so two admins creating at once cannot both take
    // the last free place.
    if (st.custom_roles.size() >= kMaxCustomRoles) return fail(Code::invalid, "too many roles");
    auto m = store::create_custom_role(st, {0, r->name, r->color, r->rights.bits});
    if (!m) return unexpected(AdminError::store(m.error()));
    return *m;
  });
  if (!made) return unexpected(made.error());
  publish_roles(s);
  // The id comes from the row the store returned, not from the 0 passed in, and the answer carries
  // the same id back to the admin.
  record_change(ctx, rec::RoleChange{made->id, made->name}.to_json());
  return rec::Created{made->id}.to_json();
}

Result update(Ctx& ctx, const rec::CustomRole& given) {
  auto& s = ctx.server;
  auto r = normalized(given);
  if (!r) return unexpected(r.error());
  // The result has two layers: an error means the store failed, while false inside a good result
  // means that no role has this id.
  auto saved = s.with_store([&](store::Store& st) {
    return store::update_custom_role(st, {r->id, r->name, r->color, r->rights.bits});
  });
  if (!saved) return unexpected(AdminError::store(saved.error()));
  if (!*saved) return fail(Code::not_found, "no such role");
  publish_roles(s);
  record_change(ctx, r->to_json());
  return empty_object();
}

// The role leaves the store first, then the State, then the channels that name it. A store failure
// or an unknown id returns before the State is touched.
Result remove(Ctx& ctx, std::uint32_t id) {
  auto& s = ctx.server;
  auto deleted = s.with_store([&](store::Store& st) { return store::delete_custom_role(st, id); });
  if (!deleted) return unexpected(AdminError::store(deleted.error()));
  if (!*deleted) return fail(Code::not_found, "no such role");
  s.with_state([&](State& st) {
    state::drop_custom_role(st, id);
    // The ids are gathered first and the channels changed in a second loop, so the table is not
    // modified while it is being walked.
    std::vector<std::uint32_t> changed;
    for (auto& [cid, e] : st.channels().all()) {
      const auto& allowed = e.info.allowed_roles;
      if (std::find(allowed.begin(), allowed.end(), id) != allowed.end()) changed.push_back(cid);
    }
    for (auto cid : changed) {
      const auto* e = st.channels().find(cid);
      // A copy, because the channel's own list is replaced through set_channel_options. With role
      // 7 deleted, a list of 5, 7, 9 becomes 5, 9.
      auto roles = e->info.allowed_roles;
      std::erase(roles, id);
      // The options are set together, so the password hash, lowest rank and chat flag are passed
      // back with their present values; leaving one out would change it.
      state::set_channel_options(st, cid, {e->password_hash, e->info.min_role, roles, e->info.chat_off});
      // The channel is looked up again so that clients receive the info as it stands after the
      // change.
      state::broadcast(st, proto::ChannelUpsert{st.channels().find(cid)->info, ""});
    }
  });
  // Called after the State lock is released, since publish_roles takes the store's lock and then
  // the State's own.
  publish_roles(s);
  auto saved = save_channels(s);
  // The role is gone whether or not the channel part was saved: always recorded.
  record_change(ctx, rec::RoleChange{id, std::nullopt}.to_json());
  // A failed channel save is reported only now, after the role table was sent and the deletion
  // recorded.
  if (!saved) return unexpected(saved.error());
  return empty_object();
}

Result member_custom_role(Server& s, std::string_view actor, const Command::MemberCustomRole& a) {
  if (!role_exists(s, a.role)) return fail(Code::not_found, "no such role");
  // Fingerprints are compared as exact text below, so spaces and lower case from the admin are
  // removed first.
  auto fp = text::upper(trim_white_space(a.fingerprint));
  auto connected = s.with_state([&](State& st) -> std::optional<std::uint32_t> {
    auto ids = st.sessions().ids();
    // Sorted so that the choice is repeatable: if one key is connected as sessions 12 and 4,
    // session 4 is used.
    std::sort(ids.begin(), ids.end());
    for (auto id : ids)
      if (store::key_fingerprint(st.sessions().find(id)->user.identity_key) == fp) return id;
    return std::nullopt;
  });
  std::string name;
  std::optional<server::Error> failure;
  if (connected) {
    name = session::set_custom_role(s, *connected, a.role, a.on, &failure).value_or("");
  } else {
    // Nobody connected has this key, so the store alone is changed. The lookup of the key, the
    // name and the write share one lock, and an unknown fingerprint stops before the write.
    auto stored = s.with_store([&](store::Store& st) -> expected<std::string, AdminError> {
      auto key = store::key_for_fingerprint(st, fp);
      if (!key) return fail(Code::not_found, "unknown fingerprint");
      // The name kept with the person's custom roles wins over the one in the member list; it
      // stays empty when neither has an entry.
      std::string n;
      if (auto it = st.member_roles.find(*key); it != st.member_roles.end())
        n = it->second.name;
      else if (auto m = st.members.find(*key); m != st.members.end())
        n = m->second.name;
      auto w = store::set_member_role(st, *key, a.role, n, a.on);
      if (!w) return unexpected(AdminError::store(w.error()));
      return n;
    });
    if (!stored) return unexpected(stored.error());
    name = *stored;
  }
  return recorded(s, actor, "user.custom_role", name_role_on(name, a.role, a.on), failure);
}

}  // namespace

// Works out the rights of connected people anew from the present tables. It must run after each
// change to ranks or custom roles, which is why publish_roles ends with it.
void refresh_rights(Server& s) {
  auto ai = ai::participant_rights(*s.config());
  // The tables copied first: the State lock never waits for the store's.
  auto table = s.with_store([](store::Store& st) {
    // Only the ranks and custom roles are filled in; the other tables of this temporary store stay
    // empty.
    store::Store t;
    t.ranks = st.ranks;
    t.custom_roles = st.custom_roles;
    return t;
  });
  s.with_state([&](State& st) { state::refresh_rights(st, table, ai); });
}

// The one way out for edit, create, update and remove: builds the role table under the store's
// lock, sends it under the State's, then refreshes the rights. Call it with neither lock held, and
// after the store has changed.
void publish_roles(Server& s) {
  auto color = s.config()->ai_role_color;
  auto table = s.with_store([&](store::Store& st) { return store::role_table(st, color); });
  s.with_state([&](State& st) { state::broadcast(st, table); });
  refresh_rights(s);
}

Result on(Ctx& ctx, const Command::Roles&) { return list(ctx.server); }

Result on(Ctx& ctx, const Command::RoleEdit& a) { return edit(ctx, a); }

Result on(Ctx& ctx, const Command::RoleCreate& a) { return create(ctx, a.role); }

Result on(Ctx& ctx, const Command::RoleUpdate& a) { return update(ctx, a.role); }

Result on(Ctx& ctx, const Command::RoleDelete& a) { return remove(ctx, a.id); }

Result on(Ctx& ctx, const Command::UserCustomRole& a) {
  auto& s = ctx.server;
  // Checked before the session, so an unknown role is reported as such even when the user is not
  // connected either.
  if (!role_exists(s, a.role)) return fail(Code::not_found, "no such role");
  std::optional<server::Error> failure;
  auto name = session::set_custom_role(s, a.session, a.role, a.on, &failure);
  if (!name) return fail(Code::not_found, "user is not connected");
  return recorded(ctx, name_role_on(*name, a.role, a.on), failure);
}

// Passes the actor separately because member_custom_role takes the server and the actor rather
// than the whole context.
Result on(Ctx& ctx, const Command::MemberCustomRole& a) { return member_custom_role(ctx.server, ctx.actor, a); }


}  // namespace korvan::admin
