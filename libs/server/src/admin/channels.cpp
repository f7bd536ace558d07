// Listing and shaping the channel tree. Changes reach everybody under the
// State lock; the record and the save of server.json come after it.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "groups.hpp"
#include "korvan/server/admin/lists.hpp"
#include "korvan/server/core/data_dir.hpp"
#include "korvan/server/records/answers.hpp"
#include "korvan/server/store/store.hpp"
#include "korvan/server/records/admin.hpp"
#include "korvan/server/records/audit.hpp"

namespace korvan::admin {
namespace {

using server::State;

// The State lock is held only while channel_counts copies; sorting and rendering work on the copy.
// The sort is stable, so channels with an equal order keep the sequence in which they were copied.
Result list(Server& s) {
  auto copy = s.with_state([](State& st) { return channel_counts(st); });
  std::stable_sort(copy.channels.begin(), copy.channels.end(),
                   [](auto& a, auto& b) { return a.order < b.order; });
  auto out = json::Value::array();
  // users has entries only for channels with somebody in them; indexing with the id of an empty
  // channel gives 0.
  for (auto& c : copy.channels) out.push(channel_json(c, copy.users[c.id]));
  return out;
}

}  // namespace

// The members are filled by position, so this list has to follow the declaration order of
// ChannelRecord.
json::Value channel_json(const proto::Channel& c, std::uint32_t users) {
  return server::records::ChannelRecord{c.id,           c.parent,        c.name,     c.temporary, c.has_password,
                                        c.min_role,     c.allowed_roles, c.chat_off, users}
      .to_json();
}

namespace {

// What a change hands out of the State lock: copies, so that callers can log and record without
// touching the live tree.
struct Changed {
  std::uint32_t id = 0;
  std::string name;
  proto::Channel info;
};

// Changes the options of one permanent channel and tells everybody.
expected<Changed, AdminError> change_options(Server& s, std::uint32_t id,
                                             const std::function<void(server::ChannelOptionsView&)>& f) {
  return s.with_state([&](State& st) -> expected<Changed, AdminError> {
    const auto* e = st.channels().find(id);
    if (!e || e->info.temporary) return fail(Code::not_found, "no such permanent channel");
    // The view starts from the current options, so f alters one of them and the others are written
    // back as they were.
    server::ChannelOptionsView o{e->password_hash, e->info.min_role, e->info.allowed_roles, e->info.chat_off};
    f(o);
    state::set_channel_options(st, id, o);
    // Looked up after the options are set, so that the broadcast and the returned copy show the
    // new values.
    const auto& info = st.channels().find(id)->info;
    state::broadcast(st, proto::ChannelUpsert{info, ""});
    return Changed{id, info.name, info};
  });
}

// The last step of every change here, run when the tree has already changed. A failed save goes
// back as an error, but the change stays in force and stays recorded.
Result finish(Ctx& ctx, json::Value detail) {
  record_change(ctx, std::move(detail));
  auto saved = save_channels(ctx.server);
  if (!saved) return unexpected(saved.error());
  return empty_object();
}

// A channel made or changed under the state lock is shown to everyone at once.
template <class Change>
expected<proto::Channel, proto::Error> upsert_channel(Server& s, Change change) {
  // change runs under the lock and returns the channel or its refusal. A refusal is passed on
  // without a broadcast.
  return s.with_state([&](State& st) -> expected<proto::Channel, proto::Error> {
    auto ch = change(st);
    if (ch) state::broadcast(st, proto::ChannelUpsert{*ch, ""});
    return ch;
  });
}

// The permanent channels' paths, options and ids into server.json.
expected<void, AdminError> write_channels(Server& s) {
  // All three are gathered in one State step, so paths, options and ids describe the same moment.
  // The settings are written after that step has ended.
  std::vector<std::string> paths;
  server::records::ChannelOptionsMap options;
  server::records::ChannelIdMap ids;
  s.with_state([&](State& st) {
    paths = state::permanent_paths(st);
    ids = state::permanent_ids(st);
    for (auto& [path, o] : state::channel_options(st))
      options[path] = server::records::ChannelOptions{o.password_hash, o.min_role, o.roles, o.chat_off};
  });
  auto saved = s.save_setting([&](server::Settings& set) {
    // The callback moves the locals away, so it can fill the settings only once.
    set.channels = std::move(paths);
    set.channel_options = std::move(options);
    // Invites and setup files name channels by id: a restart must not move them.
    set.channel_ids = std::move(ids);
  });
  if (!saved) return unexpected(AdminError::not_saved(saved.error().text()));
  return {};
}

}  // namespace

expected<void, AdminError> save_channels(Server& s) {
  {
    // Held over both the gathering and the writing. Otherwise a save that gathered 3 channels
    // could finish after one that gathered 4, and put the older list back. A failed write returns
    // before the set-aside channels are released.
    std::unique_lock lock(s.channel_save);
    if (auto saved = write_channels(s); !saved) return saved;
  }
  // The saved channels a --channel run set aside are now saved over. Their
  // invites move outside the save's lock: the invite store's ranks before it.
  s.with_state([](State& st) { state::release_set_aside(st); });
  return {};
}

Result on(Ctx& ctx, const Command::Channels&) { return list(ctx.server); }

Result on(Ctx& ctx, const Command::ChannelCreate& a) {
  auto& s = ctx.server;
  // The name logged and recorded below is the one the State returned, not the one in the command.
  auto made = upsert_channel(s, [&](State& st) { return state::create_channel(st, a.parent, a.name); });
  if (!made) return fail(Code::refused, made.error().message);
  SPDLOG_INFO("channel created id={} name={}", made->id, made->name);
  auto r = finish(ctx, server::records::ChannelChange{.id = made->id, .name = made->name, .parent = a.parent}.to_json());
  if (!r) return r;
  return server::records::Created{made->id}.to_json();
}

Result on(Ctx& ctx, const Command::ChannelRename& a) {
  auto& s = ctx.server;
  auto renamed = upsert_channel(s, [&](State& st) { return state::rename_channel(st, a.id, a.name); });
  if (!renamed) return fail(Code::refused, renamed.error().message);
  SPDLOG_INFO("channel renamed id={} name={}", a.id, renamed->name);
  return finish(ctx, server::records::ChannelChange{.id = a.id, .name = renamed->name}.to_json());
}

Result on(Ctx& ctx, const Command::ChannelDelete& a) {
  auto& s = ctx.server;
  // People from deleted channels are moved to the lobby, so it has to remain.
  if (a.id == server::kLobby) return fail(Code::refused, "the lobby cannot be deleted");
  // Everything happens in one State step, in this order: find the subtree, move the people out,
  // remove the channels, tell everybody. With channels 4 and 7 doomed, session 12 in 7 and session
  // 3 in 4, session 3 moves first, then 12, and only then do the channels go.
  bool found = s.with_state([&](State& st) {
    auto ids = state::subtree(st, a.id);
    // An empty subtree means that the id names no channel; nothing has been touched yet.
    if (ids.empty()) return false;
    std::set<std::uint32_t> doomed(ids.begin(), ids.end());
    // Sessions are collected before anybody is moved, so move_person never runs inside the walk
    // over them. Sorting makes the moves follow the session ids.
    std::vector<std::uint32_t> inside;
    for (auto& [sid, e] : st.sessions().all())
      if (doomed.contains(e.user.channel)) inside.push_back(sid);
    std::sort(inside.begin(), inside.end());
    for (auto sid : inside) state::move_person(st, sid, server::kLobby);
    auto removed = state::remove_channels(st, ids);
    state::broadcast_channel_removed(st, removed);
    return true;
  });
  if (!found) return fail(Code::not_found, "channel does not exist");
  SPDLOG_INFO("channel deleted id={}", a.id);
  return finish(ctx, server::records::ChannelChange{.id = a.id}.to_json());
}

Result on(Ctx& ctx, const Command::ChannelPassword& a) {
  auto& s = ctx.server;
  // Stays empty for an absent or empty password, which takes the password off the channel.
  std::optional<std::string> hash;
  if (a.password && !a.password->empty()) {
    // Hashed before the State lock is taken, so the work holds nobody up and a failure leaves the
    // channel as it was.
    auto h = password::hash(*a.password);
    if (!h) return fail(Code::failed, h.error().text());
    hash = std::move(*h);
  }
  auto ch = change_options(s, a.id, [&](server::ChannelOptionsView& o) { o.password_hash = hash; });
  if (!ch) return unexpected(ch.error());
  return finish(ctx, server::records::ChannelChange{.id = a.id, .name = ch->name, .on = ch->info.has_password}.to_json());
}

Result on(Ctx& ctx, const Command::ChannelMinRole& a) {
  auto& s = ctx.server;
  // Checked first, so a bad rank never reaches the State.
  if (auto bad = rank_fault(a.role)) return unexpected(*bad);
  auto ch = change_options(s, a.id, [&](server::ChannelOptionsView& o) { o.min_role = a.role; });
  if (!ch) return unexpected(ch.error());
  return finish(ctx, server::records::ChannelChange{.id = a.id, .name = ch->name, .role = a.role}.to_json());
}

Result on(Ctx& ctx, const Command::ChannelChat& a) {
  auto& s = ctx.server;
  // The command says whether chat is on, the option whether it is off: on = false stores chat_off
  // = true.
  auto ch = change_options(s, a.id, [&](server::ChannelOptionsView& o) { o.chat_off = !a.on; });
  if (!ch) return unexpected(ch.error());
  return finish(ctx, server::records::ChannelChange{.id = a.id, .name = ch->name, .on = a.on}.to_json());
}

Result on(Ctx& ctx, const Command::ChannelRoles& a) {
  auto& s = ctx.server;
  auto roles = a.roles;
  // Sorted first because unique drops only neighbouring duplicates: 5, 2, 5 becomes 2, 5.
  std::sort(roles.begin(), roles.end());
  roles.erase(std::unique(roles.begin(), roles.end()), roles.end());
  // An empty list passes this check and leaves the channel with no listed roles. The store step
  // ends before change_options enters the State, so the two are not nested.
  bool all_exist = s.with_store([&](store::Store& st) {
    return std::all_of(roles.begin(), roles.end(), [&](std::uint32_t id) {
      return std::any_of(st.custom_roles.begin(), st.custom_roles.end(), [&](auto& r) { return r.id == id; });
    });
  });
  if (!all_exist) return fail(Code::not_found, "no such role");
  auto ch = change_options(s, a.id, [&](server::ChannelOptionsView& o) { o.roles = roles; });
  if (!ch) return unexpected(ch.error());
  return finish(ctx, server::records::ChannelChange{.id = a.id, .name = ch->name, .roles = roles}.to_json());
}


// Reads the State through a reference, so it has to be called inside with_state. The result is a
// copy that may be used afterwards.
ChannelCounts channel_counts(const server::State& st) {
  ChannelCounts c;
  c.channels.reserve(st.channels().size());
  for (auto& [id, e] : st.channels().all()) c.channels.push_back(e.info);
  for (auto& [id, e] : st.sessions().all()) ++c.users[e.user.channel];
  return c;
}

}  // namespace korvan::admin
