/*
 * Builds the snapshot of a session that the interface shows, from the protocol session and the
 * client's own view state. `session_user_view` walks the channel tree, fills each channel with its
 * users through `user_view`, then adds roles, waiting users and the floor plan. Nothing is changed
 * in either source; the result is a fresh value on each call.
 */
#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/client/session_parts.hpp"
#include "korvan/crypto/e2e/rights.hpp"

namespace korvan::client::detail {
namespace {

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters fall outside A to Z and pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string_view> names(std::uint64_t bits) { return proto::Rights::names(proto::Rights{bits}); }

// Ids above 2 show all rights whatever is stored. That test comes first and also keeps the index
// into the default table at 2 or below; a stored 0 there means the defaults apply.
std::uint64_t shown_rank_rights(const proto::RoleInfo& r) {
  if (r.id > 2) return proto::Rights::kAll;
  if (r.rights == 0) return e2e::kDefaultRankRights[r.id];
  return r.rights;
}

}  // namespace

UserView user_view(const ViewState& vs, const e2e::Session& s, const proto::UserState& u, const VolumeLookup& volume) {
  UserView v;
  v.session = u.session;
  v.name = u.display_name;
  const bool me = u.session == s.own_session();
  // With a key that does not parse, fingerprint, short form and safety code stay unset, and the
  // rest of the view is still filled.
  auto key = identity::parse_public_key(u.identity_key);
  if (key) {
    v.fingerprint = identity::fingerprint(key->bytes());
    v.short_ = v.fingerprint.substr(0, 10);
    // The safety code compares two different identities, so the own entry has none.
    if (!me) v.safety = identity::safety_code(s.identity().public_key(), key->bytes());
  }
  v.me = me;
  // The own state comes from the local switches, not from the server's copy. Being deaf also shows
  // as muted.
  v.mute = me ? (vs.self_mute || vs.self_deaf) : u.self_mute;
  v.deaf = me ? vs.self_deaf : u.self_deaf;
  v.server_mute = u.server_mute;
  v.volume = volume ? volume(v.fingerprint) : 1.0f;
  if (auto it = vs.peer_stats.find(u.session); it != vs.peer_stats.end()) {
    v.rtt_ms = it->second.rtt_ms;
    // Permille to percent: 25 becomes 2.5.
    v.loss_pct = static_cast<float>(it->second.loss_permille) / 10.0f;
  }
  v.role = u.role;
  v.waiting = u.waiting;
  v.custom_roles = u.custom_roles;
  v.priority_until = u.priority_until;
  v.bot = u.bot;
  v.seat = u.seat;
  for (const auto& m : u.medals) v.medals.push_back({m.id, m.title, m.icon, m.event, m.date, m.given_by});
  return v;
}

SessionView session_user_view(const ViewState& vs, const e2e::Session& s, const VolumeLookup& volume) {
  SessionView v;
  v.server_name = vs.server_name;
  v.server_version = s.server_version();
  v.ai_color = s.ai_color();
  v.session = s.own_session();
  if (const auto& g = s.channel_group()) {
    v.current = g->key;
    // Being in a group is not enough: the channel counts as secured only once the group has an
    // active key.
    v.secured = g->active() != nullptr;
  }
  v.members = vs.members;

  // Channels in tree order: roots and children each sorted by (order, id), depth first.
  std::vector<const proto::Channel*> sorted;
  // Pointers into the session's channel map, valid because the map does not change during this
  // call.
  for (const auto& [id, c] : s.channels()) sorted.push_back(&c);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) {
    return a->order != b->order ? a->order < b->order : a->id < b->id;
  });
  std::vector<std::pair<const proto::Channel*, std::uint32_t>> stack;
  // Pushed in reverse because the stack hands out the last one first: roots 1, 2, 3 go in as 3, 2,
  // 1 and come out as 1, 2, 3. A channel whose parent is not in the map is treated as a root, so
  // it still appears.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    if ((*it)->parent == 0 || !s.channels().count((*it)->parent)) stack.push_back({*it, 0});
  // The size test caps the output at the number of channels, so the walk ends whatever the parent
  // links say.
  while (!stack.empty() && v.channels.size() < s.channels().size()) {
    // A copy, not a reference, since the entry is popped at once.
    auto [c, depth] = stack.back();
    stack.pop_back();
    ChannelView cv;
    cv.id = c->id;
    cv.name = c->name;
    cv.parent = c->parent;
    cv.topic = c->topic;
    cv.has_password = c->has_password;
    cv.min_role = c->min_role;
    cv.allowed_roles = c->allowed_roles;
    cv.chat_off = c->chat_off;
    cv.ai = c->ai;
    cv.temporary = c->temporary;
    cv.depth = depth;
    for (const auto& [sid, u] : s.users())
      if (u.channel == c->id) cv.users.push_back(user_view(vs, s, u, volume));
    // "bob" and "Bob" compare equal here, and the stable sort leaves them in the session's order.
    std::stable_sort(cv.users.begin(), cv.users.end(),
                     [](const UserView& a, const UserView& b) { return lower(a.name) < lower(b.name); });
    v.channels.push_back(std::move(cv));
    for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
      if ((*it)->parent == c->id && (*it)->id != c->id) stack.push_back({*it, depth + 1});
  }

  v.mute = vs.self_mute || vs.self_deaf;
  v.deaf = vs.self_deaf;
  v.whisper_channels = vs.whisper_channels;
  v.whisper_sessions = vs.whisper_sessions;
  v.whisper_ready = s.whisper_secured(e2e::kPushToWhisperTarget);
  // Role 0 stands in until the session's own user is in the list; `at` would throw without the
  // count check.
  v.my_role = s.users().count(s.own_session()) ? s.users().at(s.own_session()).role : 0;
  v.my_rights = names(s.rights_of(s.own_session()).bits);
  for (const auto& r : s.roles()) v.roles.push_back({r.id, r.name, r.color, names(shown_rank_rights(r))});
  for (const auto& r : s.custom_roles()) v.custom_roles.push_back({r.id, r.name, r.color, names(r.rights)});
  // Waiting users are gathered from all channels, in addition to their place in a channel's list.
  for (const auto& [sid, u] : s.users())
    if (u.waiting) v.waiting.push_back(user_view(vs, s, u, volume));
  if (const auto& f = s.floor_plan()) {
    FloorView fv{f->width, f->height, f->self_pick, {}, {}};
    for (const auto& seat : f->seats) fv.seats.push_back({seat.id, seat.label, seat.x, seat.y});
    for (const auto& t : f->tables) fv.tables.push_back({t.label, t.x, t.y, t.w, t.h});
    v.floor = std::move(fv);
  }
  return v;
}

}  // namespace korvan::client::detail
