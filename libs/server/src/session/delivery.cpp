// The server as the end-to-end groups' delivery service: one commit per
// epoch, relays of what it cannot read, and the latest group info.
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/crypto/mls/delivery.hpp"
#include "korvan/server/core/server.hpp"
#include "requests.hpp"

namespace korvan::session {
namespace {

// Asks a member other than the committer for the group info of its epoch, as
// a joiner's request does; with none that can, the committer itself, which
// reads its refusal first and so has no commit pending when it answers.
void ask_for_group_info(State& s, std::uint32_t target, std::uint32_t committer) {
  const auto holder = group::info_holder(s, target, committer);
  state::send(s, holder.value_or(committer), 0, proto::GroupInfoRequest{target});
}

// The group id the members of a channel or whisper group insist on.
Bytes group_id_for(const Server& server, std::uint32_t target) {
  const auto key = identity::parse_public_key(server.identity.public_key());
  if (!key) return {};
  if (target & server::kWhisperBit) return e2e::whisper_group_id(*key, server::whisperer_of(target), target & 31);
  return e2e::channel_group_id(*key, target);
}

}  // namespace

bool deliver(Server& server, State& s, const Sender& sender, const proto::Body& body) {
  if (const auto* m = std::get_if<proto::Mls>(&body)) {
    if (!state::target_includes(s, m->channel, sender.id)) {
      reply_error(s, sender.id, sender.request, ErrorCode::not_allowed, "not in this group");
      return true;
    }
    auto kind = mls::message_epoch(m->message);
    if (kind && kind->kind == mls::MessageKind::Handshake) {
      // Without the group info of the epoch nothing can be checked: a member
      // uploads it after every commit, and the sender tries again then.
      const auto* g = group::of(s, m->channel);
      if (!g || !g->exists() || g->epoch() != kind->epoch || !g->group_info()) {
        // The committer that owed it may have left before its upload arrived;
        // then nobody would ever send it, and every commit would be refused
        // until the channel empties. Another member is asked instead, or with
        // none that can, the committer.
        reply_error(s, sender.id, sender.request, ErrorCode::group_conflict, "another commit came first");
        if (g && g->exists() && g->epoch() == kind->epoch) ask_for_group_info(s, m->channel, sender.id);
        return true;
      }
      // A commit nobody in the group could take would move the epoch on for
      // the server alone and wedge the channel.
      const auto& key = s.sessions().find(sender.id)->user.identity_key;
      const auto next = mls::handshake_acceptable(*g->group_info(), m->message, key);
      if (!next) {
        reply_error(s, sender.id, sender.request, ErrorCode::group_rejected, "MLS message rejected");
        return true;
      }
      if (group::accept_commit(s, m->channel, *next)) {
        reply_error(s, sender.id, sender.request, ErrorCode::group_conflict, "another commit came first");
        return true;
      }
      state::send_to_members(s, m->channel, *m);
      return true;
    }
    if (kind && kind->kind == mls::MessageKind::Application) {
      if (!(m->channel & server::kWhisperBit)) {
        const auto* ch = s.channels().find(m->channel);
        if (ch && ch->info.chat_off) {
          reply_error(s, sender.id, sender.request, ErrorCode::not_allowed, "chat is off in this channel");
          return true;
        }
      }
      state::send_to_members(s, m->channel, *m, true, sender.id);
      return true;
    }
    reply_error(s, sender.id, sender.request, ErrorCode::group_rejected, "MLS message rejected");
    return true;
  }
  if (const auto* up = std::get_if<proto::GroupInfoUpload>(&body)) {
    bool member = (up->channel & server::kWhisperBit)
                      ? state::target_includes(s, up->channel, sender.id) &&
                            (!up->create || server::whisperer_of(up->channel) == sender.id)
                      : up->channel == sender.channel;
    if (!member) {
      reply_error(s, sender.id, sender.request, ErrorCode::not_allowed, "not in this group");
      return true;
    }
    // Every later commit is checked against the stored group info and every
    // newcomer joins by it: one that is not the members' would wedge the group.
    const auto& key = s.sessions().find(sender.id)->user.identity_key;
    const auto described = mls::group_info_epoch(up->group_info, key);
    if (!described || described->epoch != up->epoch ||
        (up->create && described->group_id != group_id_for(server, up->channel))) {
      reply_error(s, sender.id, sender.request, ErrorCode::group_rejected, "MLS message rejected");
      return true;
    }
    switch (group::upload(s, up->channel, *described, up->group_info, up->create)) {
      case group::Upload::refused:
        reply_error(s, sender.id, sender.request, ErrorCode::group_conflict, "group already exists");
        break;
      case group::Upload::forged:
        reply_error(s, sender.id, sender.request, ErrorCode::group_rejected, "MLS message rejected");
        break;
      case group::Upload::accepted:
        if (up->create) state::send(s, sender.id, sender.request, *up);
        break;
    }
    return true;
  }
  if (const auto* rq = std::get_if<proto::GroupInfoRequest>(&body)) {
    if (state::target_includes(s, rq->channel, sender.id)) group::request(s, sender.id, rq->channel);
    return true;
  }
  return false;
}

}  // namespace korvan::session
