// Channel chat, whisper groups and private chats.
#include <algorithm>

#include "korvan/crypto/e2e/session.hpp"

namespace korvan::e2e {
namespace {

unexpected<crypto::CryptoError> fail_text(std::string_view text) {
  return unexpected(crypto::CryptoError::session(std::string(text)));
}

bool has_key(const std::map<std::uint32_t, identity::PublicKey>& members, ByteSpan key) {
  for (const auto& [leaf, k] : members)
    if (std::equal(k.bytes().begin(), k.bytes().end(), key.begin(), key.end())) return true;
  return false;
}

// The payload of a private or channel text; the quote is cleaned so that the
// receiving side, which refuses unclean quotes, reads what we send.
expected<ChatPayload, crypto::CryptoError> text_payload(std::string_view text, const std::optional<Quote>& quote) {
  if (!check_text(text)) return fail_text(kInvalidText);
  if (!quote) return ChatPayload{ChatPayload::Text{std::string(text)}};
  auto clean = sanitize_quote(*quote);
  // A quote with broken UTF-8 or nothing but white space fails the whole message with the same
  // error as an invalid text.
  if (!clean) return fail_text(kInvalidText);
  return ChatPayload{ChatPayload::Quoted{std::move(*clean), std::string(text)}};
}

}  // namespace

// ---- channel chat ----

Result Session::chat_text(std::string_view text) {
  auto payload = text_payload(text, std::nullopt);
  KORVAN_TRY(payload);
  auto r = send_chat(*payload);
  KORVAN_TRY(r);
  return {};
}

Result Session::chat_quote(std::string_view text, const Quote& quote) {
  auto payload = text_payload(text, quote);
  KORVAN_TRY(payload);
  auto r = send_chat(*payload);
  KORVAN_TRY(r);
  return {};
}

// Nothing is held back for later here, unlike in private_chat: without an active channel group the
// message fails at once. The epoch travels beside the ciphertext, and the group key is returned on
// success.
expected<std::uint32_t, crypto::CryptoError> Session::send_chat(const ChatPayload& payload) {
  GroupActive* act = channel_group_ ? channel_group_->active() : nullptr;
  if (!act) return fail_text(kChannelNotSecured);
  auto message = mls::encrypt(act->secured.group, encode_chat(payload));
  if (!message) return unexpected(message.error());
  queue(proto::Mls{channel_group_->key, std::move(*message), act->secured.group.epoch()});
  return channel_group_->key;
}

// ---- whisper targets ----

Result Session::set_whisper(std::uint8_t target_id, std::vector<std::uint32_t> channels,
                            std::vector<std::uint32_t> sessions) {
  // An id outside 1 to 31, or a session that cannot send, is answered with success and no effect,
  // so the result alone does not prove that a group exists.
  if (target_id < 1 || target_id > 31 || !can_send()) return {};
  // The target is announced before the lists are looked at, so empty lists are sent too and end
  // the whisper. The lists are not moved here because the slot takes them over further down.
  queue(proto::WhisperTarget{target_id, channels, sessions});
  const std::uint32_t key = whisper_key(own_session_, target_id);
  if (channels.empty() && sessions.empty()) {
    groups_.erase(key);
    return {};
  }
  // A known target keeps its group and keys and just gets new lists. The review then finds members
  // who no longer fit them and schedules their removal.
  if (auto it = groups_.find(key); it != groups_.end()) {
    it->second.targets = WhisperTargets{std::move(channels), std::move(sessions)};
    it->second.target_id = target_id;
    schedule_review(it->second);
    return {};
  }
  // A new group starts with us alone in it. The slot is stored at the very end, so a failed MLS
  // step leaves no half-made entry in groups_.
  auto group = mls::create_group(mls_client_, whisper_group_id(server_key_, own_session_, target_id));
  if (!group) return unexpected(group.error());
  auto info = mls::group_info(*group);
  if (!info) return unexpected(info.error());
  const std::uint64_t epoch = group->epoch();
  const std::uint32_t id = queue(proto::GroupInfoUpload{key, epoch, std::move(*info), true});
  GroupSlot slot;
  slot.key = key;
  // The request id is kept because activate_created turns the group active only on the answer to
  // this very upload.
  slot.state = GroupCreated{std::move(*group), id};
  slot.targets = WhisperTargets{std::move(channels), std::move(sessions)};
  slot.target_id = target_id;
  groups_.emplace(key, std::move(slot));
  return {};
}

// ---- private chats ----

std::optional<std::uint32_t> Session::own_private_chat_with(std::uint32_t peer) const {
  // The order of the tests matters: targets is read only after is_private_chat() has passed. A
  // match says that the chat was opened, not that the peer has joined; peer_ready decides that.
  for (const auto& [key, slot] : groups_)
    if (key_creator(key) == own_session_ && slot.is_private_chat() && slot.targets->sessions[0] == peer)
      return slot.target_id;
  return std::nullopt;
}

// Ready means exactly two members, one of them holding the peer's identity key. While the peer has
// not joined, or a third member is still waiting to be removed, messages stay in the queue rather
// than go to the wrong circle.
bool Session::peer_ready(const GroupSlot& slot, std::uint32_t peer) const {
  const GroupActive* act = slot.active();
  auto user = users_.find(peer);
  if (!act || user == users_.end() || act->secured.members.size() != 2) return false;
  return has_key(act->secured.members, user->second.identity_key);
}

// Finds a group that can carry a message to the peer right now. Our own chat comes first, then one
// the peer created, so a chat opened from either side is enough to answer in.
std::optional<std::uint32_t> Session::peer_group(std::uint32_t peer) const {
  if (!users_.count(peer)) return std::nullopt;
  if (auto id = own_private_chat_with(peer)) {
    const std::uint32_t key = whisper_key(own_session_, *id);
    // at() finds the slot because set_whisper stores it under the key built from the same target
    // id.
    if (peer_ready(groups_.at(key), peer)) return key;
  }
  // The peer's push-to-whisper group also holds just the two of us, but it is not a chat.
  for (const auto& [key, slot] : groups_)
    if (key_creator(key) == peer && !slot.targets && key_target(key) >= 2 && peer_ready(slot, peer)) return key;
  return std::nullopt;
}

// Goes from a group key back to the person at the other end. For a group created by someone else
// that is the creator, and the answer comes from the key alone without asking whether we hold a
// slot for it.
std::optional<std::uint32_t> Session::private_peer(std::uint32_t group_key) const {
  if (!is_whisper_key(group_key) || key_target(group_key) < 2) return std::nullopt;
  const std::uint32_t creator = key_creator(group_key);
  if (creator != own_session_) return creator;
  auto it = groups_.find(group_key);
  if (it == groups_.end() || !it->second.is_private_chat()) return std::nullopt;
  return it->second.targets->sessions[0];
}

// Sends at once if a ready group exists. Otherwise the message waits in pending_private_, and a
// group is opened first if we have none with this peer. Success therefore means sent or queued; a
// queued message that fails later is reported through Event::PrivateNotSent.
Result Session::private_chat(std::uint32_t peer, std::string_view text, const std::optional<Quote>& quote) {
  if (!check_text(text)) return fail_text(kInvalidText);
  if (peer == own_session_ || !users_.count(peer)) return fail_text(kNotConnected);
  auto payload = text_payload(text, quote);
  KORVAN_TRY(payload);
  if (auto key = peer_group(peer)) return send_private(*key, *payload);
  const auto waiting = std::count_if(pending_private_.begin(), pending_private_.end(),
                                     [peer](const PendingPrivate& p) { return p.peer == peer; });
  if (static_cast<std::size_t>(waiting) >= kMaxPendingPerPeer) return fail_text(kPrivateChatNotReady);
  // A clock of 0 counts as not started. The stamp then stays empty and tick() fills it in, so the
  // age is not measured from 0.
  const auto stamp = now_ms_ == 0 ? std::nullopt : std::optional<std::uint64_t>(now_ms_);
  // The chat is already open but not ready, so the message joins the queue without using up a
  // second target id.
  if (own_private_chat_with(peer)) {
    pending_private_.push_back(PendingPrivate{peer, std::move(*payload), stamp});
    return {};
  }
  // Takes the lowest free id from 2 to 31; with 2, 3 and 5 in use it is 4. Id 1 is left out
  // because the chat code treats only targets from 2 up as private chats. Slots without targets
  // are groups of other people and do not use up our ids.
  std::uint8_t free_id = 0;
  for (std::uint8_t id = 2; id <= 31 && free_id == 0; ++id) {
    bool used = false;
    for (const auto& [key, slot] : groups_) used = used || (slot.targets && slot.target_id == id);
    if (!used) free_id = id;
  }
  if (free_id == 0) return fail_text(kTooManyPrivateChats);
  // The group is set up before the message is queued, so an error returned here leaves no message
  // waiting that the caller was told had failed.
  if (auto r = set_whisper(free_id, {}, {peer}); !r) return r;
  pending_private_.push_back(PendingPrivate{peer, std::move(*payload), stamp});
  return {};
}

// Looks the group up again by its key and fails unless it is active. The payload is only read, so
// a caller can still hand it to an event after a failure.
Result Session::send_private(std::uint32_t group_key, const ChatPayload& payload) {
  auto it = is_whisper_key(group_key) ? groups_.find(group_key) : groups_.end();
  GroupActive* act = it == groups_.end() ? nullptr : it->second.active();
  if (!act) return fail_text(kPrivateChatNotReady);
  auto message = mls::encrypt(act->secured.group, encode_chat(payload));
  if (!message) return unexpected(message.error());
  queue(proto::Mls{group_key, std::move(*message), act->secured.group.epoch()});
  return {};
}

void Session::retry_pending_private() {
  if (pending_private_.empty()) return;
  // The list is taken out before the loop because messages without a ready group are appended to
  // pending_private_ again. They keep their order and their original time stamp, so retrying does
  // not extend their lifetime.
  std::vector<PendingPrivate> waiting = std::move(pending_private_);
  pending_private_.clear();
  for (auto& p : waiting) {
    if (auto key = peer_group(p.peer)) {
      // A message gets one attempt once a group is ready; if that fails it is reported and not
      // queued again.
      if (!send_private(*key, p.payload)) emit(Event::PrivateNotSent{p.peer, std::move(p.payload)});
    } else {
      pending_private_.push_back(std::move(p));
    }
  }
}

// Ends the wait for one peer: each of their messages is handed back in an event with its payload,
// and the messages for other peers keep their order.
void Session::drop_pending_for(std::uint32_t peer) {
  std::vector<PendingPrivate> keep;
  for (auto& p : pending_private_) {
    if (p.peer == peer) emit(Event::PrivateNotSent{p.peer, std::move(p.payload)});
    else keep.push_back(std::move(p));
  }
  pending_private_ = std::move(keep);
}

// ---- receiving ----

void Session::on_application(const GroupSlot& slot, mls::ReceivedMls::Application app) {
  const auto& sender = app.identity_key;
  auto payload = decode_chat(app.data);
  if (!is_whisper_key(slot.key)) {
    // The sender is known by identity key, and the name is looked up from it. If no listed user
    // has that key the name stays empty and the message is still delivered.
    std::optional<std::string> from_name;
    for (const auto& [id, u] : users_)
      if (std::equal(u.identity_key.begin(), u.identity_key.end(), sender.bytes().begin(), sender.bytes().end())) {
        from_name = u.display_name;
        break;
      }
    if (!payload) return;
    if (auto* t = std::get_if<ChatPayload::Text>(&payload->value)) {
      emit(Event::Chat{slot.key, sender, from_name, std::move(t->text), std::nullopt});
    } else if (auto* q = std::get_if<ChatPayload::Quoted>(&payload->value)) {
      emit(Event::Chat{slot.key, sender, from_name, std::move(q->text), std::move(q->quote)});
    } else {
      const auto& img = std::get<ChatPayload::Image>(payload->value);
      emit(Event::Image{slot.key, sender, from_name, img.blob_id, img.key, img.size});
    }
    return;
  }
  // Only the one peer of a private chat speaks in it; a push-to-whisper group carries no chat.
  if (key_target(slot.key) < 2) return;
  // The other side is the creator of the group, or, if we created it, the single session we aimed
  // it at. An own group with wider targets is not a chat and its messages are dropped.
  std::uint32_t peer = key_creator(slot.key);
  if (peer == own_session_) {
    if (!slot.is_private_chat()) return;
    peer = slot.targets->sessions[0];
  }
  auto user = users_.find(peer);
  if (user == users_.end()) return;
  const auto& k = user->second.identity_key;
  // Being in the group is not enough: the message must be signed for by the identity we list for
  // this peer, so a member who should already be gone cannot write into the chat.
  if (!std::equal(k.begin(), k.end(), sender.bytes().begin(), sender.bytes().end())) return;
  if (!payload) return;
  const std::string& name = user->second.display_name;
  if (auto* t = std::get_if<ChatPayload::Text>(&payload->value)) {
    emit(Event::PrivateChat{peer, sender, name, std::move(t->text), std::nullopt});
  } else if (auto* q = std::get_if<ChatPayload::Quoted>(&payload->value)) {
    emit(Event::PrivateChat{peer, sender, name, std::move(q->text), std::move(q->quote)});
  } else {
    const auto& img = std::get<ChatPayload::Image>(payload->value);
    // Images have one event for channels and private chats; here the key is that of the whisper
    // group, from which private_peer gives the peer.
    emit(Event::Image{slot.key, sender, name, img.blob_id, img.key, img.size});
  }
}

// ---- voice ----

std::optional<Bytes> Session::seal_voice(std::uint8_t kind, ByteSpan payload, std::uint8_t whisper_id) {
  // Whisper id 0 means the channel group; 1 to 31 pick one of our own whisper groups.
  if (kind > 2 || whisper_id > 31) return std::nullopt;
  GroupSlot* slot = nullptr;
  if (whisper_id == 0) {
    if (channel_group_) slot = &*channel_group_;
  } else if (auto it = groups_.find(whisper_key(own_session_, whisper_id)); it != groups_.end()) {
    slot = &it->second;
  }
  GroupActive* act = slot ? slot->active() : nullptr;
  if (!act) return std::nullopt;
  // The frame is sealed straight behind its header: one buffer, no copy.
  Bytes out;
  out.reserve(kVoiceHeaderSize + sframe::kMaxHeaderSize + payload.size() + sframe::kTagSize);
  ByteWriter w(out);
  write_voice_header(VoiceHeader{kind, whisper_id, 0, voice_sequence_}, w);
  if (!act->secured.voice.seal_into(payload, out)) return std::nullopt;
  // The number moves on as soon as a frame is sealed, even if the size check below then drops it,
  // so two sealed frames do not share one.
  ++voice_sequence_;
  // The limit applies to the sealed part without the voice header.
  if (out.size() - kVoiceHeaderSize > kMaxSealedSize) return std::nullopt;
  return out;
}

std::optional<VoiceFrame> Session::open_voice(ByteSpan datagram) {
  auto header = read_voice_header(datagram);
  if (!header) return std::nullopt;
  GroupSlot* slot = nullptr;
  if (header->whisper == 0) {
    if (channel_group_) slot = &*channel_group_;
  } else if (header->sender > 0x03FFFFFFu) {
    // Ids above 0x03FFFFFF, which need more than 26 bits, are turned away before whisper_key
    // builds a key from them.
    return std::nullopt;
  } else if (auto it = groups_.find(whisper_key(header->sender, header->whisper)); it != groups_.end()) {
    slot = &it->second;
  }
  GroupActive* act = slot ? slot->active() : nullptr;
  if (!act) return std::nullopt;
  auto opened = act->secured.voice.open(datagram.subspan(kVoiceHeaderSize));
  if (!opened) return std::nullopt;
  // The leaf comes from opening the frame, while the session id comes from the header, which
  // open() was not given. The id is therefore a mere claim until the identity behind it matches
  // the key of this leaf.
  auto member = act->secured.members.find(opened->leaf);
  if (member == act->secured.members.end()) return std::nullopt;
  // A member of the group cannot speak under another person's session.
  auto user = users_.find(header->sender);
  if (user == users_.end()) return std::nullopt;
  auto claimed = identity::parse_public_key(user->second.identity_key);
  if (!claimed || !(*claimed == member->second)) return std::nullopt;
  return VoiceFrame{std::move(opened->payload), member->second, header->sender, header->sequence,
                    header->whisper != 0, header->kind};
}

}  // namespace korvan::e2e
