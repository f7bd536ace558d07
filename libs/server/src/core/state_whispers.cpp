// Whisper targets and the end-to-end group records of the State.
#include <algorithm>

#include "korvan/proto/error_code.hpp"
#include "korvan/server/core/state.hpp"
#include "state_access.hpp"

namespace korvan::state {

using server::StateAccess;
using server::whisperer_of;

namespace {

// Epoch 0 with no info stands for "no group here"; request sends it when the target's group does
// not exist.
proto::GroupInfoUpload empty_upload(std::uint32_t target) { return proto::GroupInfoUpload{target, 0, {}, false}; }

// Joins the people now in a target channel with those named directly, without the whisperer. With
// channels {5} and sessions {9}, whisperer 7 and person 8 in channel 5, and 9 in channel 2, the
// result is {8, 9}.
std::set<std::uint32_t> compute_recipients(const State& s, std::uint32_t key, const server::WhisperEntry& w) {
  std::uint32_t whisperer = whisperer_of(key);
  std::set<std::uint32_t> out;
  for (auto& [id, e] : s.sessions().all()) {
    if (id == whisperer) continue;
    if (std::find(w.channels.begin(), w.channels.end(), e.user.channel) != w.channels.end() ||
        std::find(w.sessions.begin(), w.sessions.end(), id) != w.sessions.end())
      out.insert(id);
  }
  return out;
}

// Channel ids and whisper keys share one number space, told apart by kWhisperBit. The result is
// null when the target has no entry, which callers must check.
server::GroupState* group_of(State& s, std::uint32_t target) {
  return (target & server::kWhisperBit) ? StateAccess::whispers(s).group(target)
                                        : StateAccess::channels(s).group(target);
}

}  // namespace

expected<void, Error> set_whisper_target(State& s, std::uint32_t session, const proto::WhisperTarget& t) {
  if (t.id - 1 > 30) return unexpected(Error{wire(proto::ErrorCode::invalid_request), "whisper target must be 1-31"});
  if (t.channels.size() > 32 || t.sessions.size() > 64)
    return unexpected(Error{wire(proto::ErrorCode::invalid_request), "too many channels or people"});
  auto key = whisper_key(session, t.id);
  // A value comes back just when an empty target deleted an existing entry; its former recipients
  // then learn that the group is gone. New recipients are not worked out here but in
  // refresh_whisper_routes.
  if (auto gone = StateAccess::whispers(s).set(key, t)) group::announce_gone(s, key, *gone);
  return {};
}

// Works out anew who hears each whisper and tells only those for whom something changed. If the
// recipients go from {2, 3} to {3, 4}, 4 is sent the group info, 2 gets the empty upload and 3
// gets nothing. Call it after a change of channel or target.
void refresh_whisper_routes(State& s) {
  for (auto key : s.whispers().keys()) {
    const auto* w = s.whispers().find(key);
    if (!w) continue;
    auto now = compute_recipients(s, key, *w);
    std::optional<proto::GroupInfoUpload> info;
    // Without stored info newcomers are sent nothing here; upload reaches the recipients once the
    // whisper's group is created.
    if (w->group.group_info()) info = proto::GroupInfoUpload{key, w->group.epoch(), *w->group.group_info(), false};
    // Passes a copy of now, which the loops below still need, and gets the previous set to compare
    // with.
    auto old = StateAccess::whispers(s).set_recipients(key, now);
    for (auto id : now)
      if (!old.contains(id) && info) send(s, id, 0, *info);
    for (auto id : old)
      if (!now.contains(id)) send(s, id, 0, empty_upload(key));
  }
}

std::vector<Link> whisper_recipients(const State& s, std::uint32_t sender, std::uint32_t target) {
  std::vector<Link> out;
  const auto* w = s.whispers().find(whisper_key(sender, target));
  if (!w) return out;
  for (auto id : w->recipients) {
    const auto* e = s.sessions().find(id);
    // Deafened people stay recipients and keep their place in the group; they are just left out of
    // this list of links.
    if (e && !e->user.self_deaf && e->link) out.push_back(e->link);
  }
  return out;
}

std::vector<std::uint32_t> members_of(const State& s, std::uint32_t target) {
  std::vector<std::uint32_t> out;
  if (target & server::kWhisperBit) {
    std::uint32_t whisperer = whisperer_of(target);
    if (s.sessions().contains(whisperer)) out.push_back(whisperer);
    // The whisperer cannot appear twice, because set_recipients strips it from the recipients.
    if (const auto* w = s.whispers().find(target)) out.insert(out.end(), w->recipients.begin(), w->recipients.end());
    return out;
  }
  for (auto& [id, e] : s.sessions().all())
    if (e.user.channel == target) out.push_back(id);
  return out;
}

bool target_includes(const State& s, std::uint32_t target, std::uint32_t session) {
  if (target & server::kWhisperBit) {
    // The whisperer belongs to its own target even while no entry for that target exists.
    if (whisperer_of(target) == session) return true;
    const auto* w = s.whispers().find(target);
    return w && w->recipients.contains(session);
  }
  const auto* e = s.sessions().find(session);
  return e && e->user.channel == target;
}

void drop_whisper_targets(State& s, std::uint32_t session) {
  for (auto& [key, recipients] : StateAccess::whispers(s).drop_whisperer(session))
    group::announce_gone(s, key, recipients);
}

}  // namespace korvan::state

namespace korvan::group {

using server::StateAccess;
using state::send;

// The read-only counterpart of group_of, with the same split by kWhisperBit and null for an
// unknown target.
const server::GroupState* of(const State& s, std::uint32_t target) {
  if (target & server::kWhisperBit) {
    const auto* w = s.whispers().find(target);
    return w ? &w->group : nullptr;
  }
  const auto* c = s.channels().find(target);
  return c ? &c->group : nullptr;
}

bool accept_commit(State& s, std::uint32_t target, const mls::EpochTree& next) {
  auto* g = state::group_of(s, target);
  // With no group there is no epoch to compare with, so the commit passes.
  return !g || g->accept_commit(next);
}

Upload upload(State& s, std::uint32_t target, const mls::EpochTree& described, const Bytes& info, bool create) {
  auto* g = state::group_of(s, target);
  if (!g) return Upload::refused;
  auto waiting = g->upload(described, info, create);
  // A refusal over the tree is reported as forged; any other reason is a plain refusal.
  if (!waiting) return waiting.error() == server::GroupState::Refusal::tree ? Upload::forged : Upload::refused;
  proto::GroupInfoUpload message{target, described.epoch, info, false};
  for (auto id : *waiting) send(s, id, 0, message);
  // Recipients of a whisper do not ask for its group themselves, so on creation they are sent the
  // info along with those waiting. Later uploads go just to those waiting.
  if ((target & server::kWhisperBit) && create)
    if (const auto* w = s.whispers().find(target)) {
      auto recipients = w->recipients;
      for (auto id : recipients) send(s, id, 0, message);
    }
  return Upload::accepted;
}

namespace {

// Asks one that can upload the info those waiting wait for. With nobody left
// who holds the group they would wait for ever, so they start it anew as in
// an empty channel.
void ask_or_start_anew(State& s, std::uint32_t target, server::GroupState& g, std::optional<std::uint32_t> skip) {
  if (auto holder = info_holder(s, target, skip)) {
    send(s, *holder, 0, proto::GroupInfoRequest{target});
    return;
  }
  // Copied before the reset, so that the people to notify are still known afterwards.
  auto waiting = g.waiting();
  g.reset();
  announce_gone(s, target, waiting);
}

}  // namespace

// Answers in one of three ways: the empty upload if there is no group, the stored info if there is
// some, or else a place on the waiting list while another member is asked to upload.
void request(State& s, std::uint32_t session, std::uint32_t target) {
  auto* g = state::group_of(s, target);
  if (!g) return;
  if (!g->exists()) {
    send(s, session, 0, state::empty_upload(target));
    return;
  }
  if (g->group_info()) {
    send(s, session, 0, proto::GroupInfoUpload{target, g->epoch(), *g->group_info(), false});
    return;
  }
  g->wait(session);
  ask_or_start_anew(s, target, *g, session);
}

// Picks the lowest id among the members, passing over skip and those waiting, who lack the info
// themselves. With members 4, 7 and 9, 4 waiting and 7 skipped, it gives 9.
std::optional<std::uint32_t> info_holder(const State& s, std::uint32_t target, std::optional<std::uint32_t> skip) {
  const auto* g = of(s, target);
  if (!g) return std::nullopt;
  std::optional<std::uint32_t> lowest;
  for (auto id : state::members_of(s, target))
    if (id != skip && !g->waiting().contains(id) && (!lowest || id < *lowest)) lowest = id;
  return lowest;
}

void member_gone(State& s, std::uint32_t target) {
  auto* g = state::group_of(s, target);
  // The one who left may have been the one asked for the info, so those still waiting need another
  // holder or a fresh start.
  if (g && g->exists() && !g->group_info() && !g->waiting().empty()) ask_or_start_anew(s, target, *g, std::nullopt);
}

void reset(State& s, std::uint32_t target) {
  if (auto* g = state::group_of(s, target)) g->reset();
}

void forget_waiter(State& s, std::uint32_t target, std::uint32_t session) {
  if (auto* g = state::group_of(s, target)) g->forget_waiter(session);
}

void announce_gone(State& s, std::uint32_t target, const std::set<std::uint32_t>& sessions) {
  for (auto id : sessions) send(s, id, 0, state::empty_upload(target));
}

}  // namespace korvan::group
