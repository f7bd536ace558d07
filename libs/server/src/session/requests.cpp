// The request loop's handling of one message: the order of checks and the
// branches for the sender's own channel, state and whisper target.
// GCC 12 mistakes the coroutine frames' own delete for a mismatched one.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "requests.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "korvan/server/core/server.hpp"

namespace korvan::session {
namespace {

using proto::Right;

// The parameters are taken by value because the coroutine outlives the call that spawned it: its
// frame must own the Join and the hash across the wait.
asio::awaitable<void> join_after_password(std::shared_ptr<Server> server, Sender sender, proto::Join join,
                                          std::string hash) {
  // Argon2 runs on the password checks' threads; the move checks again what it needs.
  auto checking = server->password_checks.verify(hash, join.password);
  // No State lock is held during this wait, so the session or the channel can change or vanish
  // before it resumes. Everything is looked up again below.
  const bool ok = co_await std::move(checking);
  server->with_state([&](State& s) {
    const auto* e = s.sessions().find(sender.id);
    // Not pending: the session went, and another may have its id by now.
    if (!e || !e->counters.channel_check_pending) return;
    // Cleared before any outcome is decided, so a refused attempt does not leave later Joins
    // answered with too_many.
    s.change_counters(sender.id, [](server::SessionCounters& x) { x.channel_check_pending = false; });
    const auto* ch = s.channels().find(join.channel);
    // The result counts only for the hash it was computed from. If the channel's password was
    // changed or removed during the wait, the Join is refused even when ok is true.
    if (!ch || ch->password_hash != hash) {
      if (!ch) reply_error(s, sender.id, sender.request, ErrorCode::no_channel, "channel does not exist");
      else reply_error(s, sender.id, sender.request, ErrorCode::wrong_channel_password, "wrong channel password");
      return;
    }
    if (!ok) {
      reply_error(s, sender.id, sender.request, ErrorCode::wrong_channel_password, "wrong channel password");
      return;
    }
    // Compares with the session's present channel, not sender.channel, which dates from before the
    // wait.
    if (e->user.channel != join.channel) state::move_person(s, sender.id, join.channel);
  });
}

}  // namespace

// Shared with Move of oneself: the access and password checks of a Join.
// Gives what to run once the lock is released, or nothing.
After join(const std::shared_ptr<Server>& server, const asio::any_io_executor& ex, State& s, const Sender& sender,
           const proto::Join& j, bool check_switch) {
  const auto* ch = s.channels().find(j.channel);
  if (!ch) {
    reply_error(s, sender.id, sender.request, ErrorCode::no_channel, "channel does not exist");
    return nullptr;
  }
  // Comes before the rights check: joining the channel one is already in does nothing and gives no
  // error, even without switch_channel.
  if (j.channel == sender.channel) return nullptr;
  if (check_switch && !sender.has(Right::switch_channel)) {
    reply_error(s, sender.id, sender.request, ErrorCode::not_allowed, "your role cannot switch channels");
    return nullptr;
  }
  auto verdict = access::check(sender.rights, sender.rank, sender.custom_roles, ch->info.min_role,
                               ch->info.allowed_roles);
  if (verdict.code >= 3) {
    reply_error(s, sender.id, sender.request, ErrorCode::not_allowed, "your role cannot enter this channel");
    return nullptr;
  }
  // Codes below 3 may enter, but not all of them skip the password. Code 1 does, and so does code
  // 0 with a matching role; code 0 with an empty matching list, or code 2, still has to give it.
  const bool by_role = verdict.code == 1 || (verdict.code == 0 && !verdict.matching.empty());
  if (ch->password_hash && !sender.has(Right::skip_password) && !by_role) {
    // One check at a time per member: a flood of Joins must not fill the
    // checks' queue ahead of everybody else's logins.
    const auto* e = s.sessions().find(sender.id);
    if (e->counters.channel_check_pending) {
      reply_error(s, sender.id, sender.request, ErrorCode::too_many, "too many messages");
      return nullptr;
    }
    // Set under the same lock as the test above, so a second Join handled before the check
    // finishes sees it. join_after_password clears it.
    s.change_counters(sender.id, [](server::SessionCounters& x) { x.channel_check_pending = true; });
    // Captures copies, since ch points into State and j into the caller's envelope, and this runs
    // after the lock is released.
    return [server, ex, sender, j, hash = *ch->password_hash] {
      asio::co_spawn(ex, join_after_password(server, sender, j, hash), asio::detached);
    };
  }
  state::move_person(s, sender.id, j.channel);
  return nullptr;
}

void handle_request(const std::shared_ptr<Server>& shared, const asio::any_io_executor& ex, std::uint32_t session,
                    const proto::Envelope& envelope) {
  if (!envelope.body) return;
  Server& server = *shared;
  const auto& body = *envelope.body;
  After after = server.with_state([&](State& s) -> After {
    const auto* e = s.sessions().find(session);
    if (!e) return nullptr;
    // A snapshot taken under the lock: the branches below test these values, which do not follow
    // later changes to the session.
    Sender sender{session, envelope.request_id, e->user.channel, e->user.role, e->user.waiting,
                  e->user.custom_roles, e->rights};
    // Handled before last_active is updated and before the waiting test, so a ping does not count
    // as activity and a waiting person still gets a Pong.
    if (const auto* ping = std::get_if<proto::Ping>(&body)) {
      s.change_counters(session, [&](server::SessionCounters& x) { x.webrtc_rtt_ms = ping->rtt_ms; });
      state::send(s, session, sender.request, proto::Pong{ping->t});
      return nullptr;
    }
    const auto now = s.clock().now();
    s.change_counters(session, [&](server::SessionCounters& x) { x.last_active = now; });
    if (sender.waiting) {
      reply_error(s, session, sender.request, ErrorCode::not_allowed, "waiting to be admitted");
      return nullptr;
    }
    if (const auto* up = std::get_if<proto::ChannelUpsert>(&body)) {
      if (!sender.has(Right::temp_channels)) {
        reply_error(s, session, sender.request, ErrorCode::not_allowed, "your role cannot create channels");
        return nullptr;
      }
      // An id of 0 marks a new channel; a request naming an existing id, such as 5, is refused
      // here.
      if (!up->channel || up->channel->id != 0 || !up->channel->temporary) {
        reply_error(s, session, sender.request, ErrorCode::not_allowed, "only temporary channels can be created");
        return nullptr;
      }
      auto made = state::create_temp_channel(s, session, up->channel->parent, up->channel->name);
      if (!made) {
        reply_error(s, session, sender.request, made.error());
        return nullptr;
      }
      // The new channel is announced before its creator is moved into it.
      state::broadcast(s, proto::ChannelUpsert{*made, ""});
      state::move_person(s, session, made->id);
      return nullptr;
    }
    if (const auto* j = std::get_if<proto::Join>(&body)) return join(shared, ex, s, sender, *j, true);
    if (const auto* u = std::get_if<proto::UserState>(&body)) {
      if (u->self_mute == e->user.self_mute && u->self_deaf == e->user.self_deaf) return nullptr;
      if (auto changed = state::set_self(s, session, u->self_mute, u->self_deaf)) state::broadcast(s, *changed);
      return nullptr;
    }
    if (const auto* w = std::get_if<proto::WhisperTarget>(&body)) {
      // An empty target passes without the whisper right, so somebody who no longer has it can
      // still clear an earlier target.
      if (!sender.has(Right::whisper) && !(w->channels.empty() && w->sessions.empty())) {
        reply_error(s, session, sender.request, ErrorCode::not_allowed, "your role cannot whisper");
        return nullptr;
      }
      if (auto set = state::set_whisper_target(s, session, *w); !set) {
        reply_error(s, session, sender.request, set.error());
        return nullptr;
      }
      state::refresh_whisper_routes(s);
      return nullptr;
    }
    if (deliver(server, s, sender, body)) return nullptr;
    After next;
    // Tried only once deliver has declined the body. It may fill next with work that has to run
    // without the lock.
    if (moderate(server, s, sender, body, next)) return next;
    reply_error(s, session, sender.request, ErrorCode::invalid_request, "message not supported");
    return nullptr;
  });
  // The lock is released by now. An empty function means nothing is left to do.
  if (after) after();
}

}  // namespace korvan::session
