// The client commands the desktop and the browser core share: they change
// the session's view state and queue requests, nothing else.
#include <algorithm>

#include "korvan/client/session_parts.hpp"

namespace korvan::client::detail {

// Works through the session, the view state and the host. The command is taken by non-const
// reference because the whisper lists are cut and moved out of it, so a handled command should not
// be read again by the caller.
SharedCommandResult handle_shared_command(ViewState& vs, e2e::Session& s, Command& c, CommandHost& host,
                                          const EventSink& emit) {
  SharedCommandResult result;
  // These four come back untouched with handled still false, and Runner::handle_command then runs
  // its own visit on the same object. The chain below has no final else, so another alternative
  // without a branch would count as handled and do nothing.
  if (std::holds_alternative<cmd::SendImage>(c) || std::holds_alternative<cmd::AudioSettings>(c) ||
      std::holds_alternative<cmd::Trust>(c) || std::holds_alternative<cmd::Disconnect>(c))
    return result;
  result.handled = true;
  const auto own_short = identity::short_fingerprint(s.identity().public_key());
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cmd::Join>) {
          s.send_join(x.channel, x.password);
        } else if constexpr (std::is_same_v<T, cmd::SetWhisper>) {
          // Both lists are cut before the group is made, so the group and the view state hold the
          // same entries. What is beyond the limit drops off the end without a notice.
          if (x.channels.size() > kMaxWhisperChannels) x.channels.resize(kMaxWhisperChannels);
          if (x.sessions.size() > kMaxWhisperSessions) x.sessions.resize(kMaxWhisperSessions);
          // A failure here ends the session, unlike a refused chat text. The view keeps its former
          // lists, because they are replaced only after the group exists.
          if (auto r = s.create_group(e2e::kPushToWhisperTarget, x.channels, x.sessions); !r) {
            result.end = End{EndReason::failed, r.error().text()};
            return;
          }
          vs.whisper_channels = std::move(x.channels);
          vs.whisper_sessions = std::move(x.sessions);
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, cmd::PushToWhisper>) {
          vs.whisper_held = x.down;
        } else if constexpr (std::is_same_v<T, cmd::CreateChannel>) {
          s.send_channel_upsert(x.parent, x.name);
        } else if constexpr (std::is_same_v<T, cmd::Chat>) {
          std::optional<e2e::Quote> q;
          if (x.quote) q = e2e::sanitize_quote(*x.quote);
          // A refused text becomes a notice and the session goes on. The echo comes after the
          // check, so the user does not see a line as sent that the session turned down.
          auto r = q ? s.chat_quote(x.text, *q) : s.chat_text(x.text);
          if (!r) {
            send_notice(emit, NoticeKind::not_sent, "", "", r.error().text());
            return;
          }
          // The echo carries the sanitized quote, the same one handed to chat_quote, and key 0
          // while there is no channel group.
          const auto& g = s.channel_group();
          emit(ev::Chat{g ? g->key : 0, vs.display_name, own_short, x.text, q, true, host.wall_ms()});
        } else if constexpr (std::is_same_v<T, cmd::Kick>) {
          s.send_kick(x.session, x.reason);
        } else if constexpr (std::is_same_v<T, cmd::MoveUser>) {
          s.send_move(x.session, x.channel);
        } else if constexpr (std::is_same_v<T, cmd::Ban>) {
          s.send_ban(x.session, x.reason, x.until_unix, x.by_ip);
        } else if constexpr (std::is_same_v<T, cmd::Admit>) {
          s.send_admit(x.session, x.role);
        } else if constexpr (std::is_same_v<T, cmd::PrivateChat>) {
          std::optional<e2e::Quote> q;
          if (x.quote) q = e2e::sanitize_quote(*x.quote);
          if (auto r = s.private_chat(x.session, x.text, q); !r) {
            send_notice(emit, NoticeKind::not_sent, "", "", r.error().text());
            return;
          }
          auto [name, key] = session_peer_fingerprint(s, x.session);
          emit(ev::Private{x.session, name, key, vs.display_name, own_short, x.text, q, true, host.wall_ms()});
        } else if constexpr (std::is_same_v<T, cmd::Announce>) {
          s.send_announcement(x.text);
        } else if constexpr (std::is_same_v<T, cmd::CreateInvite>) {
          s.send_invite_create({x.rank, x.expires_unix, x.max_uses, x.channel, x.custom_roles, x.note});
        } else if constexpr (std::is_same_v<T, cmd::GiveMedal>) {
          s.send_medal_give(x.session, x.title, x.icon, x.event);
        } else if constexpr (std::is_same_v<T, cmd::TakeSeat>) {
          s.send_seat_take(x.seat);
        } else if constexpr (std::is_same_v<T, cmd::TakeMedal>) {
          s.send_medal_take(x.session, x.id);
        } else if constexpr (std::is_same_v<T, cmd::SetPriority>) {
          s.send_priority(x.session, x.on, x.minutes);
        } else if constexpr (std::is_same_v<T, cmd::SetCustomRole>) {
          s.send_custom_role(x.session, x.role, x.on);
        } else if constexpr (std::is_same_v<T, cmd::SetRole>) {
          s.send_role(x.session, x.role);
        } else if constexpr (std::is_same_v<T, cmd::SetMute>) {
          vs.self_mute = x.on;
          // The two switches are stored apart and joined only for sending. Mute on, deaf on, deaf
          // off sends (true, false), (true, true), (true, false): the mute outlasts the deafness.
          s.send_self_state(vs.self_mute || vs.self_deaf, vs.self_deaf);
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, cmd::SetDeaf>) {
          if (x.on) host.forget_voices();
          vs.self_deaf = x.on;
          s.send_self_state(x.on || vs.self_mute, x.on);
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, cmd::SetVolume>) {
          // The clamp keeps the stored factor between silence and double: 2.5 becomes 2.0 and -1
          // becomes 0. Runner's host writes it to the settings the user view is built from, hence
          // the dirty mark.
          host.set_volume(x.fingerprint, std::clamp(x.volume, 0.0f, 2.0f));
          vs.view_dirty = true;
        } else if constexpr (std::is_same_v<T, cmd::PushToTalk>) {
          vs.ptt_held = x.down;
        }
      },
      c);
  return result;
}

}  // namespace korvan::client::detail
