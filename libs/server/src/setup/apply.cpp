// Carrying out a setup import: each planned step as one admin command, the
// ids it names looked up as the earlier steps left the server.
#include <type_traits>

#include "korvan/server/admin/command_args.hpp"
#include "korvan/server/core/server.hpp"
#include "korvan/server/records/text.hpp"
#include "korvan/server/setup/files.hpp"
#include "korvan/server/setup/plan.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::exchange {
namespace {

using admin::AdminError;
using admin::Command;
using Code = AdminError::Kind;

// Command::RoleEdit takes rights as a list of names, while the plan holds them as a set.
std::vector<std::string> right_names(proto::Rights r) {
  std::vector<std::string> out;
  for (auto n : proto::Rights::names(r)) out.emplace_back(n);
  return out;
}

server::records::CustomRole custom(std::uint32_t id, const std::string& name, const std::string& color,
                                   proto::Rights rights) {
  return {id, name, color, rights};
}

// Turns one planned step into the admin command that carries it out. Ids are looked up here and
// not in the plan, because a channel or role may exist only once an earlier step has run. It must
// therefore be called right before its command is executed, not for the whole list in advance. A
// path or role name that is not found ends the step with that lookup's error.
expected<Command, AdminError> command_for(server::Server& s, const ImportOp& op) {
  auto by_path = [&](const std::string& path) { return channel_by_path(s.state(), path); };
  return std::visit(
      [&](const auto& o) -> expected<Command, AdminError> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ImportOp::RankEdit>) {
          Command::RoleEdit a;
          a.role = o.rank;
          a.name = o.name;
          a.color = o.color;
          // Rights left out of the step stay unset in the command, which keeps "not given" apart
          // from an empty list.
          if (o.rights) a.rights = right_names(*o.rights);
          return Command(Command::Variant{a});
        } else if constexpr (std::is_same_v<T, ImportOp::RoleCreate>) {
          // A new role has no id yet, so 0 is passed in its place.
          return Command(Command::Variant{Command::RoleCreate{custom(0, o.name, o.color, o.rights)}});
        } else if constexpr (std::is_same_v<T, ImportOp::RoleUpdate>) {
          return Command(Command::Variant{Command::RoleUpdate{custom(o.id, o.name, o.color, o.rights)}});
        } else if constexpr (std::is_same_v<T, ImportOp::RoleDelete>) {
          return Command(Command::Variant{Command::RoleDelete{o.id}});
        } else if constexpr (std::is_same_v<T, ImportOp::ChannelDelete>) {
          return Command(Command::Variant{Command::ChannelDelete{o.id}});
        } else if constexpr (std::is_same_v<T, ImportOp::ChannelRename>) {
          return Command(Command::Variant{Command::ChannelRename{o.id, o.name}});
        } else if constexpr (std::is_same_v<T, ImportOp::ChannelCreate>) {
          // The last slash splits parent from name: "Games/Chess" looks up "Games" and creates
          // "Chess" under its id, while "Lobby" has no slash and gets parent 0. The parent must
          // already exist, so its own create step has to come earlier.
          auto slash = o.path.rfind('/');
          std::uint32_t parent = 0;
          if (slash != std::string::npos) {
            auto id = by_path(o.path.substr(0, slash));
            if (!id) return unexpected(id.error());
            parent = *id;
          }
          auto name = slash == std::string::npos ? o.path : o.path.substr(slash + 1);
          return Command(Command::Variant{Command::ChannelCreate{name, parent}});
        } else if constexpr (std::is_same_v<T, ImportOp::ChannelPassword>) {
          auto id = by_path(o.path);
          if (!id) return unexpected(id.error());
          return Command(Command::Variant{Command::ChannelPassword{*id, o.password}});
        } else if constexpr (std::is_same_v<T, ImportOp::ChannelMinRank>) {
          auto id = by_path(o.path);
          if (!id) return unexpected(id.error());
          return Command(Command::Variant{Command::ChannelMinRole{*id, o.rank}});
        } else if constexpr (std::is_same_v<T, ImportOp::ChannelRoles>) {
          auto id = by_path(o.path);
          if (!id) return unexpected(id.error());
          std::vector<std::uint32_t> ids;
          // One unknown role name fails the whole step, so a channel is not given a shortened
          // list.
          for (const auto& n : o.roles) {
            auto r = role_by_name(s, n);
            if (!r) return unexpected(r.error());
            ids.push_back(r->id);
          }
          return Command(Command::Variant{Command::ChannelRoles{*id, std::move(ids)}});
        } else if constexpr (std::is_same_v<T, ImportOp::MemberRank>) {
          // The names cross over here: a MemberRank step becomes the MemberRole command, and a
          // MemberRole step becomes MemberCustomRole.
          return Command(Command::Variant{Command::MemberRole{o.key, o.name, o.rank}});
        } else if constexpr (std::is_same_v<T, ImportOp::MemberRole>) {
          auto r = role_by_name(s, o.role);
          if (!r) return unexpected(r.error());
          return Command(Command::Variant{Command::MemberCustomRole{o.fingerprint, r->id, o.on}});
        } else if constexpr (std::is_same_v<T, ImportOp::MedalGive>) {
          Command::MedalGive a;
          a.fingerprint = o.fingerprint;
          a.name = o.name;
          a.title = o.title;
          a.icon = o.icon;
          a.event = o.event;
          a.given_by = o.given_by;
          a.date_ms = o.date_ms;
          return Command(Command::Variant{a});
        } else {
          // A new kind of step without a branch of its own stops the build here instead of being
          // treated as a medal removal.
          static_assert(std::is_same_v<T, ImportOp::MedalTake>);
          Command::MedalTake a;
          a.id = o.id;
          return Command(Command::Variant{a});
        }
      },
      op.step);
}

}  // namespace

// An exact match anywhere in the tree wins over one that differs in case. With "lobby" and "Lobby"
// both present, "Lobby" finds the second even if the first comes earlier in the tree; "LOBBY"
// finds whichever comes first.
std::optional<std::uint32_t> channel_in(const server::ChannelTree& tree, std::string_view path) {
  for (const auto& [id, e] : tree.all())
    if (tree.path(id) == path) return id;
  // Planning matched paths ignoring ASCII case; so do the steps.
  for (const auto& [id, e] : tree.all())
    if (equal_ignoring_ascii_case(tree.path(id), path)) return id;
  return std::nullopt;
}

expected<std::uint32_t, AdminError> channel_by_path(server::SharedState& state, std::string_view path) {
  // Only the id leaves the state, so nothing returned refers to the tree after the call.
  auto id = state.with([&](server::State& st) { return channel_in(st.channels(), path); });
  if (!id) return unexpected(AdminError::of(Code::not_found, "no channel " + std::string(path)));
  return *id;
}

expected<store::CustomRole, AdminError> role_by_name(server::Server& server, std::string_view name) {
  // Returns a copy of the role, since the list may change once the store is let go. The cheap
  // ASCII comparison runs over all roles before full lower-casing is tried, so an ASCII-only match
  // wins over an earlier role that matches only in full lower case.
  auto role = server.with_store([&](store::Store& st) -> std::optional<store::CustomRole> {
    for (const auto& r : st.custom_roles)
      if (equal_ignoring_ascii_case(r.name, name)) return r;
    // Member steps carry the name in full lower case: "Ünï" must find "ünï".
    const auto lower = text::lower(name);
    for (const auto& r : st.custom_roles)
      if (text::lower(r.name) == lower) return r;
    return std::nullopt;
  });
  if (!role) return unexpected(AdminError::of(Code::not_found, "no role " + std::string(name)));
  return *role;
}


namespace {
std::vector<server::records::SetupChangeLine> change_lines(const std::vector<SetupChange>& changes) {
  std::vector<server::records::SetupChangeLine> out;
  out.reserve(changes.size());
  for (const auto& c : changes) out.push_back({c.action, c.detail, c.kind, c.name});
  return out;
}
}  // namespace

json::Value changes_json(const std::vector<SetupChange>& changes) {
  return json::to_value(change_lines(changes), json::Layout::answer);
}

// Planning comes first and reports all its errors together, one per line, before anything is
// changed. A dry run returns the same list of changes with applied set to false.
admin::Result apply(server::Server& server, std::string_view actor, const Setup& setup, bool dry_run) {
  auto p = plan(server, setup);
  if (!p.errors.empty()) {
    std::string text;
    for (const auto& e : p.errors) text += (text.empty() ? "" : "\n") + e;
    return unexpected(AdminError::of(Code::invalid, std::move(text)));
  }
  auto answer = [&](bool applied) { return server::records::SetupAnswer{applied, change_lines(p.changes)}.to_json(); };
  if (dry_run) return answer(false);
  // Steps run in plan order, each as its own command under the actor's name. The first failure
  // ends the import: steps already carried out are not undone here, and the setup.import record is
  // not written.
  for (const auto& op : p.ops) {
    auto command = command_for(server, op);
    if (!command) return unexpected(std::move(command.error()));
    auto done = admin::execute_as(actor, server, std::move(*command));
    if (!done) return unexpected(std::move(done.error()));
  }
  // Written once after the last step, with the number of planned changes, which need not equal the
  // number of commands run.
  admin::record_change(server, actor, "setup.import", server::records::SetupImported{p.changes.size()}.to_json());
  return answer(true);
}

}  // namespace korvan::exchange
