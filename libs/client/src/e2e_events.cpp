/*
 * Turns events of the end-to-end session into front-end events, changes to the ViewState and an
 * Outcome for the session loop. on_e2e_event() picks one branch by the event's type; what needs
 * more than state and notices, such as ending the session or handling an image, goes back to the
 * loop as the outcome's kind. known_users remembers each person's last name and channel, and
 * comparing it with new data decides which notices appear. View changes only set view_dirty; no
 * view is sent here.
 */
#include "korvan/base/encoding.hpp"
#include "korvan/client/session_parts.hpp"
#include "korvan/proto/error_code.hpp"

namespace korvan::client::detail {
namespace {

std::string short_of(const identity::PublicKey& k) { return identity::short_fingerprint(k.bytes()); }

std::string channel_name(const e2e::Session& s, std::uint32_t id) {
  auto it = s.channels().find(id);
  return it == s.channels().end() ? std::string() : it->second.name;
}

std::string rank_name(const e2e::Session& s, std::uint32_t rank) {
  for (const auto& r : s.roles())
    if (r.id == rank) return r.name;
  return {};
}

// 0 when the user table does not list the own session yet, which also keeps the waiting notice
// below silent.
std::uint32_t own_rank(const e2e::Session& s) {
  auto it = s.users().find(s.own_session());
  return it == s.users().end() ? 0 : it->second.role;
}

void on_user_changed(ViewState& vs, const e2e::Session& s, const proto::UserState& u, const EventSink& emit) {
  auto it = vs.known_users.find(u.session);
  const bool known = it != vs.known_users.end();
  // Read before the entry is overwritten on the next line; afterwards the old channel would be
  // lost and no move could be told.
  const std::uint32_t old_channel = known ? it->second.channel : 0;
  vs.known_users[u.session] = {u.display_name, u.channel};
  vs.view_dirty = true;
  if (u.session == s.own_session()) {
    // The first role seen is only recorded. A notice needs an earlier, different role, so logging
    // in does not announce one.
    if (vs.my_role && *vs.my_role != u.role) send_notice(emit, NoticeKind::role_changed, "", "", rank_name(s, u.role));
    vs.my_role = u.role;
    return;
  }
  if (u.waiting) {
    // A waiting person is announced once, when first seen, and only to a rank above 1. Being in
    // known_users from then on, they get no "connected" notice after admission.
    if (!known && own_rank(s) > 1) send_notice(emit, NoticeKind::waiting, u.display_name, "", "");
    return;
  }
  const std::string name = channel_name(s, u.channel);
  if (!known) {
    send_notice(emit, NoticeKind::connected, u.display_name, name, "");
    return;
  }
  const auto& g = s.channel_group();
  // Only moves into or out of the own channel group are told. With group key 5, a move from 3 to 5
  // gives "arrived", 5 to 3 gives "moved" with the name of channel 3, and 3 to 4 gives nothing.
  if (!g || u.channel == old_channel) return;
  if (u.channel == g->key) send_notice(emit, NoticeKind::arrived, u.display_name, name, "");
  else if (old_channel == g->key) send_notice(emit, NoticeKind::moved, u.display_name, name, "");
}

// Once the tree shows the own rank: a rank that may not switch channels
// would only be refused, so it stays where the server put it.
void join_after_login(ViewState& vs, e2e::Session& s) {
  // Waits until the own user is listed, because the rights check below depends on it; later
  // ChannelsChanged events try again.
  if (!vs.join_channel || vs.joined || !s.users().count(s.own_session())) return;
  // Set even when the right is missing, so the wish from the configuration is dealt with once and
  // does not pull the user back after a later move.
  vs.joined = true;
  if (s.rights_of(s.own_session()).has(proto::Right::switch_channel)) s.send_join(*vs.join_channel, std::nullopt);
}

}  // namespace

void send_notice(const EventSink& emit, NoticeKind kind, std::string name, std::string channel, std::string detail) {
  emit(ev::Notice{kind, std::move(name), std::move(channel), std::move(detail)});
}

// A listed user whose key does not parse still gives the name, with an empty fingerprint.
std::pair<std::string, std::string> session_peer_fingerprint(const e2e::Session& s, std::uint32_t session) {
  auto it = s.users().find(session);
  if (it == s.users().end()) return {};
  auto key = identity::parse_public_key(it->second.identity_key);
  return {it->second.display_name, key ? identity::fingerprint(key->bytes()) : std::string()};
}

// The event is handled synchronously and `emit` may be called before this returns. A type without
// a branch below changes nothing and gives Kind::none.
Outcome on_e2e_event(ViewState& vs, e2e::Session& s, const e2e::Event& event, std::uint64_t now_ms,
                     const EventSink& emit) {
  using E = e2e::Event;
  Outcome out;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::LoggedIn>) {
          vs.server_name = e.server_name;
          emit(ev::LoggedIn{e.server_name, identity::fingerprint(s.identity().public_key()),
                            identity::fingerprint(s.server_key().bytes())});
          // Deafened implies muted, so mute is sent as true in either case: deafened alone sends
          // (true, true), muted alone (true, false). With neither set nothing is sent.
          if (vs.self_mute || vs.self_deaf) s.send_self_state(true, vs.self_deaf);
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, E::WaitingForAdmit>) {
          emit(ev::Waiting{});
        } else if constexpr (std::is_same_v<T, E::DirectLink>) {
          out.kind = Outcome::Kind::direct_link;  // kept from the front end; the loop stores it
          out.link = e.link;
        } else if constexpr (std::is_same_v<T, E::Rejected>) {
          out.kind = Outcome::Kind::end;
          const bool wrong_password = e.code == proto::ErrorCode::wrong_password;
          out.end = {wrong_password ? EndReason::password_wrong : EndReason::rejected, e.message};
        } else if constexpr (std::is_same_v<T, E::ChannelsChanged>) {
          // Fills in the role only while there is none; overwriting a known one here would hide a
          // role change from on_user_changed().
          if (!vs.my_role)
            if (auto it = s.users().find(s.own_session()); it != s.users().end()) vs.my_role = it->second.role;
          join_after_login(vs, s);
          // People already present are recorded without a "connected" notice. Existing entries
          // stay untouched, so that a following UserChanged can still compare against the old
          // channel.
          for (const auto& [id, u] : s.users())
            if (!vs.known_users.count(id)) vs.known_users[id] = {u.display_name, u.channel};
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, E::RolesChanged> || std::is_same_v<T, E::FloorChanged> ||
                             std::is_same_v<T, E::WhisperSecured> || std::is_same_v<T, E::WhisperEnded>) {
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, E::InviteCreated>) {
          const auto& i = e.invite;
          emit(ev::Invite{i.code, i.link, i.app_link, i.internet_link, i.internet_app_link});
        } else if constexpr (std::is_same_v<T, E::Announcement>) {
          const auto& a = e.announcement;
          emit(ev::Announcement{a.from, a.text, a.update_version, a.seconds});
        } else if constexpr (std::is_same_v<T, E::WebCert>) {
          const auto& c = e.cert;
          emit(ev::WebCert{to_base64url(c.hash), c.not_after, to_base64url(c.signature), to_base64url(c.rtc_hash),
                           c.rtc_not_after, to_base64url(c.rtc_signature), c.rtc_port});
        } else if constexpr (std::is_same_v<T, E::PeerStats>) {
          auto it = vs.peer_stats.find(e.session);
          // The first report and changed numbers mark the view; a repeat such as 40 ms and 5
          // permille twice in a row does not cause another one.
          if (it == vs.peer_stats.end() || it->second.rtt_ms != e.rtt_ms || it->second.loss_permille != e.loss_permille)
            vs.view_dirty = true;
          vs.peer_stats[e.session] = {e.rtt_ms, e.loss_permille};
        } else if constexpr (std::is_same_v<T, E::UserChanged>) {
          on_user_changed(vs, s, e.user, emit);
        } else if constexpr (std::is_same_v<T, E::UserLeft>) {
          vs.peer_stats.erase(e.session);
          // The name comes from known_users, so the notice does not depend on the session still
          // listing the person. Someone never recorded leaves without a notice, but the loop is
          // told in both cases.
          if (auto it = vs.known_users.find(e.session); it != vs.known_users.end()) {
            send_notice(emit, NoticeKind::left, it->second.name, "", "");
            vs.known_users.erase(it);
          }
          vs.view_dirty = true;
          out.kind = Outcome::Kind::user_left;
          out.session = e.session;
        } else if constexpr (std::is_same_v<T, E::JoinedChannel>) {
          // The old count belongs to the previous channel; it stays 0 until ChannelSecured brings
          // the new one.
          vs.members = 0;
          emit(ev::Phase{Phase::securing, ""});
          vs.view_dirty = true;
          out.kind = Outcome::Kind::joined_channel;
        } else if constexpr (std::is_same_v<T, E::ChannelSecured>) {
          vs.members = e.members;
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, E::Chat>) {
          emit(ev::Chat{e.channel, e.from_name.value_or(""), short_of(e.from), e.text, e.quote, false, now_ms});
        } else if constexpr (std::is_same_v<T, E::Image>) {
          out.kind = Outcome::Kind::image;
          // Copied, since the event is only borrowed for this call while the loop uses the image
          // after it returns.
          out.image = e;
          out.image_from_name = e.from_name.value_or("");
        } else if constexpr (std::is_same_v<T, E::ServerError>) {
          send_notice(emit, NoticeKind::server_error, "", "", e.message);
        } else if constexpr (std::is_same_v<T, E::PrivateChat>) {
          // Two people are described: `name` and `key` are the other side of the conversation,
          // while from_name and the short fingerprint are the message's sender. The first pair is
          // empty when the peer is no longer in the user table.
          auto [name, key] = session_peer_fingerprint(s, e.peer);
          emit(ev::Private{e.peer, name, key, e.from_name.value_or(""), short_of(e.from), e.text, e.quote, false,
                           now_ms});
        } else if constexpr (std::is_same_v<T, E::Pong>) {
          out.kind = Outcome::Kind::pong;
          out.t = e.t;
        } else if constexpr (std::is_same_v<T, E::PrivateNotSent>) {
          auto [name, key] = session_peer_fingerprint(s, e.peer);
          send_notice(emit, NoticeKind::not_sent, name, "", std::string(e2e::kPrivateChatNotReady));
        }
      },
      event.value);
  return out;
}

}  // namespace korvan::client::detail
