#pragma once
// The end-to-end state of one connection: login, the server's picture of
// channels, people and roles, the MLS groups of the channel, of whisper
// targets and of private chats, and the queues its owner drains. It does no
// input or output of its own; the owner feeds it envelopes and time.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvan/base/expected.hpp"
#include "korvan/crypto/e2e/chat.hpp"
#include "korvan/crypto/e2e/voice.hpp"
#include "korvan/crypto/error.hpp"
#include "korvan/crypto/identity.hpp"
#include "korvan/crypto/mls/channel.hpp"
#include "korvan/proto/messages.hpp"
#include "korvan/proto/rights.hpp"

namespace korvan::e2e {

enum class LoginState : std::uint8_t { AwaitServerHello = 0, AwaitAuthResult = 1, AwaitAdmission = 2, Admitted = 3 };

struct SessionConfig {
  std::string display_name;
  std::string client;
  std::string client_version;
  std::optional<std::string> password;
  std::optional<std::string> invite_code;
};

// Request ids: a 32-bit counter that starts at 1 and never yields 0.
class RequestCounter {
 public:
  explicit RequestCounter(std::uint32_t first = 1) : next_(first == 0 ? 1 : first) {}
  std::uint32_t peek() const { return next_; }
  std::uint32_t take() {
    const std::uint32_t id = next_;
    next_ = next_ == UINT32_MAX ? 1 : next_ + 1;
    return id;
  }

 private:
  std::uint32_t next_;
};

// Keys of whisper and private-chat groups: bit 31, the creator's 26-bit
// session in bits 5 to 30, the target id (1 to 31) in bits 0 to 4.
inline constexpr std::uint32_t kWhisperBit = 0x80000000u;
constexpr std::uint32_t whisper_key(std::uint32_t creator, std::uint32_t target_id) {
  return kWhisperBit | ((creator & 0x03FFFFFFu) << 5) | (target_id & 0x1Fu);
}
constexpr std::uint32_t key_creator(std::uint32_t key) { return (key >> 5) & 0x03FFFFFFu; }
constexpr std::uint8_t key_target(std::uint32_t key) { return static_cast<std::uint8_t>(key & 0x1Fu); }
constexpr bool is_whisper_key(std::uint32_t key) { return (key & kWhisperBit) != 0; }

// The push-to-whisper target; 2 to 31 are private chats.
inline constexpr std::uint8_t kPushToWhisperTarget = 1;
// Private messages waiting for their group, per peer, and how long each may wait.
inline constexpr std::size_t kMaxPendingPerPeer = 64;
inline constexpr std::uint64_t kPendingLifetimeMs = 60'000;
// The wait before the first attempt after a refused group operation, and the
// longest any later one waits.
inline constexpr std::uint64_t kFirstRetryMs = 500;
inline constexpr std::uint64_t kLongestRetryMs = 10'000;

Bytes channel_group_id(const identity::PublicKey& server_key, std::uint32_t channel);
Bytes whisper_group_id(const identity::PublicKey& server_key, std::uint32_t creator, std::uint32_t target_id);

struct PendingCommit {
  Bytes message;
  std::uint32_t request_id = 0;
};

struct GroupEmpty {};
struct GroupCreated {
  mls::Group group;
  std::uint32_t upload_request = 0;
};
struct GroupJoining {
  mls::Group group;
  Bytes commit;
  std::uint32_t commit_request = 0;
};
struct GroupActive {
  mls::SecuredGroup secured;
  std::optional<PendingCommit> pending;
};
using GroupState = std::variant<GroupEmpty, GroupCreated, GroupJoining, GroupActive>;

struct WhisperTargets {
  std::vector<std::uint32_t> channels;
  std::vector<std::uint32_t> sessions;
  bool operator==(const WhisperTargets&) const = default;
};

struct GroupSlot {
  std::optional<std::uint64_t> review_at;
  // When a create or join that lost to another asks for the group again.
  std::optional<std::uint64_t> retry_at;
  // Refusals in a row since the group last moved on; each doubles the wait
  // before the next attempt.
  std::uint32_t conflicts = 0;
  GroupState state = GroupEmpty{};
  std::uint32_t key = 0;
  std::optional<WhisperTargets> targets;  // only for a group this session created
  std::uint8_t target_id = 0;

  bool empty() const { return std::holds_alternative<GroupEmpty>(state); }
  const GroupActive* active() const { return std::get_if<GroupActive>(&state); }
  GroupActive* active() { return std::get_if<GroupActive>(&state); }
  // A private chat: target id 2 or more, no channel, exactly one person.
  bool is_private_chat() const {
    return targets && target_id >= 2 && targets->channels.empty() && targets->sessions.size() == 1;
  }
};

struct PendingPrivate {
  std::uint32_t peer = 0;
  ChatPayload payload;
  std::optional<std::uint64_t> queued_at;  // on the tick clock; set at the first tick when queued before it
};

struct Event {
  struct LoggedIn {
    std::uint32_t session = 0;
    std::string server_name;
  };
  struct WaitingForAdmit {};
  struct DirectLink {
    std::string link;
  };
  struct Rejected {
    std::uint32_t code = 0;
    std::string message;
  };
  struct ChannelsChanged {};
  struct RolesChanged {};
  struct FloorChanged {};
  struct InviteCreated {
    proto::Invite invite;
  };
  struct Announcement {
    proto::Announcement announcement;
  };
  struct WebCert {
    proto::WebCert cert;
  };
  struct PeerStats {
    std::uint32_t session = 0;
    std::uint32_t rtt_ms = 0;
    std::uint32_t loss_permille = 0;
  };
  struct UserChanged {
    proto::UserState user;
  };
  struct UserLeft {
    std::uint32_t session = 0;
  };
  struct JoinedChannel {
    std::uint32_t channel = 0;
  };
  struct ChannelSecured {
    std::uint32_t channel = 0;
    std::uint64_t epoch = 0;
    std::uint64_t members = 0;
  };
  struct Chat {
    std::uint32_t channel = 0;
    identity::PublicKey from;
    std::optional<std::string> from_name;
    std::string text;
    std::optional<Quote> quote;
  };
  struct Image {
    std::uint32_t channel = 0;  // a channel id, or a private group key
    identity::PublicKey from;
    std::optional<std::string> from_name;
    std::array<std::uint8_t, 16> blob_id{};
    std::array<std::uint8_t, 32> key{};
    std::uint32_t size = 0;
  };
  struct ServerError {
    std::uint32_t code = 0;
    std::string message;
  };
  struct WhisperSecured {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    std::uint64_t members = 0;
  };
  struct PrivateChat {
    std::uint32_t peer = 0;
    identity::PublicKey from;
    std::optional<std::string> from_name;
    std::string text;
    std::optional<Quote> quote;
  };
  struct WhisperEnded {
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
  };
  struct Pong {
    std::uint64_t t = 0;
  };
  // A private message that never reached its peer: its group failed, it waited
  // too long, the queue for that peer was full, or the peer left.
  struct PrivateNotSent {
    std::uint32_t peer = 0;
    ChatPayload payload;
  };

  using Value = std::variant<LoggedIn, WaitingForAdmit, DirectLink, Rejected, ChannelsChanged, RolesChanged,
                             FloorChanged, InviteCreated, Announcement, WebCert, PeerStats, UserChanged, UserLeft,
                             JoinedChannel, ChannelSecured, Chat, Image, ServerError, WhisperSecured, PrivateChat,
                             WhisperEnded, Pong, PrivateNotSent>;
  Value value;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

// The fixed texts of refused session operations (CryptoError kind Session).
inline constexpr std::string_view kUnexpectedServerHello = "unexpected ServerHello";
inline constexpr std::string_view kWrongWhisperGroup = "whisper group with wrong id";
inline constexpr std::string_view kChannelNotSecured = "channel not secured yet";
inline constexpr std::string_view kInvalidText = "invalid text";
inline constexpr std::string_view kTooManyPrivateChats = "too many private chats";
inline constexpr std::string_view kNotConnected = "not connected";
inline constexpr std::string_view kPrivateChatNotReady = "private chat not ready";

using Result = expected<void, crypto::CryptoError>;

class Session {
 public:
  // Makes the MLS client of this connection and queues the Hello (request id 1).
  static expected<Session, crypto::CryptoError> create(identity::Identity identity, SessionConfig config,
                                                       identity::PublicKey server_key, crypto::Key32 binding);

  // ---- the drives ----
  Result dispatch(const proto::Envelope& envelope);
  void tick(std::uint64_t now_ms);
  // Nothing when the group is not secured or the frame does not fit.
  std::optional<Bytes> seal_voice(std::uint8_t kind, ByteSpan payload, std::uint8_t whisper_id);
  // Nothing for a datagram that is dropped.
  std::optional<VoiceFrame> open_voice(ByteSpan datagram);

  // ---- the queues ----
  // Stamps the body with the next request id and appends it; checks no state.
  std::uint32_t queue(proto::Body body);
  std::optional<proto::Envelope> pop_outgoing();
  std::optional<Event> pop_event();
  const std::deque<proto::Envelope>& outgoing() const { return outgoing_; }
  const std::deque<Event>& events() const { return events_; }

  // ---- plain sends: nothing before the login is past AwaitAuthResult ----
  void send_join(std::uint32_t channel, const std::optional<std::string>& password);
  void send_move(std::uint32_t session, std::uint32_t channel);
  void send_kick(std::uint32_t session, std::string reason);
  void send_ban(std::uint32_t session, std::string reason, std::uint64_t until_unix, bool by_ip);
  void send_admit(std::uint32_t session, std::uint32_t role);
  void send_role(std::uint32_t session, std::uint32_t role);
  void send_custom_role(std::uint32_t session, std::uint32_t role, bool on);
  void send_priority(std::uint32_t session, bool on, std::uint32_t minutes);
  void send_medal_give(std::uint32_t session, std::string title, std::string icon, std::string event);
  void send_medal_take(std::uint32_t session, std::uint32_t id);
  void send_seat_take(std::uint32_t seat);
  void send_announcement(std::string text);
  void send_invite_create(proto::InviteCreate invite);
  void send_channel_upsert(std::uint32_t parent, std::string_view name);
  void send_self_state(bool self_mute, bool self_deaf);

  // ---- chat, whisper and private chat ----
  Result chat_text(std::string_view text);
  Result chat_quote(std::string_view text, const Quote& quote);
  expected<std::uint32_t, crypto::CryptoError> send_chat(const ChatPayload& payload);
  Result set_whisper(std::uint8_t target_id, std::vector<std::uint32_t> channels, std::vector<std::uint32_t> sessions);
  // The same as set_whisper, under the name the voice engine uses.
  Result create_group(std::uint8_t target_id, std::vector<std::uint32_t> channels,
                      std::vector<std::uint32_t> sessions) {
    return set_whisper(target_id, std::move(channels), std::move(sessions));
  }
  Result private_chat(std::uint32_t peer, std::string_view text, const std::optional<Quote>& quote);
  Result send_private(std::uint32_t group_key, const ChatPayload& payload);
  std::optional<std::uint32_t> peer_group(std::uint32_t peer) const;
  std::optional<std::uint32_t> private_peer(std::uint32_t group_key) const;

  // ---- rights ----
  proto::Rights rights_of(std::uint32_t session) const;
  std::uint32_t own_rank() const;

  // ---- state ----
  bool channel_secured() const;
  bool whisper_secured(std::uint8_t target_id) const;
  bool can_send() const { return login_state_ >= LoginState::AwaitAdmission; }

  const SessionConfig& config() const { return config_; }
  const identity::Identity& identity() const { return identity_; }
  const identity::PublicKey& server_key() const { return server_key_; }
  LoginState login_state() const { return login_state_; }
  std::uint32_t own_session() const { return own_session_; }
  const std::string& server_name() const { return server_name_; }
  const std::string& server_version() const { return server_version_; }
  std::uint32_t next_request_id() const { return requests_.peek(); }
  const std::map<std::uint32_t, proto::Channel>& channels() const { return channels_; }
  const std::map<std::uint32_t, proto::UserState>& users() const { return users_; }
  const std::vector<proto::RoleInfo>& roles() const { return roles_; }
  const std::vector<proto::CustomRole>& custom_roles() const { return custom_roles_; }
  const std::string& ai_color() const { return ai_color_; }
  const std::optional<proto::FloorPlan>& floor_plan() const { return floor_plan_; }
  const std::optional<std::string>& kick_reason() const { return kick_reason_; }
  bool replaced() const { return replaced_; }
  const std::optional<GroupSlot>& channel_group() const { return channel_group_; }
  const std::map<std::uint32_t, GroupSlot>& groups() const { return groups_; }
  const std::vector<PendingPrivate>& pending_private() const { return pending_private_; }
  std::uint32_t last_join_request() const { return last_join_request_; }
  std::uint32_t channel_change_request() const { return channel_change_request_; }
  std::uint64_t now_ms() const { return now_ms_; }
  std::uint16_t voice_sequence() const { return voice_sequence_; }

 private:
  Session(identity::Identity identity, SessionConfig config, mls::MlsClient client, identity::PublicKey server_key,
          crypto::Key32 binding);

  template <class M>
  void send_plain(M body) {
    if (can_send()) queue(proto::Body{std::move(body)});
  }
  void emit(Event::Value e) { events_.push_back(Event{std::move(e)}); }

  // server messages
  Result handle(const proto::Envelope& envelope);
  Result on_server_hello(const proto::ServerHello& hello);
  void on_auth_result(const proto::AuthResult& result);
  void on_channel_tree(const proto::ChannelTree& tree);
  void on_user_state(const proto::UserState& user);
  void on_user_left(const proto::UserLeft& left);
  void on_error(std::uint32_t request_id, const proto::Error& error);

  // groups
  GroupSlot* find_slot(std::uint32_t key);
  const GroupSlot* find_slot(std::uint32_t key) const;
  void enter_channel(std::uint32_t channel);
  Result on_group_info(std::uint32_t request_id, const proto::GroupInfoUpload& upload);
  Result on_channel_group_info(std::uint32_t request_id, const proto::GroupInfoUpload& upload);
  Result on_whisper_group_info(std::uint32_t request_id, const proto::GroupInfoUpload& upload);
  Result on_group_info_request(const proto::GroupInfoRequest& request);
  Result on_mls(const proto::Mls& mls);
  Result join_group(GroupSlot& slot, ByteSpan group_info, const Bytes& expected_group_id);
  Result create_in_slot(GroupSlot& slot, const Bytes& group_id);
  Result activate_created(GroupSlot& slot, GroupCreated& created, std::uint32_t request_id);
  void rejoin(GroupSlot& slot);
  void secured_event(const GroupSlot& slot);
  std::vector<std::uint32_t> stale_members(const GroupSlot& slot) const;
  void schedule_review(GroupSlot& slot);
  void schedule_all_reviews();
  void retry_after_conflict(std::uint32_t request_id);
  bool whisper_operation_pending(std::uint32_t request_id) const;
  template <class F>
  void for_each_slot(F&& f) {
    if (channel_group_) f(*channel_group_);
    for (auto& [key, slot] : groups_) f(slot);
  }

  // chat
  void on_application(const GroupSlot& slot, mls::ReceivedMls::Application app);
  void retry_pending_private();
  void drop_pending_for(std::uint32_t peer);
  std::optional<std::uint32_t> own_private_chat_with(std::uint32_t peer) const;
  bool peer_ready(const GroupSlot& slot, std::uint32_t peer) const;

  SessionConfig config_;
  identity::Identity identity_;
  mls::MlsClient mls_client_;
  identity::PublicKey server_key_;
  crypto::Key32 binding_{};
  LoginState login_state_ = LoginState::AwaitServerHello;
  std::uint32_t own_session_ = 0;
  std::string server_name_;
  std::string server_version_;
  RequestCounter requests_;
  std::deque<proto::Envelope> outgoing_;
  std::deque<Event> events_;
  std::map<std::uint32_t, proto::Channel> channels_;
  std::map<std::uint32_t, proto::UserState> users_;
  std::vector<proto::RoleInfo> roles_;
  std::vector<proto::CustomRole> custom_roles_;
  std::string ai_color_;
  std::optional<proto::FloorPlan> floor_plan_;
  std::optional<std::string> kick_reason_;
  bool replaced_ = false;
  std::optional<GroupSlot> channel_group_;
  std::map<std::uint32_t, GroupSlot> groups_;
  std::vector<PendingPrivate> pending_private_;
  std::uint32_t last_join_request_ = 0;
  std::uint32_t channel_change_request_ = 0;
  std::uint64_t now_ms_ = 0;
  std::uint16_t voice_sequence_ = 0;
};

}  // namespace korvan::e2e
