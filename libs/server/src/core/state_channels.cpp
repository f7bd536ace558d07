// The channel and person operations of the State.
#include <algorithm>

#include "korvan/server/core/state.hpp"
#include "korvan/server/store/store.hpp"
#include "state_access.hpp"

namespace korvan::state {

using server::StateAccess;

namespace {
// A later channel may get the same id: it must inherit no whisper routes and,
// once the lock is released, no invites.
void forget_channels(State& s, const std::vector<std::uint32_t>& removed) {
  if (removed.empty()) return;
  // Whisper targets lose the ids at once, while the next call only queues them: they pile up
  // across calls until take_removed hands the list over and leaves it empty.
  StateAccess::whispers(s).forget_channels(removed);
  StateAccess::channels_removed(s, removed);
}
}  // namespace

std::uint32_t add_channel(State& s, std::uint32_t parent, const std::string& name, bool temporary) {
  return StateAccess::channels(s).add(parent, name, temporary);
}

std::optional<std::uint32_t> find_child(const State& s, std::uint32_t parent, const std::string& name) {
  return s.channels().find_child(parent, name);
}

expected<proto::Channel, Error> create_channel(State& s, std::uint32_t parent, const std::string& name) {
  return StateAccess::channels(s).create(parent, name);
}

expected<proto::Channel, Error> create_temp_channel(State& s, std::uint32_t owner, std::uint32_t parent,
                                                    const std::string& name) {
  return StateAccess::channels(s).create_temp(owner, parent, name);
}

expected<proto::Channel, Error> rename_channel(State& s, std::uint32_t id, const std::string& name) {
  return StateAccess::channels(s).rename(id, name);
}

bool set_channel_options(State& s, std::uint32_t id, const ChannelOptionsView& options) {
  return StateAccess::channels(s).set_options(id, options);
}

std::string channel_path(const State& s, std::uint32_t id) { return s.channels().path(id); }

// Makes the ai flag match the list in both directions: a channel whose path is listed gets the
// flag, a channel that is not listed loses it. A path that matches no channel has no effect.
void mark_ai_channels(State& s, const std::vector<std::string>& paths) {
  // The ids are gathered first so that no flag is changed while the loop still walks the channels.
  std::vector<std::uint32_t> changed;
  for (const auto& [id, entry] : s.channels().all()) {
    const bool on = std::find(paths.begin(), paths.end(), s.channels().path(id)) != paths.end();
    if (entry.info.ai != on) changed.push_back(id);
  }
  for (std::uint32_t id : changed) {
    // Each id got here because its flag differs from the wanted value, so flipping it is enough.
    StateAccess::channels(s).set_ai(id, !s.channels().find(id)->info.ai);
    broadcast(s, proto::ChannelUpsert{s.channels().find(id)->info, ""});
  }
}

std::optional<std::uint32_t> find_by_path(const State& s, const std::string& path) {
  return s.channels().find_by_path(path);
}

std::vector<std::string> permanent_paths(const State& s) { return s.channels().permanent_paths(); }

server::ChannelIds permanent_ids(const State& s) { return s.channels().permanent_ids(); }

std::map<std::string, ChannelOptionsView> channel_options(const State& s) { return s.channels().options(); }

std::vector<std::uint32_t> subtree(const State& s, std::uint32_t id) { return s.channels().subtree(id); }

// What counts is the list the tree reports back, not the ids asked for: those are forgotten and
// returned. No client is told here; broadcast_channel_removed is a separate step, so that callers
// can choose what to send before it.
std::vector<std::uint32_t> remove_channels(State& s, const std::vector<std::uint32_t>& ids) {
  auto removed = StateAccess::channels(s).remove(ids);
  forget_channels(s, removed);
  return removed;
}

// Ids the tree gives up here are forgotten in the same way as those of removed channels, but
// nothing is returned or broadcast.
void release_set_aside(State& s) { forget_channels(s, StateAccess::channels(s).release_set_aside()); }

void broadcast_channel_removed(State& s, const std::vector<std::uint32_t>& ids) {
  for (auto id : ids) broadcast(s, proto::ChannelRemove{id});
}

// Cleans up after a session that has already been moved or taken out. The occupancy check reads
// each person's present channel, so a session still recorded in old_channel would keep that
// channel from counting as empty. Returns the pruned ids for the caller to broadcast.
std::vector<std::uint32_t> leave_channel(State& s, std::uint32_t session, std::uint32_t old_channel) {
  // The leaver comes off the waiting list before member_gone looks at it; otherwise a list holding
  // just the leaver would still look like somebody waiting.
  group::forget_waiter(s, old_channel, session);
  const auto& people = s.sessions().all();
  auto removed = StateAccess::channels(s).prune(old_channel, [&](std::uint32_t c) {
    return std::any_of(people.begin(), people.end(), [&](auto& e) { return e.second.user.channel == c; });
  });
  forget_channels(s, removed);
  // Runs after the pruning and copes with a channel that is gone by then, because it does nothing
  // when no group is found.
  group::member_gone(s, old_channel);
  return removed;
}

proto::ChannelTree channel_tree(const State& s) {
  proto::ChannelTree t;
  for (auto& [id, e] : s.channels().all()) t.channels.push_back(e.info);
  for (auto& [id, e] : s.sessions().all()) t.users.push_back(e.user);
  return t;
}

// ---- people ----

std::optional<SetChannelResult> set_channel(State& s, std::uint32_t session, std::uint32_t channel) {
  const auto* e = s.sessions().find(session);
  if (!e) return std::nullopt;
  // Copied before the change, since e points at the entry that change_user is about to alter.
  auto old = e->user.channel;
  // The result can be dereferenced below because the session was found just above.
  auto user = StateAccess::sessions(s).change_user(session, [&](proto::UserState& u) { u.channel = channel; });
  SetChannelResult r{std::move(*user), {}};
  // Has to follow the change, as leave_channel expects the session to be in its new channel.
  r.removed = leave_channel(s, session, old);
  return r;
}

// The full move as clients see it. set_channel alone changes the state and sends no user update or
// channel removal. An unknown session ends it without any message.
void move_person(State& s, std::uint32_t session, std::uint32_t channel) {
  auto r = set_channel(s, session, channel);
  if (!r) return;
  // The person's new place goes out before the removals, so no client has to delete a channel that
  // it still shows this person in.
  broadcast(s, r->user);
  broadcast_channel_removed(s, r->removed);
  group::request(s, session, channel);
  // Whispers aimed at a channel follow the people in it, so a move can change who hears them.
  refresh_whisper_routes(s);
}

// Takes the shared state and does all its work inside one with call, broadcast included, whereas
// the other operations here are handed a State.
std::optional<proto::UserState> set_priority(server::SharedState& shared, std::uint32_t session, bool on,
                                             std::uint32_t minutes) {
  return shared.with([&](State& s) -> std::optional<proto::UserState> {
    std::uint64_t until = 0;
    // With on set, 0 minutes means no end, and other values are capped at 1440. So 90 gives now +
    // 5400 seconds, and 2000 gives now + 86400, the same as 1440. With on unset, until stays 0,
    // which means no priority.
    if (on) until = minutes ? s.clock().unix_seconds() + std::min<std::uint32_t>(minutes, 1440) * 60ull
                            : server::kPriorityForever;
    auto user =
        StateAccess::sessions(s).change_user(session, [&](proto::UserState& u) { u.priority_until = until; });
    if (user) broadcast(s, *user);
    return user;
  });
}

// Does not broadcast; the changed user is returned for the caller to send, or nothing for an
// unknown session.
std::optional<proto::UserState> set_self(State& s, std::uint32_t session, bool mute, bool deaf) {
  return StateAccess::sessions(s).change_user(session, [&](proto::UserState& u) {
    u.self_mute = mute;
    u.self_deaf = deaf;
  });
}

void announce(State& s, const std::string& text, const std::string& from, const std::string& update_version,
              std::uint32_t seconds) {
  broadcast(s, proto::Announcement{text, from, update_version, seconds});
}

void expire_priority(State& s) {
  auto now = s.clock().unix_seconds();
  std::vector<proto::UserState> changed;
  for (auto& [id, e] : s.sessions().all()) {
    auto p = e.user.priority_until;
    // Zero (no priority) and the endless value are left alone. The end second itself counts as
    // expired: with an end of 1000 the priority holds at 999 and goes at 1000.
    if (p != 0 && p != server::kPriorityForever && p <= now)
      changed.push_back(*StateAccess::sessions(s).change_user(id, [](proto::UserState& u) { u.priority_until = 0; }));
  }
  for (auto& u : changed) broadcast(s, u);
}

// Goes through every session, because the same key can be connected more than once. The given list
// replaces the old medals rather than adding to them.
void set_medals(State& s, const std::string& fingerprint, const std::vector<proto::Medal>& medals) {
  std::vector<proto::UserState> changed;
  for (auto id : s.sessions().ids()) {
    if (store::key_fingerprint(s.sessions().find(id)->user.identity_key) != fingerprint) continue;
    changed.push_back(*StateAccess::sessions(s).change_user(id, [&](proto::UserState& u) { u.medals = medals; }));
  }
  for (auto& u : changed) broadcast(s, u);
}

void set_seats(State& s, const std::map<std::string, std::uint32_t>& seats) {
  std::vector<proto::UserState> changed;
  for (auto id : s.sessions().ids()) {
    auto it = seats.find(store::key_fingerprint(s.sessions().find(id)->user.identity_key));
    // Somebody missing from the map keeps the seat they have, so a partial map updates just the
    // people it names.
    if (it == seats.end()) continue;
    changed.push_back(*StateAccess::sessions(s).change_user(id, [&](proto::UserState& u) { u.seat = it->second; }));
  }
  for (auto& u : changed) broadcast(s, u);
}

// Being a set, it lists a key once however many sessions use it.
std::set<std::string> connected_fingerprints(const State& s) {
  std::set<std::string> out;
  for (auto& [id, e] : s.sessions().all()) out.insert(store::key_fingerprint(e.user.identity_key));
  return out;
}

}  // namespace korvan::state
