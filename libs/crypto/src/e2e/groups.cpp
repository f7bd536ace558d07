// The group protocol: entering a channel, creating or joining its group,
// following commits, membership reviews and the retry after a conflict.
#include <algorithm>
#include <set>

#include "korvan/crypto/e2e/session.hpp"
#include "korvan/crypto/mls/messages.hpp"

namespace korvan::e2e {
namespace {

unexpected<crypto::CryptoError> fail(crypto::CryptoError e) { return unexpected(std::move(e)); }

constexpr std::uint64_t kReviewDelayMs = 500;
constexpr std::uint64_t kReviewStepMs = 2000;

// Twice the wait of the attempt before, from the first retry on.
std::uint64_t retry_wait(std::uint32_t conflicts) {
  // This branch also keeps conflicts - 1 below from wrapping around at 0.
  if (conflicts == 0) return kReviewDelayMs;
  // Three conflicts give two doublings, so four times kFirstRetryMs unless kLongestRetryMs is
  // lower. The cap of 16 keeps the shift small however long the conflicts go on.
  const std::uint32_t doublings = std::min<std::uint32_t>(conflicts - 1, 16);
  return std::min(kFirstRetryMs << doublings, kLongestRetryMs);
}

// A commit as the MLS layer frames it: its epoch and the member that sent it.
struct CommitInfo {
  std::uint64_t epoch = 0;
  // Empty when the sender is not yet a member, as with the commit of an external join.
  std::optional<std::uint32_t> member;
};
// Reads only the public framing and verifies nothing; that is left to mls::receive. Encrypted
// messages and anything that does not decode give nullopt, so a chat message is not mistaken for a
// commit.
std::optional<CommitInfo> commit_info(ByteSpan message) {
  auto m = mls::decode_all<mls::MlsMessage>(message);
  if (!m) return std::nullopt;
  const auto* pub = std::get_if<mls::PublicMessage>(&m->body);
  if (!pub || pub->content.content_type() != mls::ContentType::commit) return std::nullopt;
  CommitInfo info{pub->content.epoch, std::nullopt};
  if (pub->content.sender.type == mls::SenderType::member) info.member = pub->content.sender.leaf_index;
  return info;
}

bool same(ByteSpan a, ByteSpan b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

}  // namespace

// The pointer leads into the session's own storage, so it must not be kept across a channel change
// or the erasing of a whisper slot.
GroupSlot* Session::find_slot(std::uint32_t key) {
  if (channel_group_ && channel_group_->key == key) return &*channel_group_;
  if (!is_whisper_key(key)) return nullptr;
  auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : &it->second;
}

const GroupSlot* Session::find_slot(std::uint32_t key) const {
  // The cast is sound because the other overload changes nothing.
  return const_cast<Session*>(this)->find_slot(key);
}

bool Session::channel_secured() const { return channel_group_ && channel_group_->active(); }

bool Session::whisper_secured(std::uint8_t target_id) const {
  if (target_id < 1 || target_id > 31) return false;
  auto it = groups_.find(whisper_key(own_session_, target_id));
  return it != groups_.end() && it->second.active();
}

void Session::enter_channel(std::uint32_t channel) {
  // Entering the current channel again must not throw away a working group.
  if (channel_group_ && channel_group_->key == channel) return;
  // The old group goes without a word; its members remove us by their own review.
  channel_group_.emplace();
  channel_group_->key = channel;
  channel_change_request_ = requests_.peek();
  emit(Event::JoinedChannel{channel});
}

Result Session::on_group_info(std::uint32_t request_id, const proto::GroupInfoUpload& upload) {
  if (is_whisper_key(upload.channel)) return on_whisper_group_info(request_id, upload);
  return on_channel_group_info(request_id, upload);
}

// The slot changes only after each step has worked, so an error leaves it empty and a later group
// info can try again.
Result Session::create_in_slot(GroupSlot& slot, const Bytes& group_id) {
  auto group = mls::create_group(mls_client_, group_id);
  if (!group) return fail(group.error());
  auto info = mls::group_info(*group);
  if (!info) return fail(info.error());
  const std::uint64_t epoch = group->epoch();
  // The last field is true for the upload that founds a group and false wherever an existing group
  // refreshes its info.
  const std::uint32_t id = queue(proto::GroupInfoUpload{slot.key, epoch, std::move(*info), true});
  slot.state = GroupCreated{std::move(*group), id};
  return {};
}

// Builds the commit that lets us in but does not make the group usable. The slot stays in
// GroupJoining until the server relays that same commit back to on_mls, since another commit may
// win the epoch first.
Result Session::join_group(GroupSlot& slot, ByteSpan group_info, const Bytes& expected_group_id) {
  auto joined = mls::join_external(mls_client_, group_info);
  if (!joined) return fail(joined.error());
  // The info comes from outside, so its group id must equal the one we derive ourselves; otherwise
  // we could land in the group of another channel or whisper target.
  if (!same(joined->group.context().group_id, expected_group_id)) {
    if (is_whisper_key(slot.key)) return unexpected(crypto::CryptoError::session(std::string(kWrongWhisperGroup)));
    return fail(crypto::CryptoError::unexpected_message("channel group with wrong id"));
  }
  // The group already stands at the epoch after our commit, while the message must name the one it
  // applies to: joined epoch 8 is sent as 7. The test for 0 keeps the subtraction from wrapping.
  const std::uint64_t joined_epoch = joined->group.epoch();
  const std::uint32_t id =
      queue(proto::Mls{slot.key, joined->commit, joined_epoch == 0 ? 0 : joined_epoch - 1});
  slot.state = GroupJoining{std::move(joined->group), std::move(joined->commit), id};
  return {};
}

// The server took the info of a group we created (the answer to our upload): it is secured and active.
Result Session::activate_created(GroupSlot& slot, GroupCreated& created, std::uint32_t request_id) {
  if (request_id != created.upload_request) return {};
  // The group is moved out here, so on failure the slot cannot stay in GroupCreated and falls back
  // to empty. created points into slot.state and must not be used after either assignment below.
  auto secured = mls::SecuredGroup::make(std::move(created.group));
  if (!secured) {
    slot.state = GroupEmpty{};
    return fail(secured.error());
  }
  slot.state = GroupActive{std::move(*secured), std::nullopt};
  slot.conflicts = 0;
  secured_event(slot);
  return {};
}

Result Session::on_channel_group_info(std::uint32_t request_id, const proto::GroupInfoUpload& upload) {
  if (!channel_group_ || channel_group_->key != upload.channel) return {};
  GroupSlot& slot = *channel_group_;
  if (auto* created = std::get_if<GroupCreated>(&slot.state)) return activate_created(slot, *created, request_id);
  // A slot that is joining or active ignores further infos. For an empty one, a filled info means
  // that a group exists and we join it, and an empty info means that we found it.
  if (!slot.empty()) return {};
  if (!upload.group_info.empty()) return join_group(slot, upload.group_info, channel_group_id(server_key_, slot.key));
  return create_in_slot(slot, channel_group_id(server_key_, slot.key));
}

Result Session::on_whisper_group_info(std::uint32_t request_id, const proto::GroupInfoUpload& upload) {
  const std::uint32_t key = upload.channel;
  const std::uint32_t creator = key_creator(key);
  const std::uint8_t target = key_target(key);
  if (target == 0) return {};
  if (creator == own_session_) {
    auto it = groups_.find(key);
    if (it == groups_.end()) return {};
    GroupSlot& slot = it->second;
    if (auto* created = std::get_if<GroupCreated>(&slot.state)) return activate_created(slot, *created, request_id);
    // An own group that lost its state after a conflict comes back the way a channel group does.
    if (slot.empty() && slot.targets) {
      const Bytes gid = whisper_group_id(server_key_, creator, target);
      if (!upload.group_info.empty()) return join_group(slot, upload.group_info, gid);
      return create_in_slot(slot, gid);
    }
    return {};
  }
  // For a group of someone else an empty info means that it has ended. The event is sent only if
  // we held a slot for it.
  if (upload.group_info.empty()) {
    if (groups_.erase(key) > 0) emit(Event::WhisperEnded{creator, key});
    return {};
  }
  auto it = groups_.find(key);
  if (it != groups_.end() && !it->second.empty()) return {};
  // Joins in a separate slot and stores it on success, so a failed join leaves groups_ as it was.
  GroupSlot fresh;
  fresh.key = key;
  Result r = join_group(fresh, upload.group_info, whisper_group_id(server_key_, creator, target));
  if (!r) return r;
  groups_[key] = std::move(fresh);
  return {};
}

Result Session::on_group_info_request(const proto::GroupInfoRequest& request) {
  GroupSlot* slot = find_slot(request.channel);
  if (!slot) return {};
  GroupActive* act = slot->active();
  // With a commit of ours under way the current info may soon be outdated; if the commit goes
  // through, on_mls uploads the new one.
  if (!act || act->pending) return {};
  auto info = mls::group_info(act->secured.group);
  if (!info) return fail(info.error());
  queue(proto::GroupInfoUpload{slot->key, act->secured.group.epoch(), std::move(*info), false});
  return {};
}

// Gives up the local state and asks for the group's current info. The answer arrives in
// on_group_info, which finds the slot empty and joins afresh.
void Session::rejoin(GroupSlot& slot) {
  slot.state = GroupEmpty{};
  slot.review_at.reset();
  queue(proto::GroupInfoRequest{slot.key});
}

Result Session::on_mls(const proto::Mls& body) {
  GroupSlot* slot = find_slot(body.channel);
  if (!slot) return {};
  if (auto* joining = std::get_if<GroupJoining>(&slot->state)) {
    // While joining, the only message that counts is our own commit coming back, compared byte for
    // byte. It shows that the server accepted the join.
    if (body.message != joining->commit) return {};
    auto secured = mls::SecuredGroup::make(std::move(joining->group));
    if (!secured) {
      slot->state = GroupEmpty{};
      return fail(secured.error());
    }
    auto info = mls::group_info(secured->group);
    if (!info) {
      slot->state = GroupEmpty{};
      return fail(info.error());
    }
    // The join made a new epoch, so the next person to join needs this info instead of the one we
    // used.
    queue(proto::GroupInfoUpload{slot->key, secured->group.epoch(), std::move(*info), false});
    slot->state = GroupActive{std::move(*secured), std::nullopt};
    slot->conflicts = 0;
    secured_event(*slot);
    schedule_review(*slot);
    return {};
  }
  GroupActive* act = slot->active();
  if (!act) return {};
  auto& group = act->secured.group;
  // Read before mls::receive, which can move the group on; the comparisons below need the epoch
  // the message met.
  const std::uint64_t epoch = group.epoch();
  const bool own = act->pending && body.message == act->pending->message;
  const auto commit = commit_info(body.message);
  // Only a different commit of this epoch means ours lost; a chat message that
  // overtook our commit on the way back leaves it pending.
  if (act->pending && !own && commit && commit->epoch == epoch) {
    // Our commit is dropped before the other one is received, so that the group can follow it. The
    // removal is not lost: the new epoch schedules another review.
    mls::clear_pending_commit(group);
    act->pending.reset();
  }
  auto received = mls::receive(group, body.message);
  if (own) act->pending.reset();
  if (!received) {
    // A relayed commit that our epoch cannot take would leave us behind everyone
    // else for good; start over from the group's current state instead.
    if (commit && (own || commit->epoch > epoch || (commit->epoch == epoch && commit->member == group.own_leaf())))
      rejoin(*slot);
    // Other refusals are ignored. At epoch 5 a refused commit for 7 leads to a rejoin, because we
    // missed one, but a late commit for 4 or a bad one for 5 from another leaf does not disturb
    // the group.
    return {};
  }
  if (std::holds_alternative<mls::ReceivedMls::NewEpoch>(received->value)) {
    // A commit still pending was made for the epoch that has just ended and cannot apply any more.
    act->pending.reset();
    slot->conflicts = 0;
    // Voice keys belong to an epoch. If they cannot be renewed the slot is emptied, as voice would
    // no longer match that of the other members.
    if (auto keys = mls::update_voice_keys(act->secured.voice, group); !keys) {
      slot->state = GroupEmpty{};
      slot->review_at.reset();
      return fail(keys.error());
    }
    // open_voice and stale_members both read this map, so it must follow each new epoch.
    act->secured.members = mls::member_map(group);
    // Only the member whose commit made the epoch uploads its info, which spares the server a copy
    // from everyone.
    if (own) {
      auto info = mls::group_info(group);
      if (!info) return fail(info.error());
      queue(proto::GroupInfoUpload{slot->key, group.epoch(), std::move(*info), false});
    }
    secured_event(*slot);
    schedule_review(*slot);
    return {};
  }
  if (auto* app = std::get_if<mls::ReceivedMls::Application>(&received->value)) on_application(*slot, std::move(*app));
  return {};
}

// Sent for each new epoch as well as on first activation, so a listener sees it repeatedly with a
// changing member count.
void Session::secured_event(const GroupSlot& slot) {
  const GroupActive* act = slot.active();
  if (!act) return;
  const std::uint64_t members = act->secured.members.size();
  if (is_whisper_key(slot.key)) emit(Event::WhisperSecured{key_creator(slot.key), slot.key, members});
  else emit(Event::ChannelSecured{slot.key, act->secured.group.epoch(), members});
}

// Compares the members of the group with the users who ought to be in it and returns the leaves
// that are left over. The match goes by identity key, so a person with two sessions stays as long
// as one of them still belongs.
std::vector<std::uint32_t> Session::stale_members(const GroupSlot& slot) const {
  const GroupActive* act = slot.active();
  if (!act) return {};
  std::set<Bytes> expected;
  if (!is_whisper_key(slot.key)) {
    for (const auto& [id, u] : users_)
      if (u.channel == slot.key) expected.insert(u.identity_key);
  } else {
    // Only the creator reviews; a joined group has no targets.
    if (!slot.targets) return {};
    // We are added by hand because the targets need not name us; without this the review would
    // list our own leaf.
    expected.insert(Bytes(identity_.public_key().begin(), identity_.public_key().end()));
    for (const auto& [id, u] : users_) {
      const auto& t = *slot.targets;
      if (std::find(t.channels.begin(), t.channels.end(), u.channel) != t.channels.end() ||
          std::find(t.sessions.begin(), t.sessions.end(), id) != t.sessions.end())
        expected.insert(u.identity_key);
    }
  }
  std::vector<std::uint32_t> stale;
  for (const auto& [leaf, key] : act->secured.members)
    if (!expected.count(Bytes(key.bytes().begin(), key.bytes().end()))) stale.push_back(leaf);
  return stale;
}

// Sets the time of a review but removes no one; tick() does that when the time has come. In a
// channel the wait grows with the number of members on lower leaves: without conflicts, three of
// them give 500 + 3 * 2000 = 6500 ms. In a whisper group n stays 0, since its creator alone
// reviews.
void Session::schedule_review(GroupSlot& slot) {
  const GroupActive* act = slot.active();
  if (!act || stale_members(slot).empty()) return;
  std::uint64_t n = 0;
  if (!is_whisper_key(slot.key)) {
    const std::uint32_t own_leaf = act->secured.group.own_leaf();
    for (const auto& [leaf, key] : act->secured.members) n += leaf < own_leaf;
  }
  // Members take turns by leaf so that usually one of them commits the removal;
  // after refused commits each waits longer.
  const std::uint64_t due = now_ms_ + retry_wait(slot.conflicts) + kReviewStepMs * n;
  // An earlier date stands, so frequent calls cannot keep pushing the review back.
  if (!slot.review_at || *slot.review_at > due) slot.review_at = due;
}

void Session::schedule_all_reviews() {
  for_each_slot([this](GroupSlot& s) { schedule_review(s); });
}

void Session::tick(std::uint64_t now_ms) {
  // Set before the slots are visited, because the deadlines computed elsewhere start from this
  // value.
  now_ms_ = now_ms;
  for_each_slot([this, now_ms](GroupSlot& slot) {
    if (slot.retry_at && now_ms >= *slot.retry_at) {
      slot.retry_at.reset();
      // A group info that came meanwhile has started a new attempt already.
      if (slot.empty()) queue(proto::GroupInfoRequest{slot.key});
    }
    if (!slot.review_at || now_ms < *slot.review_at) return;
    slot.review_at.reset();
    // Worked out anew, since people may have come back or been removed by someone else while the
    // review was waiting.
    auto stale = stale_members(slot);
    GroupActive* act = slot.active();
    if (!act || act->pending || stale.empty()) return;
    auto commit = mls::remove_members(act->secured.group, stale);
    if (!commit) return;
    // The group has not moved on yet, so this is the epoch the commit applies to. The members
    // really change when the commit comes back through on_mls.
    const std::uint32_t id = queue(proto::Mls{slot.key, *commit, act->secured.group.epoch()});
    act->pending = PendingCommit{std::move(*commit), id};
  });
  // Private messages do not wait for their group for ever.
  std::vector<PendingPrivate> keep;
  for (auto& p : pending_private_) {
    if (!p.queued_at) p.queued_at = now_ms;
    // A clock that went back counts as no time passed, not as an age near 2^64.
    const std::uint64_t age = now_ms > *p.queued_at ? now_ms - *p.queued_at : 0;
    if (age >= kPendingLifetimeMs) emit(Event::PrivateNotSent{p.peer, std::move(p.payload)});
    else keep.push_back(std::move(p));
  }
  pending_private_ = std::move(keep);
}

// Tells whether a request belongs to a whisper group's founding upload, join or removal. It looks
// at groups_ alone, so requests of the channel group give false.
bool Session::whisper_operation_pending(std::uint32_t request_id) const {
  for (const auto& [key, slot] : groups_) {
    if (const auto* c = std::get_if<GroupCreated>(&slot.state); c && c->upload_request == request_id) return true;
    if (const auto* j = std::get_if<GroupJoining>(&slot.state); j && j->commit_request == request_id) return true;
    if (const auto* a = slot.active(); a && a->pending && a->pending->request_id == request_id) return true;
  }
  return false;
}

void Session::retry_after_conflict(std::uint32_t request_id) {
  for_each_slot([this, request_id](GroupSlot& slot) {
    const auto* c = std::get_if<GroupCreated>(&slot.state);
    const auto* j = std::get_if<GroupJoining>(&slot.state);
    if ((c && c->upload_request == request_id) || (j && j->commit_request == request_id)) {
      // A group that was never confirmed has nothing worth keeping, so it is dropped and tick()
      // asks for the current info later. c and j point into the old state and are dead after this
      // line.
      slot.state = GroupEmpty{};
      // Counted up first, so the first conflict waits kFirstRetryMs and the second twice that, up
      // to the limit.
      slot.retry_at = now_ms_ + retry_wait(++slot.conflicts);
      return;
    }
    // An active group stays and loses just its refused commit. If on_mls has already dropped that
    // commit for a rival one, no request id matches and the conflict is not counted.
    if (GroupActive* a = slot.active(); a && a->pending && a->pending->request_id == request_id) {
      mls::clear_pending_commit(a->secured.group);
      a->pending.reset();
      ++slot.conflicts;
      schedule_review(slot);
    }
  });
}

}  // namespace korvan::e2e
