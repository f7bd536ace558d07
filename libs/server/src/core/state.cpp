#include "korvan/server/core/state.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "korvan/base/unicode.hpp"
#include "korvan/server/core/text.hpp"

namespace korvan::server {

namespace {
void default_replace_delay(std::function<void()> f) {
  std::thread([f = std::move(f)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f();
  }).detach();
}
}  // namespace

State::State(std::string server_name, const std::vector<std::string>& channel_paths, std::shared_ptr<Clock> c)
    : name(std::move(server_name)), clock(std::move(c)), after_replace_delay(default_replace_delay) {
  state::add_channel(*this, 0, "Lobby", false);
  for (auto& path : channel_paths) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto slash = path.find('/', start);
      parts.emplace_back(trim_white_space(std::string_view(path).substr(start, slash == std::string::npos
                                                                             ? std::string::npos
                                                                             : slash - start)));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (parts.size() > 4) continue;
    if (!std::all_of(parts.begin(), parts.end(), [](auto& p) { return text::valid_channel_name(p); })) continue;
    std::uint32_t parent = 0;
    for (auto& part : parts) {
      if (auto id = state::find_child(*this, parent, part)) {
        parent = *id;
        continue;
      }
      if (channels.size() >= kMaxChannels) break;
      parent = state::add_channel(*this, parent, part, false);
    }
  }
}

void SharedState::after_unlock(std::unique_lock<std::mutex>& lock) {
  if (state_.removed_channels.empty()) return;
  auto removed = std::exchange(state_.removed_channels, {});
  lock.unlock();
  if (on_channels_removed) on_channels_removed(removed);
}

}  // namespace korvan::server

namespace korvan::state {

using server::ChannelEntry;
using server::kLobby;
using server::kWhisperBit;

namespace {

constexpr std::uint32_t kSessionMask = 0x3ffffff;

Error err(std::uint32_t code, const char* text) { return Error{code, text}; }

bool is_lobby_alias(const std::string& lowered) {
  return lowered == "lobby" || lowered == "entree" || lowered == "entr\xc3\xa9" "e" || lowered == "entrada";
}

server::GroupState* group_of(State& s, std::uint32_t target) {
  if (target & kWhisperBit) {
    auto it = s.whispers.find(target);
    return it == s.whispers.end() ? nullptr : &it->second.group;
  }
  auto it = s.channels.find(target);
  return it == s.channels.end() ? nullptr : &it->second.group;
}

proto::GroupInfoUpload empty_upload(std::uint32_t target) { return proto::GroupInfoUpload{target, 0, {}, false}; }

std::set<std::uint32_t> compute_recipients(const State& s, std::uint32_t key, const server::WhisperEntry& w) {
  std::uint32_t whisperer = (key >> 5) & kSessionMask;
  std::set<std::uint32_t> out;
  for (auto& [id, e] : s.sessions) {
    if (id == whisperer) continue;
    if (std::find(w.channels.begin(), w.channels.end(), e.user.channel) != w.channels.end() ||
        std::find(w.sessions.begin(), w.sessions.end(), id) != w.sessions.end())
      out.insert(id);
  }
  return out;
}

std::uint64_t saturating_permille(std::uint64_t lost, std::uint64_t sent) {
  std::uint64_t product = lost > UINT64_MAX / 1000 ? UINT64_MAX : lost * 1000;
  return std::min<std::uint64_t>(1000, product / sent);
}

expected<void, Error> check_new_channel(const State& s, std::uint32_t parent) {
  if (parent != 0) {
    if (parent == kLobby || !s.channels.contains(parent)) return unexpected(err(520, "parent channel does not exist"));
    int ancestors = 0;
    for (auto it = s.channels.find(s.channels.at(parent).info.parent); it != s.channels.end();
         it = s.channels.find(it->second.info.parent))
      if (++ancestors > 2) break;
    if (ancestors > 2) return unexpected(err(517, "nested too deep"));
  }
  if (s.channels.size() >= server::kMaxChannels) return unexpected(err(517, "too many channels"));
  return {};
}

}  // namespace

std::uint32_t next_session_id(State& s) {
  auto advance = [&] {
    std::uint32_t c = s.next_session;
    s.next_session = (s.next_session + 1) & kSessionMask;
    if (s.next_session == 0) s.next_session = 1;
    return c;
  };
  std::uint32_t candidate = advance();
  while (s.sessions.contains(candidate)) candidate = advance();
  return candidate;
}

void send(State& s, std::uint32_t session, std::uint32_t request_id, proto::Body item) {
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return;
  auto& e = it->second;
  if (!e.queue || !e.queue->try_push(server::OutItem{std::move(item), request_id})) {
    if (e.link) e.link->close(1, "queue full or connection gone");
  }
}

void broadcast(State& s, const proto::Body& item, bool skip_flag, std::uint32_t skip_session) {
  std::vector<std::uint32_t> ids;
  for (auto& [id, e] : s.sessions)
    if (!(skip_flag && id == skip_session)) ids.push_back(id);
  for (auto id : ids) send(s, id, 0, item);
}

void send_to_members(State& s, std::uint32_t target, const proto::Body& item, bool skip_flag,
                     std::uint32_t skip_session) {
  for (auto id : members_of(s, target))
    if (!(skip_flag && id == skip_session)) send(s, id, 0, item);
}

void send_to_browsers(State& s, const proto::Body& item) {
  std::vector<std::uint32_t> ids;
  for (auto& [id, e] : s.sessions)
    if (e.link && e.link->kind() != server::LinkKind::quic) ids.push_back(id);
  for (auto id : ids) send(s, id, 0, item);
}

void send_stats(State& s) {
  struct Row {
    std::uint32_t channel, session, rtt, loss, jitter;
  };
  std::vector<Row> rows;
  for (auto& [id, e] : s.sessions) {
    std::uint64_t lost = 0, sent = 0;
    std::uint64_t rtt = 0;
    if (e.link && e.link->kind() != server::LinkKind::webrtc) {
      auto st = e.link->stats();
      lost = st.lost;
      sent = st.sent;
      rtt = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.rtt.count())) / 1'000'000;
    } else {
      lost = e.webrtc_lost;
      sent = e.webrtc_sent;
      rtt = e.webrtc_rtt_ms;
    }
    std::uint64_t d_lost = lost > e.prev_lost ? lost - e.prev_lost : 0;
    std::uint64_t d_sent = sent > e.prev_sent ? sent - e.prev_sent : 0;
    auto loss = static_cast<std::uint32_t>(d_sent > 0 ? saturating_permille(d_lost, d_sent) : 0);
    e.prev_sent = sent;
    e.prev_lost = lost;
    auto rtt32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(rtt, 0xffffffffu));
    std::uint32_t jitter = 0;
    if (e.rtt_ms != 0) {
      std::uint64_t diff = rtt32 > e.rtt_ms ? rtt32 - e.rtt_ms : e.rtt_ms - rtt32;
      jitter = static_cast<std::uint32_t>((diff + 7ull * e.jitter_ms) / 8);
    }
    e.rtt_ms = rtt32;
    e.loss_permille = loss;
    e.jitter_ms = jitter;
    rows.push_back({e.user.channel, id, rtt32, loss, jitter});
  }
  for (auto& r : rows) send_to_members(s, r.channel, proto::Stats{r.session, r.rtt, r.loss, r.jitter});
}

void replace_session(State& s, std::uint32_t old_session) {
  auto it = s.sessions.find(old_session);
  if (it == s.sessions.end()) return;
  auto link = it->second.link;
  send(s, old_session, 0, proto::Kick{old_session, "", true});
  if (link && s.after_replace_delay) s.after_replace_delay([link] { link->close(5, "replaced"); });
}

void note_kicked(State& s, std::uint32_t session) {
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return;
  std::string key(it->second.user.identity_key.begin(), it->second.user.identity_key.end());
  std::lock_guard lock(s.kicked_mutex);
  auto now = s.clock->wall();
  std::erase_if(s.kicked, [&](auto& item) { return now > item.second && now - item.second >= std::chrono::hours(24); });
  s.kicked[key] = now;
}

bool was_kicked_recently(State& s, std::uint32_t session) {
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return false;
  std::string key(it->second.user.identity_key.begin(), it->second.user.identity_key.end());
  std::lock_guard lock(s.kicked_mutex);
  auto k = s.kicked.find(key);
  if (k == s.kicked.end()) return false;
  auto now = s.clock->wall();
  return !(now > k->second && now - k->second >= std::chrono::hours(24));
}

// ---- channels ----

std::uint32_t add_channel(State& s, std::uint32_t parent, const std::string& name, bool temporary) {
  std::uint32_t id = 1;
  for (auto& [used, e] : s.channels) {
    if (used != id) break;
    ++id;
  }
  std::uint32_t order = 0;
  for (auto& [_, e] : s.channels) order = std::max(order, e.info.order);
  ChannelEntry e;
  e.info.id = id;
  e.info.parent = parent;
  e.info.name = name;
  e.info.temporary = temporary;
  e.info.order = order + 1;
  e.info.allow_links = true;
  e.info.allow_images = true;
  s.channels.emplace(id, std::move(e));
  return id;
}

std::optional<std::uint32_t> find_child(const State& s, std::uint32_t parent, const std::string& name) {
  auto lowered = text::lower(name);
  if (parent == 0 && is_lobby_alias(lowered)) return kLobby;
  for (auto& [id, e] : s.channels)
    if (e.info.parent == parent && text::lower(e.info.name) == lowered) return id;
  return std::nullopt;
}

expected<proto::Channel, Error> create_channel(State& s, std::uint32_t parent, const std::string& raw) {
  std::string name(trim_white_space(raw));
  if (!text::valid_channel_name(name)) return unexpected(err(260, "invalid channel name"));
  if (auto r = check_new_channel(s, parent); !r) return unexpected(r.error());
  if (find_child(s, parent, name)) return unexpected(err(517, "name already exists"));
  return s.channels.at(add_channel(s, parent, name, false)).info;
}

expected<proto::Channel, Error> create_temp_channel(State& s, std::uint32_t owner, std::uint32_t parent,
                                                    const std::string& raw) {
  std::string name(trim_white_space(raw));
  if (!text::valid_channel_name(name)) return unexpected(err(260, "invalid channel name"));
  if (auto r = check_new_channel(s, parent); !r) return unexpected(r.error());
  auto owned = std::count_if(s.channels.begin(), s.channels.end(), [&](auto& c) { return c.second.owner == owner; });
  if (owned >= 3) return unexpected(err(517, "too many temporary channels"));
  if (find_child(s, parent, name)) return unexpected(err(517, "name already exists"));
  auto id = add_channel(s, parent, name, true);
  auto& e = s.channels.at(id);
  e.owner = owner;
  return e.info;
}

expected<proto::Channel, Error> rename_channel(State& s, std::uint32_t id, const std::string& raw) {
  std::string name(trim_white_space(raw));
  if (!text::valid_channel_name(name)) return unexpected(err(260, "invalid channel name"));
  if (id == kLobby) return unexpected(err(517, "the lobby cannot be renamed"));
  auto it = s.channels.find(id);
  if (it == s.channels.end()) return unexpected(err(520, "channel does not exist"));
  auto other = find_child(s, it->second.info.parent, name);
  if (other && *other != id) return unexpected(err(517, "name already exists"));
  it->second.info.name = name;
  return it->second.info;
}

std::string channel_path(const State& s, std::uint32_t id) {
  std::vector<const std::string*> names;
  for (auto it = s.channels.find(id); it != s.channels.end() && names.size() < 5;
       it = s.channels.find(it->second.info.parent))
    names.push_back(&it->second.info.name);
  std::string out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) {
    if (!out.empty()) out += '/';
    out += **n;
  }
  return out;
}

std::optional<std::uint32_t> find_by_path(const State& s, const std::string& path) {
  for (auto& [id, e] : s.channels)
    if (channel_path(s, id) == path) return id;
  return std::nullopt;
}

std::vector<std::string> permanent_paths(const State& s) {
  std::vector<const ChannelEntry*> list;
  for (auto& [id, e] : s.channels)
    if (id != kLobby && !e.info.temporary) list.push_back(&e);
  std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->info.order < b->info.order; });
  std::vector<std::string> out;
  for (auto* e : list) out.push_back(channel_path(s, e->info.id));
  return out;
}

std::map<std::string, ChannelOptionsView> channel_options(const State& s) {
  std::map<std::string, ChannelOptionsView> out;
  for (auto& [id, e] : s.channels) {
    if (e.info.temporary) continue;
    if (!e.password_hash && e.info.min_role == 0 && e.info.allowed_roles.empty() && !e.info.chat_off) continue;
    out[channel_path(s, id)] = ChannelOptionsView{e.password_hash, e.info.min_role, e.info.allowed_roles,
                                                  e.info.chat_off};
  }
  return out;
}

std::vector<std::uint32_t> subtree(const State& s, std::uint32_t id) {
  if (!s.channels.contains(id)) return {};
  std::vector<std::uint32_t> out{id};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto& [child, e] : s.channels)
      if (e.info.parent == out[i] && child != out[i]) out.push_back(child);
  return out;
}

namespace {
// A later channel may get the same id: it must inherit no whisper routes and,
// once the lock is released, no invites.
void forget_channels(State& s, const std::vector<std::uint32_t>& removed) {
  if (removed.empty()) return;
  for (auto& [key, w] : s.whispers)
    std::erase_if(w.channels, [&](std::uint32_t c) {
      return std::find(removed.begin(), removed.end(), c) != removed.end();
    });
  s.removed_channels.insert(s.removed_channels.end(), removed.begin(), removed.end());
}
}  // namespace

std::vector<std::uint32_t> remove_channels(State& s, const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint32_t> removed;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    if (*it == kLobby || !s.channels.contains(*it)) continue;
    s.channels.erase(*it);
    removed.push_back(*it);
  }
  forget_channels(s, removed);
  return removed;
}

void broadcast_channel_removed(State& s, const std::vector<std::uint32_t>& ids) {
  for (auto id : ids) broadcast(s, proto::ChannelRemove{id});
}

std::vector<std::uint32_t> leave_channel(State& s, std::uint32_t session, std::uint32_t old_channel) {
  group::forget_waiter(s, old_channel, session);
  std::vector<std::uint32_t> removed;
  std::uint32_t c = old_channel;
  for (;;) {
    auto it = s.channels.find(c);
    if (it == s.channels.end()) break;
    bool occupied = std::any_of(s.sessions.begin(), s.sessions.end(),
                                [&](auto& e) { return e.second.user.channel == c; });
    if (occupied) break;
    bool has_children = std::any_of(s.channels.begin(), s.channels.end(),
                                    [&](auto& e) { return e.second.info.parent == c; });
    if (has_children || !it->second.info.temporary) {
      group::reset(s, c);
      break;
    }
    std::uint32_t parent = it->second.info.parent;
    s.channels.erase(it);
    removed.push_back(c);
    c = parent;
  }
  forget_channels(s, removed);
  return removed;
}

proto::ChannelTree channel_tree(const State& s) {
  proto::ChannelTree t;
  for (auto& [id, e] : s.channels) t.channels.push_back(e.info);
  for (auto& [id, e] : s.sessions) t.users.push_back(e.user);
  return t;
}

// ---- whisper targets ----

expected<void, Error> set_whisper_target(State& s, std::uint32_t session, const proto::WhisperTarget& t) {
  if (t.id - 1 > 30) return unexpected(err(260, "whisper target must be 1-31"));
  if (t.channels.size() > 32 || t.sessions.size() > 64) return unexpected(err(260, "too many channels or people"));
  auto key = whisper_key(session, t.id);
  if (t.channels.empty() && t.sessions.empty()) {
    auto it = s.whispers.find(key);
    if (it != s.whispers.end()) {
      auto recipients = std::move(it->second.recipients);
      s.whispers.erase(it);
      group::announce_gone(s, key, recipients);
    }
    return {};
  }
  auto& w = s.whispers[key];
  w.channels = t.channels;
  w.sessions = t.sessions;
  w.id = t.id;
  return {};
}

void refresh_whisper_routes(State& s) {
  std::vector<std::uint32_t> keys;
  for (auto& [key, w] : s.whispers) keys.push_back(key);
  for (auto key : keys) {
    auto it = s.whispers.find(key);
    if (it == s.whispers.end()) continue;
    auto now = compute_recipients(s, key, it->second);
    auto old = it->second.recipients;
    auto& g = it->second.group;
    std::optional<proto::GroupInfoUpload> info;
    if (g.group_info) info = proto::GroupInfoUpload{key, g.epoch, *g.group_info, false};
    it->second.recipients = now;
    for (auto id : now)
      if (!old.contains(id) && info) send(s, id, 0, *info);
    for (auto id : old)
      if (!now.contains(id)) send(s, id, 0, empty_upload(key));
  }
}

std::vector<std::shared_ptr<server::SessionLink>> whisper_recipients(const State& s, std::uint32_t sender,
                                                                     std::uint32_t target) {
  std::vector<std::shared_ptr<server::SessionLink>> out;
  auto it = s.whispers.find(whisper_key(sender, target));
  if (it == s.whispers.end()) return out;
  for (auto id : it->second.recipients) {
    auto e = s.sessions.find(id);
    if (e != s.sessions.end() && !e->second.user.self_deaf && e->second.link) out.push_back(e->second.link);
  }
  return out;
}

std::vector<std::uint32_t> members_of(const State& s, std::uint32_t target) {
  std::vector<std::uint32_t> out;
  if (target & kWhisperBit) {
    auto it = s.whispers.find(target);
    std::uint32_t whisperer = (target >> 5) & kSessionMask;
    if (s.sessions.contains(whisperer)) out.push_back(whisperer);
    if (it != s.whispers.end()) out.insert(out.end(), it->second.recipients.begin(), it->second.recipients.end());
    return out;
  }
  for (auto& [id, e] : s.sessions)
    if (e.user.channel == target) out.push_back(id);
  return out;
}

bool target_includes(const State& s, std::uint32_t target, std::uint32_t session) {
  if (target & kWhisperBit) {
    if (((target >> 5) & kSessionMask) == session) return true;
    auto it = s.whispers.find(target);
    return it != s.whispers.end() && it->second.recipients.contains(session);
  }
  auto it = s.sessions.find(session);
  return it != s.sessions.end() && it->second.user.channel == target;
}

void drop_whisper_targets(State& s, std::uint32_t session) {
  std::vector<std::uint32_t> keys;
  for (auto& [key, w] : s.whispers)
    if (((key >> 5) & kSessionMask) == session) keys.push_back(key);
  for (auto key : keys) {
    auto recipients = std::move(s.whispers.at(key).recipients);
    s.whispers.erase(key);
    group::announce_gone(s, key, recipients);
  }
}

// ---- people ----

std::optional<SetChannelResult> set_channel(State& s, std::uint32_t session, std::uint32_t channel) {
  auto it = s.sessions.find(session);
  if (it == s.sessions.end()) return std::nullopt;
  auto old = it->second.user.channel;
  it->second.user.channel = channel;
  SetChannelResult r{it->second.user, {}};
  r.removed = leave_channel(s, session, old);
  return r;
}

void move_person(State& s, std::uint32_t session, std::uint32_t channel) {
  auto r = set_channel(s, session, channel);
  if (!r) return;
  broadcast(s, r->user);
  broadcast_channel_removed(s, r->removed);
  group::request(s, session, channel);
  refresh_whisper_routes(s);
}

std::optional<proto::UserState> set_priority(server::SharedState& shared, std::uint32_t session, bool on,
                                             std::uint32_t minutes) {
  return shared.with([&](State& s) -> std::optional<proto::UserState> {
    std::uint64_t until = 0;
    if (on) until = minutes ? s.clock->unix_seconds() + std::min<std::uint32_t>(minutes, 1440) * 60ull
                            : server::kPriorityForever;
    auto it = s.sessions.find(session);
    if (it == s.sessions.end()) return std::nullopt;
    it->second.user.priority_until = until;
    auto copy = it->second.user;
    broadcast(s, copy);
    return copy;
  });
}

void announce(State& s, const std::string& text, const std::string& from, const std::string& update_version,
              std::uint32_t seconds) {
  broadcast(s, proto::Announcement{text, from, update_version, seconds});
}

void expire_priority(State& s) {
  auto now = s.clock->unix_seconds();
  std::vector<proto::UserState> changed;
  for (auto& [id, e] : s.sessions) {
    auto p = e.user.priority_until;
    if (p != 0 && p != server::kPriorityForever && p <= now) {
      e.user.priority_until = 0;
      changed.push_back(e.user);
    }
  }
  for (auto& u : changed) broadcast(s, u);
}

}  // namespace korvan::state

namespace korvan::group {

using state::members_of;
using state::send;

bool accept_commit(State& s, std::uint32_t target, std::uint64_t epoch) {
  auto* g = state::group_of(s, target);
  if (!g || !g->exists || g->epoch != epoch) return true;
  g->epoch = epoch + 1;
  g->group_info.reset();
  return false;
}

Upload upload(State& s, std::uint32_t target, std::uint64_t epoch, const Bytes& info, bool create) {
  auto* g = state::group_of(s, target);
  if (!g) return Upload::refused;
  if (create) {
    if (g->exists || epoch != 0) return Upload::refused;
    g->exists = true;
    g->epoch = 0;
  } else if (!g->exists || epoch != g->epoch) {
    return Upload::refused;
  }
  g->group_info = info;
  auto waiting = std::exchange(g->waiting, {});
  proto::GroupInfoUpload message{target, epoch, info, false};
  for (auto id : waiting) send(s, id, 0, message);
  if ((target & server::kWhisperBit) && create) {
    auto it = s.whispers.find(target);
    if (it != s.whispers.end()) {
      auto recipients = it->second.recipients;
      for (auto id : recipients) send(s, id, 0, message);
    }
  }
  return Upload::accepted;
}

void request(State& s, std::uint32_t session, std::uint32_t target) {
  auto* g = state::group_of(s, target);
  if (!g) return;
  if (!g->exists) {
    send(s, session, 0, state::empty_upload(target));
    return;
  }
  if (g->group_info) {
    send(s, session, 0, proto::GroupInfoUpload{target, g->epoch, *g->group_info, false});
    return;
  }
  g->waiting.insert(session);
  std::optional<std::uint32_t> lowest;
  for (auto id : members_of(s, target))
    if (id != session && (!lowest || id < *lowest)) lowest = id;
  if (lowest) send(s, *lowest, 0, proto::GroupInfoRequest{target});
}

void reset(State& s, std::uint32_t target) {
  if (auto* g = state::group_of(s, target)) *g = server::GroupState{};
}

void forget_waiter(State& s, std::uint32_t target, std::uint32_t session) {
  if (auto* g = state::group_of(s, target)) g->waiting.erase(session);
}

void announce_gone(State& s, std::uint32_t target, const std::set<std::uint32_t>& sessions) {
  for (auto id : sessions) send(s, id, 0, state::empty_upload(target));
}

}  // namespace korvan::group

namespace korvan::access {

Outcome check(std::uint64_t rights, std::uint32_t rank, const std::vector<std::uint32_t>& held, std::uint32_t min_role,
              const std::vector<std::uint32_t>& allowed_roles) {
  std::vector<std::uint32_t> matching;
  for (auto r : allowed_roles)
    if (std::find(held.begin(), held.end(), r) != held.end()) matching.push_back(r);
  if (rights & (1u << 6)) return {0, matching};
  if (!allowed_roles.empty() && rank >= min_role) return matching.empty() ? Outcome{4, {}} : Outcome{1, matching};
  if (rank >= min_role) return {2, {}};
  return {3, {}};
}

}  // namespace korvan::access
