// Creation, the queues, the plain sends and the handling of server messages.
#include <algorithm>

#include "korvan/base/unicode.hpp"
#include "korvan/base/utf8.hpp"
#include "korvan/crypto/e2e/rights.hpp"
#include "korvan/crypto/e2e/session.hpp"
#include "korvan/proto/error_code.hpp"

namespace korvan::e2e {

// The server key comes first, so the same channel number on two servers gives two different group
// ids.
Bytes channel_group_id(const identity::PublicKey& server_key, std::uint32_t channel) {
  Bytes id;
  ByteWriter w(id);
  w.bytes(server_key.bytes());
  w.u32(channel);
  return id;
}

// After the key come 1 + 4 + 4 bytes, against 4 in a channel id, so for one server the two kinds
// differ in length and cannot be equal.
Bytes whisper_group_id(const identity::PublicKey& server_key, std::uint32_t creator, std::uint32_t target_id) {
  Bytes id;
  ByteWriter w(id);
  w.bytes(server_key.bytes());
  w.u8(0x77);
  w.u32(creator);
  w.u32(target_id);
  return id;
}

Session::Session(identity::Identity identity, SessionConfig config, mls::MlsClient client,
                 identity::PublicKey server_key, crypto::Key32 binding)
    : config_(std::move(config)),
      identity_(std::move(identity)),
      mls_client_(std::move(client)),
      server_key_(server_key),
      binding_(binding) {}

// The MLS client is made from the identity before the identity is moved into the session; swapping
// the two would hand new_client an emptied one. The Hello is queued here, so it is the first
// envelope that pop_outgoing returns.
expected<Session, crypto::CryptoError> Session::create(identity::Identity identity, SessionConfig config,
                                                       identity::PublicKey server_key, crypto::Key32 binding) {
  auto client = mls::new_client(identity);
  KORVAN_TRY(client);
  Session s(std::move(identity), std::move(config), std::move(*client), server_key, binding);
  proto::Hello hello;
  hello.minor = 0;
  hello.client = s.config_.client;
  hello.client_version = s.config_.client_version;
  hello.caps = {"voice", "chat", "whisper"};
  s.queue(std::move(hello));
  return s;
}

// The returned id is how a later Error is matched to its request. on_error compares ids by size,
// so it counts on later requests having larger ones.
std::uint32_t Session::queue(proto::Body body) {
  const std::uint32_t id = requests_.take();
  outgoing_.push_back(proto::Envelope{id, std::move(body)});
  return id;
}

// Envelopes leave in the order in which queue added them. An empty queue gives nullopt.
std::optional<proto::Envelope> Session::pop_outgoing() {
  if (outgoing_.empty()) return std::nullopt;
  proto::Envelope e = std::move(outgoing_.front());
  outgoing_.pop_front();
  return e;
}

std::optional<Event> Session::pop_event() {
  if (events_.empty()) return std::nullopt;
  Event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

// ---- plain sends ----

void Session::send_join(std::uint32_t channel, const std::optional<std::string>& password) {
  if (!can_send()) return;
  // The id is kept so that on_error still reports a refusal of the latest join, even after a newer
  // channel change. A missing password is sent as an empty string.
  last_join_request_ = queue(proto::Join{channel, password.value_or(std::string())});
}

void Session::send_move(std::uint32_t session, std::uint32_t channel) { send_plain(proto::Move{session, channel}); }

void Session::send_kick(std::uint32_t session, std::string reason) {
  send_plain(proto::Kick{session, std::move(reason), false});
}

void Session::send_ban(std::uint32_t session, std::string reason, std::uint64_t until_unix, bool by_ip) {
  send_plain(proto::Ban{session, std::move(reason), until_unix, by_ip});
}

void Session::send_admit(std::uint32_t session, std::uint32_t role) { send_plain(proto::Admit{session, role}); }

void Session::send_role(std::uint32_t session, std::uint32_t role) { send_plain(proto::RoleSet{session, role}); }

void Session::send_custom_role(std::uint32_t session, std::uint32_t role, bool on) {
  send_plain(proto::CustomRoleSet{session, role, on});
}

void Session::send_priority(std::uint32_t session, bool on, std::uint32_t minutes) {
  // The message takes the minutes before the flag, the reverse of this method's parameters.
  send_plain(proto::PrioritySet{session, minutes, on});
}

void Session::send_medal_give(std::uint32_t session, std::string title, std::string icon, std::string event) {
  send_plain(proto::MedalGive{session, std::move(title), std::move(icon), std::move(event)});
}

void Session::send_medal_take(std::uint32_t session, std::uint32_t id) { send_plain(proto::MedalTake{session, id}); }

void Session::send_seat_take(std::uint32_t seat) { send_plain(proto::SeatTake{seat}); }

void Session::send_announcement(std::string text) {
  send_plain(proto::Announcement{std::move(text), {}, {}, 0});
}

void Session::send_invite_create(proto::InviteCreate invite) { send_plain(std::move(invite)); }

void Session::send_channel_upsert(std::uint32_t parent, std::string_view name) {
  proto::Channel ch;
  ch.id = 0;
  ch.parent = parent;
  // Only valid UTF-8 is trimmed; a name with broken bytes is passed on unchanged.
  ch.name = valid_utf8(name) ? std::string(trim_white_space(name)) : std::string(name);
  ch.temporary = true;
  send_plain(proto::ChannelUpsert{std::move(ch), {}});
}

// Sends a copy of our last known state with the two flags replaced. The entry in users_ is left
// alone and changes when a UserState for us comes in through on_user_state. Until our own entry is
// known, nothing is sent.
void Session::send_self_state(bool self_mute, bool self_deaf) {
  auto it = users_.find(own_session_);
  if (it == users_.end()) return;
  proto::UserState st = it->second;
  st.self_mute = self_mute;
  st.self_deaf = self_deaf;
  send_plain(std::move(st));
}

// ---- rights ----

proto::Rights Session::rights_of(std::uint32_t session) const {
  // The rights are worked out anew on each call, so a new role table or user state counts at once.
  // An unknown session gets a default-constructed Rights.
  auto it = users_.find(session);
  if (it == users_.end()) return {};
  return effective_rights(it->second, roles_, custom_roles_);
}

std::uint32_t Session::own_rank() const {
  auto it = users_.find(own_session_);
  // The 0 for a missing own entry looks the same as a real rank 0, so callers cannot tell the two
  // apart.
  return it == users_.end() ? 0 : it->second.role;
}

// ---- server messages ----

Result Session::dispatch(const proto::Envelope& envelope) {
  // The result is held back so that the retry of pending private work runs after each message,
  // even when handle returns an error.
  Result r = handle(envelope);
  retry_pending_private();
  return r;
}

Result Session::handle(const proto::Envelope& envelope) {
  // An envelope without a body is accepted and does nothing. The same holds for a body type that
  // has no branch below, since the chain ends in success.
  if (!envelope.body) return {};
  const auto& body = *envelope.body;
  if (const auto* m = std::get_if<proto::ServerHello>(&body)) return on_server_hello(*m);
  if (const auto* m = std::get_if<proto::AuthResult>(&body)) {
    on_auth_result(*m);
  } else if (const auto* m = std::get_if<proto::ChannelTree>(&body)) {
    on_channel_tree(*m);
  } else if (const auto* m = std::get_if<proto::ChannelUpsert>(&body)) {
    if (m->channel) {
      channels_[m->channel->id] = *m->channel;
      emit(Event::ChannelsChanged{});
    }
  } else if (const auto* m = std::get_if<proto::ChannelRemove>(&body)) {
    // Erasing an unknown id is harmless, and the event is emitted either way.
    channels_.erase(m->id);
    emit(Event::ChannelsChanged{});
  } else if (const auto* m = std::get_if<proto::UserState>(&body)) {
    on_user_state(*m);
  } else if (const auto* m = std::get_if<proto::UserLeft>(&body)) {
    on_user_left(*m);
  } else if (const auto* m = std::get_if<proto::RoleTable>(&body)) {
    // The table replaces both lists as a whole, so a role missing from the new message is gone.
    // rights_of reads these lists at its next call.
    roles_ = m->roles;
    custom_roles_ = m->custom;
    ai_color_ = m->ai_color;
    emit(Event::RolesChanged{});
  } else if (const auto* m = std::get_if<proto::Mls>(&body)) {
    return on_mls(*m);
  } else if (const auto* m = std::get_if<proto::GroupInfoUpload>(&body)) {
    return on_group_info(envelope.request_id, *m);
  } else if (const auto* m = std::get_if<proto::GroupInfoRequest>(&body)) {
    return on_group_info_request(*m);
  } else if (const auto* m = std::get_if<proto::Pong>(&body)) {
    emit(Event::Pong{m->t});
  } else if (const auto* m = std::get_if<proto::Stats>(&body)) {
    // Loss is capped at 1000 permille, that is 100 percent: a reported 1500 becomes 1000.
    emit(Event::PeerStats{m->session, m->rtt_ms, std::min<std::uint32_t>(m->loss_permille, 1000)});
  } else if (const auto* m = std::get_if<proto::Kick>(&body)) {
    // A kick of another session changes nothing here. For our own, either the replaced flag or the
    // reason is stored, not both, and no event is emitted at this point.
    if (m->session == own_session_) {
      if (m->replaced) replaced_ = true;
      else kick_reason_ = m->reason;
    }
  } else if (const auto* m = std::get_if<proto::Invite>(&body)) {
    emit(Event::InviteCreated{*m});
  } else if (const auto* m = std::get_if<proto::Announcement>(&body)) {
    emit(Event::Announcement{*m});
  } else if (const auto* m = std::get_if<proto::WebCert>(&body)) {
    emit(Event::WebCert{*m});
  } else if (const auto* m = std::get_if<proto::FloorPlan>(&body)) {
    // A plan without seats means that there is none, so the stored one is dropped instead of being
    // kept as an empty plan.
    if (m->seats.empty()) floor_plan_.reset();
    else floor_plan_ = *m;
    emit(Event::FloorChanged{});
  } else if (const auto* m = std::get_if<proto::Error>(&body)) {
    on_error(envelope.request_id, *m);
  }
  return {};
}

Result Session::on_server_hello(const proto::ServerHello& hello) {
  // The state moves on at the end of this method, so a second ServerHello fails here and the
  // identity does not sign another challenge.
  if (login_state_ != LoginState::AwaitServerHello)
    return unexpected(crypto::CryptoError::session(std::string(kUnexpectedServerHello)));
  server_name_ = hello.name;
  server_version_ = hello.server_version;
  // The signature covers the server's challenge together with binding_, so it does not verify
  // against a different value of either.
  const auto sig = identity::sign_auth(identity_, hello.challenge, binding_);
  proto::Auth auth;
  auth.identity_key.assign(identity_.public_key().begin(), identity_.public_key().end());
  auth.signature.assign(sig.begin(), sig.end());
  auth.display_name = config_.display_name;
  auth.password = config_.password.value_or(std::string());
  auth.invite_code = config_.invite_code.value_or(std::string());
  queue(std::move(auth));
  login_state_ = LoginState::AwaitAuthResult;
  return {};
}

void Session::on_auth_result(const proto::AuthResult& result) {
  // Only an answer to our own Auth, or the admission that follows it, logs in.
  if (login_state_ != LoginState::AwaitAuthResult && login_state_ != LoginState::AwaitAdmission) return;
  // Set even while admission is pending. This method can run twice, first with waiting_for_admit
  // and then with the admission; once the state is Admitted, further results are ignored.
  own_session_ = result.session;
  if (result.waiting_for_admit) {
    login_state_ = LoginState::AwaitAdmission;
    emit(Event::WaitingForAdmit{});
  } else {
    login_state_ = LoginState::Admitted;
    emit(Event::LoggedIn{own_session_, server_name_});
  }
  if (!result.direct_link.empty()) emit(Event::DirectLink{result.direct_link});
}

// The tree is a full snapshot, so old channels and users are cleared first. If an id occurs twice,
// the last entry wins.
void Session::on_channel_tree(const proto::ChannelTree& tree) {
  channels_.clear();
  users_.clear();
  for (const auto& c : tree.channels) channels_[c.id] = c;
  for (const auto& u : tree.users) users_[u.session] = u;
  emit(Event::ChannelsChanged{});
  // Session 0 means that no AuthResult has set our number yet, so there is no own entry to look
  // up.
  if (own_session_ == 0) return;
  if (auto it = users_.find(own_session_); it != users_.end()) enter_channel(it->second.channel);
}

void Session::on_user_state(const proto::UserState& user) {
  // Stored before the calls below, so that they find the new state in users_. enter_channel runs
  // on each update of our own state, even if only a mute flag changed.
  users_[user.session] = user;
  emit(Event::UserChanged{user});
  if (own_session_ != 0 && user.session == own_session_) enter_channel(user.channel);
  schedule_all_reviews();
}

void Session::on_user_left(const proto::UserLeft& left) {
  // The user is removed before the reviews are scheduled. If we own a private chat with the one
  // who left, its whisper is set to empty lists; a failure of that is dropped on purpose, so the
  // rest of the clean-up still runs.
  users_.erase(left.session);
  if (auto id = own_private_chat_with(left.session)) (void)set_whisper(*id, {}, {});
  drop_pending_for(left.session);
  emit(Event::UserLeft{left.session});
  schedule_all_reviews();
}

void Session::on_error(std::uint32_t request_id, const proto::Error& error) {
  // While the login is unanswered, an error of any code counts as its rejection, whatever request
  // id it carries.
  if (login_state_ == LoginState::AwaitAuthResult) {
    emit(Event::Rejected{error.code, error.message});
    return;
  }
  using proto::ErrorCode;
  const bool group_code = error.code == ErrorCode::group_conflict || error.code == ErrorCode::group_rejected ||
                          error.code == ErrorCode::not_allowed;
  // Drops group errors for requests older than the last channel change. With
  // channel_change_request_ at 12, a group_rejected for request 9 is dropped, unless 9 is the last
  // join or a whisper operation still pending. Request 0 and ids from 12 up are not stale.
  const bool stale = request_id != 0 && request_id < channel_change_request_ && request_id != last_join_request_ &&
                     group_code && !whisper_operation_pending(request_id);
  if (stale) return;
  // A conflict that is not stale leads to a retry and is not reported as a ServerError event.
  if (error.code == ErrorCode::group_conflict) {
    retry_after_conflict(request_id);
    return;
  }
  emit(Event::ServerError{error.code, error.message});
}

}  // namespace korvan::e2e
