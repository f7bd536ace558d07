#include "korvan/server/core/state.hpp"

#include <thread>
#include <utility>

#include "state_access.hpp"

namespace korvan::server {

namespace {
void default_replace_delay(std::function<void()> f) {
  std::thread([f = std::move(f)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f();
  }).detach();
}
}  // namespace

State::State(std::string server_name, const std::vector<std::string>& channel_paths, std::shared_ptr<Clock> c,
             const ChannelIds& channel_ids)
    : name_(std::move(server_name)), channels_(channel_paths, channel_ids), clock_(std::move(c)),
      replace_delay_(default_replace_delay) {}

void SharedState::after_unlock(std::unique_lock<RankedMutex>& lock) {
  auto removed = StateAccess::take_removed(state_);
  lock.unlock();
  if (!removed.empty() && on_channels_removed_) on_channels_removed_(removed);
}

}  // namespace korvan::server

namespace korvan::state {

using server::StateAccess;

std::uint32_t next_session_id(State& s) { return StateAccess::sessions(s).next_id(); }

bool insert_session(State& s, server::SessionEntry entry) { return StateAccess::sessions(s).insert(std::move(entry)); }

std::optional<server::SessionEntry> erase_session(State& s, std::uint32_t session) {
  return StateAccess::sessions(s).erase(session);
}

bool own_session(State& s, std::uint32_t session, std::shared_ptr<void> owner) {
  return StateAccess::sessions(s).change_entry(session, [&](server::SessionEntry& e) { e.owner = std::move(owner); });
}

std::shared_ptr<void> disown_session(State& s, std::uint32_t session) {
  std::shared_ptr<void> owner;
  StateAccess::sessions(s).change_entry(session, [&](server::SessionEntry& e) { owner = std::move(e.owner); });
  return owner;
}

namespace {

void send_item(State& s, std::uint32_t session, server::OutItem item) {
  const auto* e = s.sessions().find(session);
  if (!e) return;
  if (!e->queue || !e->queue->try_push(std::move(item))) {
    if (e->link) link::close(e->link, 1, "queue full or connection gone");
  }
}

// One encoding of the message for every recipient.
server::OutItem shared_item(const proto::Body& item) {
  return server::OutItem(std::make_shared<const server::OutMessage>(item, 0));
}

}  // namespace

void send(State& s, std::uint32_t session, std::uint32_t request_id, proto::Body item) {
  if (!s.sessions().contains(session)) return;
  send_item(s, session, server::OutItem(std::move(item), request_id));
}

void broadcast(State& s, const proto::Body& item, bool skip_flag, std::uint32_t skip_session) {
  const auto shared = shared_item(item);
  for (auto id : s.sessions().ids())
    if (!(skip_flag && id == skip_session)) send_item(s, id, shared);
}

void send_to_members(State& s, std::uint32_t target, const proto::Body& item, bool skip_flag,
                     std::uint32_t skip_session) {
  const auto members = members_of(s, target);
  if (members.empty()) return;
  const auto shared = shared_item(item);
  for (auto id : members)
    if (!(skip_flag && id == skip_session)) send_item(s, id, shared);
}

void send_to_browsers(State& s, const proto::Body& item) {
  std::vector<std::uint32_t> ids;
  for (auto& [id, e] : s.sessions().all())
    if (e.link && e.link.kind() != Link::Kind::Quic) ids.push_back(id);
  if (ids.empty()) return;
  const auto shared = shared_item(item);
  for (auto id : ids) send_item(s, id, shared);
}

std::vector<StatsItem> measure_stats(State& s) {
  std::vector<StatsItem> out;
  for (const auto& r : StateAccess::sessions(s).measure())
    out.push_back({r.session, shared_item(proto::Stats{r.session, r.rtt, r.loss, r.jitter})});
  return out;
}

void send_stats(State& s, std::span<const StatsItem> stats, std::span<const std::uint32_t> recipients) {
  std::unordered_map<std::uint32_t, std::vector<const server::OutItem*>> by_channel;
  for (const auto& st : stats)
    if (const auto* e = s.sessions().find(st.session)) by_channel[e->user.channel].push_back(&st.item);
  for (auto id : recipients) {
    const auto* e = s.sessions().find(id);
    if (!e) continue;
    auto it = by_channel.find(e->user.channel);
    if (it == by_channel.end()) continue;
    for (const auto* item : it->second) send_item(s, id, *item);
  }
}

void replace_session(State& s, std::uint32_t old_session) {
  const auto* e = s.sessions().find(old_session);
  if (!e) return;
  auto old = e->link;
  send(s, old_session, 0, proto::Kick{old_session, "", true});
  auto& delay = StateAccess::replace_delay(s);
  if (old && delay) delay([old] { link::close(old, 5, "replaced"); });
}

namespace {
std::optional<std::string> key_of(const State& s, std::uint32_t session) {
  const auto* e = s.sessions().find(session);
  if (!e) return std::nullopt;
  return std::string(e->user.identity_key.begin(), e->user.identity_key.end());
}
}  // namespace

void note_kicked(State& s, std::uint32_t session) {
  if (auto key = key_of(s, session)) StateAccess::kicked(s).note(*key, s.clock().wall());
}

bool was_kicked_recently(const State& s, std::uint32_t session) {
  auto key = key_of(s, session);
  return key && s.kicked().recently(*key, s.clock().wall());
}

}  // namespace korvan::state
